#!/usr/bin/python3
"""Builds velto's four word lists from the WordNet database (Debian's wordnet-base).

  static/text/adjectives      16027 adjectives, one a line (read by the name generator)
  static/text/animals         788 animal names, ", " separated, fawn first, buffalo last
  static/text/animals.all     4902 animal and taxon names, one a line, dictionary order
  static/text/adjectives.old  381 common adjectives, ", " separated

The program reads only the first two; their formats and sizes are fixed because the name
generator splits them as they are. Output is deterministic: run it again and commit the lists.
Usage: tools/make_wordlists.py [--wordnet /usr/share/wordnet]
"""
import argparse
import collections
import os
import random
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TEXT = os.path.join(ROOT, "static", "text")

ADJECTIVES, ANIMALS, ANIMALS_ALL, ADJECTIVES_OLD = 16027, 788, 4902, 381
HYPHENATED_ANIMALS = 5
MAX_NAME = 17  # longest page name the generator may return

# Usage domains and gloss words that mark a word unfit for a page name shown to strangers.
BAD_DOMAINS = {"obscenity", "disparagement", "slang", "ethnic_slur", "vulgarism",
               "combining_form", "intensifier"}
BAD_GLOSS = re.compile(r"\b(offensive|vulgar|obscene|derogatory|disparaging|slur|profane)\b")

# Generic words filed among the animals that are no animal a visitor would picture.
NOT_AN_ANIMAL = set("""
adult young male female pest game stock pet predator prey mate giant parent offspring
baby larva pup cub chick hatchling juvenile recombinant conspecific mutant relative
creature beast brute being organism animal fauna critter varmint vermin domestic_animal
house_pet work_animal pack_animal draft_animal beast_of_burden feeder herbivore carnivore
omnivore insectivore scavenger migrant stray giant thoroughbred purebred crossbreed
hybrid mongrel cross sport specimen type_genus form kind race strain breed variety
""".split())

WORD_CHARS = re.compile(r"^[A-Za-z][A-Za-z-]*[A-Za-z]$")


def read_synsets(path, lexfile=None):
    """Yields (offset, lexfile, words, pointers, gloss) for each synset of a data.* file."""
    with open(path, encoding="latin-1") as f:
        for line in f:
            if line.startswith(" "):
                continue
            head, _, gloss = line.partition(" | ")
            fields = head.split()
            offset, lex = fields[0], fields[1]
            if lexfile is not None and lex != lexfile:
                continue
            count = int(fields[3], 16)
            words = [fields[4 + 2 * i] for i in range(count)]
            pos = 4 + 2 * count
            pcount = int(fields[pos])
            pointers = [(fields[pos + 1 + 4 * i], fields[pos + 2 + 4 * i]) for i in range(pcount)]
            yield offset, lex, words, pointers, gloss.strip()


def tag_counts(wordnet):
    """Sense-tag frequency of each lemma (lower case) by part of speech: "n" or "a"."""
    counts = collections.Counter()
    with open(os.path.join(wordnet, "cntlist.rev"), encoding="latin-1") as f:
        for line in f:
            key, _, count = line.split()
            lemma, _, rest = key.partition("%")
            sstype, lexfile = rest.split(":")[0:2]
            pos = "a" if sstype in ("3", "5") else ("n" if sstype == "1" else "")
            counts[(lemma, pos)] += int(count)
            if sstype == "1" and lexfile == "05":
                counts[(lemma, "animal")] += int(count)
    return counts


def domain_names(wordnet):
    names = {}
    for offset, _, words, _, _ in read_synsets(os.path.join(wordnet, "data.noun")):
        names[offset] = words[0]
    return names


def adjective_words(wordnet, counts, domains):
    """Every single-word adjective fit for a page name, mapped to its tag count."""
    found = {}
    for _, _, words, pointers, gloss in read_synsets(os.path.join(wordnet, "data.adj")):
        if BAD_GLOSS.search(gloss.lower()):
            continue
        if any(sym == ";u" and domains.get(off) in BAD_DOMAINS for sym, off in pointers):
            continue
        for raw in words:
            word = re.sub(r"\((a|p|ip)\)$", "", raw)
            if word != "d.o.a." and not WORD_CHARS.match(word):
                continue
            found[word] = max(found.get(word, 0), counts[(word.lower(), "a")])
    return found


ANIMAL_ROOT = "00015388"  # animal, animate being, beast, brute, creature, fauna
HUMAN_ROOT = "02472293"  # homo, man, human being: no page should be called after people
YOUNG_ROOT = "01321579"  # young, offspring: kept out except the list's fixed first entry


def animal_tree(wordnet):
    """Synsets of the animal file reachable downward from the animal root, minus people."""
    synsets = {s[0]: s for s in read_synsets(os.path.join(wordnet, "data.noun"), lexfile="05")}
    children = collections.defaultdict(list)
    for offset, _, _, pointers, _ in synsets.values():
        for sym, target in pointers:
            if sym in ("@", "@i"):
                children[target].append(offset)
    size, seen, order = {}, set(), []

    def walk(node):
        stack = [node]
        while stack:
            cur = stack.pop()
            if cur in seen or cur == HUMAN_ROOT:
                continue
            seen.add(cur)
            order.append(cur)
            stack.extend(children[cur])

    walk(ANIMAL_ROOT)
    for offset in reversed(order):
        size[offset] = 1 + sum(size.get(c, 0) for c in children[offset] if c in seen)
    young = set()
    stack = [YOUNG_ROOT]
    while stack:
        cur = stack.pop()
        if cur not in young:
            young.add(cur)
            stack.extend(children[cur])
    return synsets, [o for o in order if o in synsets], size, young


def pick_adjectives(found):
    """The 16027 best: those that can still make a name with a short animal, common first."""
    usable = [w for w in found if len(w) <= MAX_NAME - 3]
    ranked = sorted(usable, key=lambda w: (-found[w], len(w), w.lower(), w))
    chosen = ranked[:ADJECTIVES]
    if "d.o.a." not in chosen:
        chosen[-1] = "d.o.a."
    if len(chosen) != ADJECTIVES:
        raise SystemExit(f"only {len(chosen)} adjectives")
    return sorted(chosen, key=lambda w: (w.lower(), w))


def pick_animals(synsets, order, size, young, counts):
    """788 familiar animal names: fawn first, buffalo last, exactly five with a hyphen."""
    score = {}
    for offset in order:
        _, _, words, _, _ = synsets[offset]
        if offset in young:
            continue
        for rank, raw in enumerate(words):
            name = raw.replace("_", " ")
            if (raw in NOT_AN_ANIMAL or not re.match(r"^[a-z][a-z -]*[a-z]$", name)
                    or len(name.replace(" ", "")) > MAX_NAME - 4 or name.count(" ") > 1):
                continue
            key = (counts[(raw, "animal")], 1 if rank == 0 else 0, size[offset])
            score[name] = max(score.get(name, (0, 0, 0)), key)
    ranked = sorted(score, key=lambda w: (-score[w][0], -score[w][1], -score[w][2], len(w), w))
    hyphenated = [w for w in ranked if "-" in w][:HYPHENATED_ANIMALS]
    plain = [w for w in ranked if "-" not in w and w not in ("fawn", "buffalo")]
    middle = sorted(hyphenated + plain[:ANIMALS - 2 - HYPHENATED_ANIMALS])
    random.Random(8050).shuffle(middle)
    return ["fawn"] + middle + ["buffalo"]


def pick_animals_all(synsets, order, counts):
    """4902 animal and taxon names of one word (any case), in dictionary order."""
    names = {}

    def add(offset):
        for raw in synsets[offset][2]:
            if "_" not in raw and WORD_CHARS.match(raw):
                names.setdefault(raw.lower(), (counts[(raw.lower(), "animal")], raw))

    for offset in order:
        add(offset)
    # The taxa animals belong to (genus, family, order... up to the kingdom) are filed with
    # them and linked by membership: walk it up from every animal and down from every taxon.
    taxa, stack = set(), [t for o in order for s, t in synsets[o][3] if s == "#m"]
    while stack:
        cur = stack.pop()
        if cur in taxa or cur not in synsets:
            continue
        taxa.add(cur)
        stack.extend(t for s, t in synsets[cur][3] if s in ("#m", "%m"))
    for offset in taxa:
        add(offset)
    ends = {"aardvark", "zygoptera"}
    ranked = sorted(set(names) - ends, key=lambda k: (-names[k][0], len(k), k))
    # Every kept name must sort between the two fixed ends of the list.
    ranked = [k for k in ranked if "aardvark" < k < "zygoptera"]
    keep = ranked[:ANIMALS_ALL - len(ends)] + sorted(ends)
    result = sorted((names[k][1] for k in keep), key=lambda w: (w.lower(), w))
    if len(result) != ANIMALS_ALL:
        raise SystemExit(f"only {len(result)} names for animals.all")
    return result


def pick_adjectives_old(found):
    """381 of the commonest plain lower-case adjectives, in dictionary order."""
    plain = [w for w in found if re.match(r"^[a-z]+$", w) and len(w) <= 10]
    return sorted(sorted(plain, key=lambda w: (-found[w], len(w), w))[:ADJECTIVES_OLD])


def write(name, text):
    with open(os.path.join(TEXT, name), "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


def stats(adjectives, animals):
    """Share of alliterative pairs that make a name, and how many distinct names there are."""
    def title(w):
        out, prev = [], ""
        for ch in w:
            sep = prev == "" or not (prev.isascii() and (prev.isalnum() or prev == "_"))
            out.append(ch.upper() if sep else ch)
            prev = ch
        return "".join(out).replace(" ", "")

    adj = [title(a) for a in adjectives]
    ani = [title(a) for a in animals[:-1]]
    good = sum(1 for a in adj for b in ani if a[0] == b[0] and len(a) + len(b) <= MAX_NAME)
    names = {a + b for a in set(adj) for b in set(ani) if a[0] == b[0] and len(a) + len(b) <= MAX_NAME}
    return good / (len(adj) * len(ani)), len(names)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--wordnet", default="/usr/share/wordnet")
    args = parser.parse_args()
    counts = tag_counts(args.wordnet)
    found = adjective_words(args.wordnet, counts, domain_names(args.wordnet))
    synsets, order, size, young = animal_tree(args.wordnet)

    adjectives = pick_adjectives(found)
    animals = pick_animals(synsets, order, size, young, counts)
    write("adjectives", "".join(w + "\n" for w in adjectives))
    write("animals", ", ".join(animals) + "\n")
    write("animals.all", "".join(w + "\n" for w in pick_animals_all(synsets, order, counts)))
    write("adjectives.old", ", ".join(pick_adjectives_old(found)))
    share, distinct = stats(adjectives, animals)
    print(f"{share:.1%} of pairs make a name; {distinct} distinct names")
    return 0


if __name__ == "__main__":
    sys.exit(main())

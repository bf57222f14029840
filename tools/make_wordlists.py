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
BAD_GLOSS = re.compile(r"\b(offensive|vulgar|obscene|derogatory|disparaging|slur|profane|"
                       r"sexual|sexually|sex|erotic|genitals?|suicide|excrement)\b")
PEOPLE_GLOSS = re.compile(r"\b(people|peoples|race|races|ethnic|religion|religions|religious|"
                          r"jews?|tribes?|inhabitants|natives?|languages?|nation|nationality|racial|church|"
                          r"faith|sect|worship|gods?|deity|doctrines?|theology|jesus|christ|christianity|"
                          r"judaism|islam|muslims?|hindus?|hinduism|buddhism|mystics?|mysticism)\b")
# Words no page name should carry, whatever WordNet says of their other senses.
DENY = set("""
fucking fucked shitty shit bloody damn damned goddamn goddam bitchy crappy pissed horny kinky
sexy lewd nude naked gay queer retarded sadistic dickey nazi racist suicidal negro negroid
fascist crippled spastic moronic idiotic imbecile imbecilic cretinous autistic lame bastard
bastardly buggered sodding frigging freaking arsy arse slutty whorish pervert perverted
homosexual lesbian heterosexual bisexual transgender transsexual pornographic obscene
murderous genocidal homicidal rapacious incestuous masturbatory
""".split())

# Familiar animals, most familiar first, as a visitor would picture them: the name list keeps
# those that WordNet files under the animals (after the first and last fixed entries).
FAMILIAR_ANIMALS = """
aardvark, aardwolf, addax, agouti, alpaca, anteater, antelope, ape, armadillo, aurochs, axolotl,
baboon, badger, bandicoot, bat, bear, beaver, bighorn, binturong, bison, boar, bobcat, bonobo,
bull, bushbaby, camel, capybara, caribou, cat, cattle, cavy, chamois, cheetah, chimpanzee,
chinchilla, chipmunk, civet, coati, colt, cougar, cow, coyote, coypu, cub, dachshund, deer,
dingo, dog, dolphin, donkey, dormouse, dromedary, duiker, dugong, eland, elephant, elk, ermine,
ewe, ferret, filly, foal, fox, gazelle, gelding, gemsbok, genet, gerbil, gibbon, giraffe, gnu,
goat, gopher, gorilla, grizzly, groundhog, guanaco, hamster, hare, hartebeest, hedgehog, heifer,
hippopotamus, hippo, hog, horse, hound, hyena, hyrax, ibex, impala, jackal, jackrabbit, jaguar,
jaguarundi, jerboa, kangaroo, kinkajou, kitten, koala, kudu, lamb, langur, lemming, lemur,
leopard, liger, lion, llama, lynx, macaque, mammoth, manatee, mandrill, mare, marmoset, marmot,
marten, mastodon, meerkat, mink, mole, mongoose, monkey, moose, mouse, mule, muskrat, mustang,
narwhal, nilgai, numbat, ocelot, okapi, opossum, orangutan, oryx, otter, ox, panda, pangolin,
panther, peccary, pig, pika, platypus, polecat, pony, porcupine, porpoise, possum, puma, pup,
puppy, quagga, rabbit, raccoon, ram, rat, reindeer, rhinoceros, rhino, sable, sealion, serval,
sheep, shrew, skunk, sloth, squirrel, stallion, steer, stoat, tamarin, tapir, tarsier, tiger,
vicuna, vole, wallaby, walrus, warthog, weasel, whale, wildcat, wildebeest, wolf, wolverine,
wombat, yak, zebra, zebu, albatross, auk, avocet, bittern, blackbird, bluebird, bluejay,
bobolink, bullfinch, bunting, bustard, buzzard, canary, cardinal, cassowary, chickadee, chicken,
cockatiel, cockatoo, condor, coot, cormorant, crane, crossbill, crow, cuckoo, curlew, dove,
duck, dunlin, eagle, egret, emu, falcon, finch, flamingo, flycatcher, gannet, godwit, goldfinch,
goose, goshawk, grackle, grebe, grosbeak, grouse, guillemot, gull, harrier, hawk, hen, heron,
hoopoe, hornbill, hummingbird, ibis, jackdaw, jay, junco, kestrel, killdeer, kingfisher, kite,
kiwi, kookaburra, lapwing, lark, linnet, loon, lorikeet, lovebird, macaw, magpie, mallard,
martin, meadowlark, merganser, merlin, mockingbird, moorhen, nighthawk, nightingale, nuthatch,
oriole, osprey, ostrich, ouzel, owl, parakeet, parrot, partridge, peacock, peafowl, pelican,
penguin, peregrine, petrel, pheasant, phoebe, pigeon, pintail, pipit, plover, ptarmigan, puffin,
quail, rail, raven, redstart, rhea, roadrunner, robin, rook, rooster, sandpiper, sapsucker,
shearwater, shrike, siskin, skua, skylark, snipe, sparrow, spoonbill, starling, stilt, stork,
swallow, swan, swift, tanager, teal, tern, thrasher, thrush, titmouse, toucan, towhee, turkey,
turnstone, vireo, vulture, wagtail, warbler, waxwing, weaver, whimbrel, whippoorwill, wigeon,
woodcock, woodpecker, wren, anchovy, angelfish, barracuda, bass, beluga, bluegill, bonito,
bream, brill, carp, catfish, char, chub, cichlid, cod, coelacanth, crappie, dace, dogfish, dory,
eel, flounder, garfish, goby, goldfish, grayling, grouper, guppy, haddock, hagfish, hake,
halibut, herring, lamprey, ling, lungfish, mackerel, marlin, minnow, monkfish, mullet, perch,
pickerel, pike, piranha, plaice, pollack, pompano, porgy, roach, sailfish, salmon, sardine,
sawfish, scad, sculpin, shad, shark, skate, smelt, snapper, sole, sprat, stickleback, stingray,
sturgeon, sunfish, swordfish, tarpon, tench, tetra, tilefish, trout, tuna, turbot, wahoo,
walleye, whitebait, whitefish, whiting, wrasse, adder, alligator, anaconda, asp, basilisk, boa,
caiman, chameleon, cobra, crocodile, gecko, gharial, iguana, krait, lizard, mamba, monitor,
python, rattlesnake, salamander, skink, slowworm, snake, terrapin, tortoise, tuatara, turtle,
viper, newt, frog, toad, bullfrog, treefrog, caecilian, ant, aphid, bee, beetle, bumblebee,
butterfly, caterpillar, centipede, cicada, cockroach, cricket, damselfly, dragonfly, earwig,
firefly, flea, fly, gnat, grasshopper, hornet, katydid, ladybird, ladybug, locust, louse,
maggot, mantis, mayfly, midge, millipede, mosquito, moth, scorpion, silkworm, spider, tarantula,
termite, tick, wasp, weevil, woodlouse, abalone, anemone, barnacle, clam, cockle, conch, coral,
crab, crayfish, cuttlefish, earthworm, jellyfish, krill, leech, limpet, lobster, mussel,
nautilus, octopus, oyster, prawn, scallop, shrimp, slug, snail, sponge, squid, starfish, urchin,
whelk, worm, beagle, bloodhound, boxer, bulldog, chihuahua, collie, corgi, dalmatian, foxhound,
greyhound, husky, labrador, mastiff, mongrel, poodle, pug, retriever, rottweiler, schnauzer,
setter, sheepdog, spaniel, terrier, whippet, wolfhound, howler monkey, spider monkey, proboscis
monkey, sugar glider, kangaroo rat, pocket gopher, elephant seal, harbor seal, fur seal, pilot
whale, bottlenose dolphin, roe deer, fallow deer, guinea fowl, jungle fowl, turkey cock, gila
monster, horned lizard, komodo dragon, mud turtle, water moccasin, deathwatch beetle, stick
insect, walking stick, water strider, whirligig beetle, yellow jacket, luna moth, gypsy moth,
peacock butterfly, sea cucumber, sand dollar, sea star, sea squirt, water bear, razor clam,
paper nautilus, persian cat, siamese cat, shetland pony, tsetse fly, fox terrier, musk deer,
polar bear, brown bear, black bear, grizzly bear, sea lion, sea otter, sea horse, sea turtle,
sea urchin, killer whale, blue whale, sperm whale, humpback whale, fruit bat, vampire bat, red
fox, arctic fox, snow leopard, mountain goat, mountain lion, water buffalo, prairie dog, guinea
pig, flying squirrel, red squirrel, gray squirrel, field mouse, harvest mouse, house mouse, wood
mouse, barn owl, horned owl, tawny owl, bald eagle, golden eagle, sea eagle, fish hawk, song
thrush, mute swan, black swan, tundra swan, wood duck, eider duck, mandarin duck, barn swallow,
house sparrow, tree sparrow, house wren, marsh wren, blue jay, king penguin, emperor penguin,
rock dove, mourning dove, wood pigeon, tiger shark, great white shark, basking shark, whale
shark, manta ray, electric eel, moray eel, rainbow trout, brown trout, sea trout, brook trout,
sea bass, striped bass, black bass, flying fish, king cobra, garter snake, grass snake, rat
snake, coral snake, sea snake, water snake, green turtle, box turtle, snapping turtle, tree
frog, horned toad, fire ant, stag beetle, dung beetle, june beetle, ground beetle, tiger beetle,
praying mantis, fruit fly, house fly, hermit crab, spider crab, king crab, blue crab, giant
squid, sea slug, garden snail, sea anemone, brittle star, spiny anteater, honey badger, snow
goose, canada goose, mallard duck, wild boar, timber wolf, gray wolf, red deer, mule deer, white
whale, grey seal, gray seal, hedge sparrow, reed warbler, wood thrush, night heron, snowy egret,
great egret, sea gull, herring gull, wild turkey, sand flea, water flea, sea mouse, mud dauber,
carpenter ant, army ant, bull snake, king snake, corn snake, tiger snake, pit viper, puff adder,
wolf spider, trapdoor spider, black widow, water spider, jumping spider, crab spider, field
cricket, mole cricket, house cricket, bush baby, flying fox, tree shrew, water rat, pack rat,
wood rat, brown rat, cotton rat, musk ox, tiger cat, wild cat, sand cat, alley cat, house cat,
lap dog, sled dog, guide dog, toy poodle, great dane, irish setter, cocker spaniel, golden
retriever, chevrotain, dhole, fisher, gaur, gerenuk, grison, jird, kiang, markhor, mouflon,
muntjac, nutria, onager, orca, potto, saiga, serow, springbok, takin, tahr, tayra, vervet,
wapiti, zorilla, capuchin, colobus, gelada, siamang, loris, galago, echidna, cuscus, quoll,
wallaroo, woodchuck, margay, caracal, fossa, grampus, burro, hinny, yearling, sika, kid, calf,
blackcap, bobwhite, chaffinch, chiffchaff, dipper, dotterel, fieldfare, fulmar, gadwall,
goldcrest, greenfinch, hawfinch, jacana, kittiwake, knot, lyrebird, manakin, motmot, nene,
nightjar, oystercatcher, pochard, quetzal, redpoll, redwing, ruff, sanderling, scoter, shelduck,
shoveler, smew, stonechat, sunbird, tinamou, treecreeper, trogon, wheatear, whinchat,
whitethroat, wryneck, yellowhammer, bowerbird, budgerigar, cockerel, gander, gosling, duckling,
cygnet, chick, eaglet, owlet, pullet, capon, bantam, peahen, alewife, bowfin, burbot, capelin,
cobia, croaker, dab, gar, grunion, gudgeon, gurnard, kingfish, lingcod, menhaden, mudskipper,
opah, paddlefish, pilchard, pollock, remora, rudd, sablefish, shiner, snook, tilapia,
triggerfish, wolffish, zander, angler, blowfish, puffer, seahorse, pipefish, lionfish,
clownfish, parrotfish, anole, boomslang, bushmaster, copperhead, cottonmouth, diamondback,
racer, sidewinder, taipan, hellbender, mudpuppy, olm, siren, spadefoot, natterjack, eft, bedbug,
blowfly, botfly, bluebottle, chigger, cutworm, froghopper, gadfly, glowworm, hoverfly, lacewing,
leafhopper, mealworm, mealybug, nit, sawfly, scarab, silverfish, stonefly, wireworm, hawkmoth,
monarch, swallowtail, admiral, fritillary, skipper, mite, hydra, lugworm, lancelet, tapeworm,
flatworm, roundworm, hookworm, fluke, nematode, rotifer, tardigrade, periwinkle, winkle, cowrie,
quahog, geoduck, chiton, nudibranch, argonaut, afghan, airedale, akita, basenji, basset, borzoi,
briard, chow, coonhound, deerhound, doberman, elkhound, keeshond, komondor, kuvasz, malamute,
newfoundland, papillon, pekinese, pointer, pomeranian, puli, saluki, samoyed, schipperke, spitz,
vizsla, weimaraner, sheltie, tabby, tomcat, manx, kitty, mouser, appaloosa, palomino, pinto,
clydesdale, thoroughbred, bronco, charger, destrier, steed, cob, nag
"""

# The five hyphenated names of the list.
HYPHENATED = ['aye-aye', 'dik-dik', 'pike-perch', 'long-eared owl', 'shih-tzu']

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
    """Every single-word adjective fit for a page name, mapped to its tag count.

    A word is left out when any of its senses is marked vulgar, disparaging or slang, or when it
    is on the deny list; a capitalised word is left out when it names a people, a religion or a
    language, since a random name pairs it with an animal.
    """
    found, unfit = {}, set()
    for _, _, words, pointers, gloss in read_synsets(os.path.join(wordnet, "data.adj")):
        gloss = gloss.lower()
        bad = BAD_GLOSS.search(gloss) or any(
            sym == ";u" and domains.get(off) in BAD_DOMAINS for sym, off in pointers)
        for raw in words:
            word = re.sub(r"\((a|p|ip)\)$", "", raw)
            if bad or word.lower() in DENY or (word[0].isupper() and PEOPLE_GLOSS.search(gloss)):
                unfit.add(word.lower())
            if word != "d.o.a." and not WORD_CHARS.match(word):
                continue
            found[word] = max(found.get(word, 0), counts[(word.lower(), "a")])
    return {w: c for w, c in found.items() if w.lower() not in unfit}


ANIMAL_ROOT = "00015388"  # animal, animate being, beast, brute, creature, fauna
HUMAN_ROOT = "02472293"  # homo, man, human being: no page should be called after people


def animal_tree(wordnet):
    """Synsets of the animal file reachable downward from the animal root, minus people."""
    synsets = {s[0]: s for s in read_synsets(os.path.join(wordnet, "data.noun"), lexfile="05")}
    children = collections.defaultdict(list)
    for offset, _, _, pointers, _ in synsets.values():
        for sym, target in pointers:
            if sym in ("@", "@i"):
                children[target].append(offset)
    seen, order, stack = set(), [], [ANIMAL_ROOT]
    while stack:
        cur = stack.pop()
        if cur in seen or cur == HUMAN_ROOT:
            continue
        seen.add(cur)
        order.append(cur)
        stack.extend(children[cur])
    return synsets, [o for o in order if o in synsets]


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


def pick_animals(synsets, order):
    """788 familiar animal names: fawn first, buffalo last, exactly five with a hyphen."""
    filed = set()
    for offset in order:
        for raw in synsets[offset][2]:
            filed.add(raw.lower().replace("_", " "))
    def usable(name):
        return (name in filed and re.match(r"^[a-z][a-z -]*[a-z]$", name)
                and len(name.replace(" ", "")) <= MAX_NAME - 4)
    familiar = [w.strip() for w in FAMILIAR_ANIMALS.replace("\n", " ").split(",")]
    plain = [w for w in familiar if usable(w) and "-" not in w]
    hyphenated = [w for w in HYPHENATED if usable(w)]
    missing = [w for w in ["fawn", "buffalo"] + HYPHENATED if not usable(w)]
    if missing or len(plain) < ANIMALS - 2 - HYPHENATED_ANIMALS:
        raise SystemExit(f"animal list short: {len(plain)} plain names, missing {missing}")
    middle = hyphenated + plain[:ANIMALS - 2 - HYPHENATED_ANIMALS]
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
    synsets, order = animal_tree(args.wordnet)

    adjectives = pick_adjectives(found)
    animals = pick_animals(synsets, order)
    write("adjectives", "".join(w + "\n" for w in adjectives))
    write("animals", ", ".join(animals) + "\n")
    write("animals.all", "".join(w + "\n" for w in pick_animals_all(synsets, order, counts)))
    write("adjectives.old", ", ".join(pick_adjectives_old(found)))
    share, distinct = stats(adjectives, animals)
    print(f"{share:.1%} of pairs make a name; {distinct} distinct names")
    return 0


if __name__ == "__main__":
    sys.exit(main())

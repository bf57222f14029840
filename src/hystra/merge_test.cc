#include "hystra/merge.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace velto::hystra {
namespace {

// A conflict block as Merge writes it.
std::string Conflict(const std::string& theirs, const std::string& ours) {
  return std::string(kConflictStart) + "\n" + theirs + std::string(kConflictMiddle) + "\n" + ours +
         std::string(kConflictEnd) + "\n";
}

std::string Lines(int from, int to, const std::string& word = "line") {
  std::string out;
  for (int i = from; i < to; ++i) out += word + " " + std::to_string(i) + " of the page\n";
  return out;
}

TEST(HystraMerge, Cases) {
  // A page of about 10 KB, and one with text that is not ASCII.
  const std::string page = Lines(0, 400);
  const std::string first = "line 0 of the page\n";
  const std::string last = "line 399 of the page\n";
  const std::string middle = page.substr(first.size(), page.size() - first.size() - last.size());
  const std::string words = "Grüße aus Köln 😀 und bis bald\nzweite Zeile\n";
  struct Case {
    const char* why;
    std::string base, ours, theirs;
    std::string want;
    bool conflict;
  };
  const Case cases[] = {
      {"only we changed it", "a\nb\n", "a\nB\n", "a\nb\n", "a\nB\n", false},
      {"only they changed it", "a\nb\n", "a\nb\n", "A\nb\n", "A\nb\n", false},
      {"both made the same change", "a\nb\n", "a\nB\n", "a\nB\n", "a\nB\n", false},
      {"first and last line of a 10 KB page", page, "FIRST\n" + middle + last,
       first + middle + "LAST\n", "FIRST\n" + middle + "LAST\n", false},
      {"they inserted much before our change (beyond the matcher's distance)", page,
       first + middle + "line 399 of the book\n", Lines(0, 100, "new") + page,
       Lines(0, 100, "new") + first + middle + "line 399 of the book\n", false},
      {"words apart in one line: the fuzzy matcher places ours", "the quick brown fox jumps\n",
       "the slow brown fox jumps\n", "the quick brown fox leaps\n", "the slow brown fox leaps\n",
       false},
      {"characters outside ASCII, counted as code points", words,
       "Grüsse aus Köln 😀 und bis bald\nzweite Zeile\n",
       "Grüße aus Köln 😀 und bis bald\nzweite Zeile 😀\n",
       "Grüsse aus Köln 😀 und bis bald\nzweite Zeile 😀\n", false},
      {"we deleted a line, they changed another", "a\nb\nc\nd\n", "a\nc\nd\n", "a\nb\nc\nD\n",
       "a\nc\nD\n", false},
      {"the same line changed on both sides keeps both forms", "a\nthe line\nc\n",
       "a\nthe old line\nc\n", "a\nthe new line\nc\n",
       "a\n" + Conflict("the new line\n", "the old line\n") + "c\n", true},
      {"a word changed on both sides: the whole line in both forms", words,
       "Grüße aus Bonn 😀 und bis bald\nzweite Zeile\n",
       "Grüße aus Kölle 😀 und bis bald\nzweite Zeile\n",
       Conflict("Grüße aus Kölle 😀 und bis bald\n", "Grüße aus Bonn 😀 und bis bald\n") +
           "zweite Zeile\n",
       true},
      {"they deleted the lines we edited: ours kept, theirs empty", "a\nb\nc\nd\n",
       "a\nb and more\nc\nd\n", "a\nd\n", "a\n" + Conflict("", "b and more\nc\n") + "d\n", true},
      {"both appended at the end", "a\nb", "a\nb\nours", "a\nb\ntheirs",
       "a\n" + Conflict("b\ntheirs\n", "b\nours\n"), true},
      {"a conflict and a clean change in one merge", Lines(0, 20),
       Lines(0, 3) + "ours\n" + Lines(4, 15) + "clean\n" + Lines(16, 20),
       Lines(0, 3) + "theirs\n" + Lines(4, 20),
       Lines(0, 3) + Conflict("theirs\n", "ours\n") + Lines(4, 15) + "clean\n" + Lines(16, 20),
       true},
  };
  for (const Case& c : cases) {
    const MergeResult r = Merge(c.base, c.ours, c.theirs);
    EXPECT_EQ(r.text, c.want) << c.why;
    EXPECT_EQ(r.conflict, c.conflict) << c.why;
  }
}

// Lines that look alike, and the other side changed the line after ours, inside our patch's
// context: the matcher finds the context one line too early (fewer errors, little distance),
// and the change is made where it belongs all the same.
TEST(HystraMerge, LookAlikeLinesDoNotMisleadIt) {
  const std::string base = "m3: start\nm4: start\nm5: start\nm6: start\nm7: end";
  const MergeResult r = Merge(base, "m3: start\nm4: start\nm5: start w5\nm6: start\nm7: end",
                              "m3: start\nm4: start\nm5: start\nm6: w6\nm7: end");
  EXPECT_EQ(r.text, "m3: start\nm4: start\nm5: start w5\nm6: w6\nm7: end");
  EXPECT_FALSE(r.conflict);
  EXPECT_FALSE(r.matcher_agreed) << "the case no longer shows the matcher's guess";
}

// Lines of look-alike words, as several editors that each add words to a line of their own
// leave them: a difference character by character lines the words one line gained up with
// the words of the next line, so the other side's changes would seem to reach over our line.
// Found line by line first, they do not: the merge is exact.
TEST(HystraMerge, LookAlikeWordsOnNeighbouringLines) {
  const std::string m1 =
      "m1: start w1x2 w1x4 w1x8 w1x16 w1x20 w1x21 w1x23 w1x27 w1x31 w1x32 w1x34 w1x37 w1x39 "
      "w1x40 w1x43 w1x46 w1x47 w1x50 w1x52 w1x53 w1x54 w1x55 w1x56";
  const std::string m3 =
      "m3: start w3x2 w3x3 w3x5 w3x10 w3x11 w3x12 w3x13 w3x15 w3x16 w3x18 w3x21 w3x22 w3x24 "
      "w3x25 w3x26 w3x30 w3x33 w3x34 w3x39 w3x42 w3x48 w3x50 w3x52 w3x53 w3x54 w3x58";
  const std::string m4 =
      "m4: w4x10 w4x12 w4x20 w4x22 w4x25 w4x27 w4x28 w4x29 w4x31 w4x35 w4x36 w4x37 w4x41 w4x49 "
      "w4x51 w4x56";
  const std::string m5 = "m5: w5x42 w5x43 w5x47 w5x49 w5x50 w5x51 w5x52 w5x53 w5x57";
  const std::string m7 = "m7: w7x44 w7x46 w7x47 w7x48 w7x49 w7x51 w7x52 w7x55 w7x57 w7x58";
  auto page = [&](const std::string& l0, const std::string& l1, const std::string& l2,
                  const std::string& l3, const std::string& l4, const std::string& l5,
                  const std::string& l6, const std::string& l7) {
    return l0 + "\n" + l1 + "\n" + l2 + "\n" + l3 + "\n" + l4 + "\n" + l5 + "\n" + l6 + "\n" + l7;
  };
  const std::string base =
      page("m0: w0x54 w0x56", m1, "m2: w2x55 w2x57", m3, m4, m5, "m6: w6x57", m7);
  const std::string ours =
      page("m0: w0x54 w0x56", m1, "m2: w2x55 w2x57 w2x60", m3, m4, m5, "m6: w6x57", m7);
  const std::string theirs =
      page("m0: w0x54 w0x56 w0x60", m1 + " w1x57 w1x59", "m2: w2x55 w2x57", "m3: w3x59 w3x61",
           m4 + " w4x60 w4x61", "m5: w5x60", "m6: w6x57 w6x63", m7 + " w7x60");
  const MergeResult r = Merge(base, ours, theirs);
  EXPECT_EQ(r.text, page("m0: w0x54 w0x56 w0x60", m1 + " w1x57 w1x59", "m2: w2x55 w2x57 w2x60",
                         "m3: w3x59 w3x61", m4 + " w4x60 w4x61", "m5: w5x60", "m6: w6x57 w6x63",
                         m7 + " w7x60"));
  EXPECT_FALSE(r.conflict);
}

// Random edits of a page of lines, on both sides. Where the two sides edit different lines the
// merge is exact; anywhere, every word either side inserted is in the result, and so is every
// line that neither side touched.
TEST(HystraMerge, KeepsEverythingEitherSideTyped) {
  const std::vector<std::string> vocabulary = {"alpha", "beta", "gamma", "délta", "ε",
                                               "日本",  "😀",    "the",   "a",     "and"};
  std::mt19937 rng(2024);
  auto line = [&] {
    std::string s;
    for (size_t n = 4 + rng() % 8; n > 0; --n) {
      if (!s.empty()) s += ' ';
      s += vocabulary[rng() % vocabulary.size()];
    }
    return s;
  };
  int conflicts = 0, agreed = 0;
  for (int round = 0; round < 1000; ++round) {
    std::vector<std::string> base;
    for (size_t n = 3 + rng() % 30; n > 0; --n) base.push_back(line());
    const bool disjoint = round % 2 == 0;
    std::vector<std::string> ours = base, theirs = base;
    std::set<size_t> touched, touched_by[2];
    std::vector<std::string> typed;
    // Each side edits a few lines: a word inserted, a word replaced, or the line deleted. In
    // the disjoint rounds a line next to one the other side edited is left alone too (changes
    // that touch, such as a deleted line and a word put before the next one, are contested).
    auto edit = [&](std::vector<std::string>& side, int who, int count) {
      const std::set<size_t>& other = touched_by[1 - who];
      for (int e = 0; e < count; ++e) {
        size_t at = rng() % base.size();
        if (touched_by[who].count(at) != 0) continue;  // its own words stay
        if (disjoint && (other.count(at) != 0 || other.count(at + 1) != 0 ||
                         (at > 0 && other.count(at - 1) != 0))) {
          continue;
        }
        touched.insert(at);
        touched_by[who].insert(at);
        const std::string word =
            (who == 0 ? "ours" : "theirs") + std::to_string(round) + "x" + std::to_string(e);
        std::string& l = side[at];
        switch (rng() % 4) {
          case 0:
            l.insert(0, word + " ");
            break;
          case 1:
            l += " " + word;
            break;
          case 2: {
            const size_t space = l.find(' ');
            l = word + (space == std::string::npos ? "" : l.substr(space));
            break;
          }
          default:
            l = "";  // the line is deleted (below)
            continue;
        }
        typed.push_back(word);
      }
    };
    edit(ours, 0, 1 + static_cast<int>(rng() % 4));
    edit(theirs, 1, 1 + static_cast<int>(rng() % 4));
    auto join = [](const std::vector<std::string>& lines) {
      std::string out;
      for (const std::string& l : lines) {
        if (!l.empty()) out += l + "\n";
      }
      return out;
    };
    const MergeResult r = Merge(join(base), join(ours), join(theirs));
    conflicts += r.conflict;
    agreed += r.matcher_agreed;
    for (const std::string& word : typed) {
      EXPECT_NE(r.text.find(word), std::string::npos) << "lost " << word << " in round " << round;
    }
    std::vector<std::string> want;
    for (size_t i = 0; i < base.size(); ++i) {
      if (touched.count(i) == 0) {
        EXPECT_NE(r.text.find(base[i] + "\n"), std::string::npos)
            << "lost untouched line " << i << " in round " << round;
      }
      want.push_back(ours[i] != base[i] ? ours[i] : theirs[i]);
    }
    if (disjoint) {
      EXPECT_EQ(r.text, join(want)) << "round " << round;
      EXPECT_FALSE(r.conflict) << "round " << round;
    }
  }
  EXPECT_GT(conflicts, 0) << "the overlapping rounds never met";
  EXPECT_GT(agreed, 900) << "the patches as the matcher placed them are the rule";
}

// Edits of words of one line on both sides, often side by side: a merge without a conflict is
// the exact one (each side's words as it left them), one with a conflict still has every word
// typed. (The words of the line differ, so that what each side did is not ambiguous.)
TEST(HystraMerge, WordsSideBySide) {
  const std::vector<std::string> vocabulary = {"a", "b", "ab", "é", "日", "😀", "the", "cat"};
  std::mt19937 rng(77);
  int clean = 0;
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> base;
    for (size_t n = 3 + rng() % 12; n > 0; --n) {
      base.push_back(vocabulary[rng() % vocabulary.size()] + std::to_string(n));
    }
    // Per word: who edits it (0 none, 1 ours, 2 theirs) and how.
    std::vector<std::string> ours = base, theirs = base, want = base;
    std::vector<std::string> typed;
    for (size_t i = 0; i < base.size(); ++i) {
      const unsigned who = rng() % 4;
      if (who >= 2) continue;
      std::vector<std::string>& side = who == 0 ? ours : theirs;
      const std::string word = (who == 0 ? "O" : "T") + std::to_string(i);
      switch (rng() % 3) {
        case 0:
          side[i] = word;
          typed.push_back(word);
          break;
        case 1:
          side[i] += " " + word;
          typed.push_back(word);
          break;
        default:
          side[i] = "";
          break;
      }
      want[i] = side[i];
    }
    auto join = [](const std::vector<std::string>& words) {
      std::string out;
      for (const std::string& w : words) {
        if (w.empty()) continue;
        if (!out.empty()) out += ' ';
        out += w;
      }
      return "first line\n" + out + "\nlast line\n";
    };
    const MergeResult r = Merge(join(base), join(ours), join(theirs));
    if (!r.conflict) {
      ++clean;
      EXPECT_EQ(r.text, join(want)) << join(base) << join(ours) << join(theirs);
    }
    for (const std::string& word : typed) {
      EXPECT_NE(r.text.find(word), std::string::npos) << "lost " << word << ": " << r.text;
    }
  }
  EXPECT_GT(clean, 100);
}

}  // namespace
}  // namespace velto::hystra

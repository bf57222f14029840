/*
 * Exercises the word rules on fixed strings, the generator on small hand-made lists, and both on
 * the real asset lists. The RealLists tests share the process-wide generator, seeded from the
 * clock, so they assert properties that hold for any seed rather than particular names. The other
 * generator tests build their own instances with fixed seeds and leave the shared one alone.
 * Limits on how many distinct words turn up are set well below the expected counts, so chance does
 * not fail them.
 */
#include "names/names.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "assets/assets.h"

namespace velto::names {
namespace {

// Uses EXPECT because a fatal ASSERT needs a function returning void. A failed read is recorded
// and the caller goes on with empty text.
std::string MustRead(std::string_view name) {
  auto r = assets::Asset(name);
  EXPECT_TRUE(r.ok()) << name;
  return r.ok() ? *r : std::string();
}

// The real lists, as start-up loads them.
class RealLists : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. It only records the seed; the assets are read
  // when a test first asks for a list or a name.
  static void SetUpTestSuite() { Init(); }
};

TEST(TitleCase, SeparatorRule) {
  struct Case {
    std::string in;
    std::string title;
    std::string normal;
    // Some literals below are cut in two after a hex escape. The escape would otherwise swallow
    // following letters that are hex digits, such as the c of "cole" or the "ab" after \xff.
    const char* why;
  } cases[] = {
      {" fox terrier", " Fox Terrier", "FoxTerrier", "leading blank and inner blank"},
      {" yellow-eyed penguin", " Yellow-Eyed Penguin", "Yellow-EyedPenguin", "hyphen separates"},
      {"abducent", "Abducent", "Abducent", "first character"},
      {"d.o.a.", "D.O.A.", "D.O.A.", "dots separate"},
      {"o'clock", "O'Clock", "O'Clock", "apostrophe separates"},
      {"snake_case x2y", "Snake_case X2y", "Snake_caseX2y", "underscore and digits do not"},
      {"McDonald", "McDonald", "McDonald", "nothing is lowered"},
      {" buffalo\n", " Buffalo\n", "Buffalo\n", "a line break is kept, only blanks go"},
      {"\xc3\xa9t\xc3\xa9 \xc3\xa9"
       "cole",
       "\xc3\x89t\xc3\xa9 \xc3\x89"
       "cole",
       "\xc3\x89t\xc3\xa9\xc3\x89"
       "cole",
       "non-ASCII letters are title-cased"},
      {"caf\xc3\xa9x", "Caf\xc3\xa9x", "Caf\xc3\xa9x", "a non-ASCII letter is no separator"},
      {"a\xc2\xa0"
       "b",
       "A\xc2\xa0"
       "B",
       "A\xc2\xa0"
       "B",
       "no-break space separates, is kept"},
      {"x\xe2\x80\x94y", "X\xe2\x80\x94y", "X\xe2\x80\x94y", "non-ASCII dash is no separator"},
      {"\xff"
       "ab",
       "\xff"
       "ab",
       "\xff"
       "ab",
       "invalid byte kept, not a separator"},
      {"", "", "", "empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TitleCase(c.in), c.title) << c.why;
    EXPECT_EQ(Normalize(c.in), c.normal) << c.why;
  }
}

TEST(StringInSlice, ExactByteMatch) {
  const std::vector<std::string> list = {"help", "view", "ls"};
  EXPECT_TRUE(stringInSlice("help", list));
  EXPECT_TRUE(stringInSlice("ls", list));
  EXPECT_FALSE(stringInSlice("Help", list));  // case matters
  EXPECT_FALSE(stringInSlice("hel", list));
  EXPECT_FALSE(stringInSlice("help ", list));
  EXPECT_FALSE(stringInSlice("help", {}));
  EXPECT_FALSE(stringInSlice("", {}));
  EXPECT_TRUE(stringInSlice("", {"a", ""}));
}

TEST_F(RealLists, SplitExactlyAsStored) {
  // ASSERT stops the test here if the list is short, since front() and [1] need entries to exist.
  // Of the 788 animals 787 can be drawn, and of the 16028 adjectives 16027.
  ASSERT_EQ(Animals().size(), 788u);
  EXPECT_EQ(Animals().front(), "fawn");
  EXPECT_EQ(Animals()[1][0], ' ');
  EXPECT_EQ(Animals().back(), " buffalo\n");
  ASSERT_EQ(Adjectives().size(), 16028u);
  EXPECT_EQ(Adjectives().back(), "");
}

TEST_F(RealLists, ThousandsOfNamesKeepEveryProperty) {
  std::set<std::string> adjectives, animals;
  // Holds the words in the normalised form that names are made of, without the final entry, so a
  // name using that entry would find no match below.
  for (std::size_t i = 0; i + 1 < Adjectives().size(); ++i)
    adjectives.insert(Normalize(Adjectives()[i]));
  for (std::size_t i = 0; i + 1 < Animals().size(); ++i) animals.insert(Normalize(Animals()[i]));
  std::set<std::string> seen;
  for (int i = 0; i < 5000; ++i) {
    std::string name = randomAlliterateCombo();
    ASSERT_FALSE(name.empty());
    ASSERT_LE(name.size(), kMaxNameBytes) << name;
    ASSERT_TRUE(std::isupper(static_cast<unsigned char>(name[0]))) << name;
    ASSERT_EQ(name.find(' '), std::string::npos) << name;
    // One path segment that no router or file system takes for something else.
    ASSERT_EQ(name.find_first_of("/?#%\\\n\r\t"), std::string::npos) << name;
    // A listed adjective followed by a listed animal with the same first letter.
    bool alliterative = false;
    // The name does not show where the adjective ends, and a hyphenated word has capitals inside,
    // so each cut is tried until one fits. "ThawedTurkey" splits at 6, where the T equals the
    // first letter and both halves are looked up.
    for (std::size_t cut = 1; cut < name.size() && !alliterative; ++cut) {
      alliterative = name[cut] == name[0] && adjectives.count(name.substr(0, cut)) &&
                     animals.count(name.substr(cut));
    }
    ASSERT_TRUE(alliterative) << name;
    seen.insert(name);
  }
  EXPECT_GT(seen.size(), 4000u) << "names should rarely repeat";
}

TEST_F(RealLists, WordsAreCapitalisedAndTheFinalEntriesNeverAppear) {
  std::set<std::string> animals, adjectives;
  // 60000 draws give each of the 787 animals about 76 chances and each of the 16027 adjectives
  // fewer than 4. Nearly all animals must therefore appear, while a few hundred adjectives may
  // well be missed.
  for (int i = 0; i < 60000; ++i) {
    std::string a = randomAnimal();
    ASSERT_FALSE(a.empty());
    ASSERT_TRUE(std::isupper(static_cast<unsigned char>(a[0]))) << a;
    ASSERT_EQ(a.find(' '), std::string::npos) << a;
    animals.insert(a);
    std::string j = randomAdjective();
    ASSERT_FALSE(j.empty());
    ASSERT_TRUE(std::isupper(static_cast<unsigned char>(j[0]))) << j;
    adjectives.insert(j);
  }
  // Normalize keeps line breaks, so the final entry would show up as "Buffalo\n"; the plain form
  // is checked as well in case the break were dropped.
  EXPECT_EQ(animals.count("Buffalo\n"), 0u);
  EXPECT_EQ(animals.count("Buffalo"), 0u) << "buffalo is only the final entry";
  EXPECT_EQ(animals.count("Fawn"), 1u) << "the first entry is pickable";
  EXPECT_GT(animals.size(), 700u);
  EXPECT_GT(adjectives.size(), 14000u);
}

TEST(Generator, OnlyTheFirstNMinusOneEntriesArePicked) {
  // Three entries: the last ("c\n") is never drawn; the others both are.
  Generator g(1, "a, b, c\n", "x\ny\n");
  std::set<std::string> animals, adjectives;
  // With two equally likely words per list, 500 draws miss one of them with negligible chance.
  for (int i = 0; i < 500; ++i) {
    animals.insert(g.randomAnimal());
    adjectives.insert(g.randomAdjective());
  }
  EXPECT_EQ(animals, (std::set<std::string>{"A", "B"}));
  EXPECT_EQ(adjectives, (std::set<std::string>{"X", "Y"}));
}

TEST(Generator, CombosAlliterateAndFitAndUnusableListsGiveEmptyText) {
  // Only "Big"+"Bee" qualifies: "Cat" has no C adjective, "Bumblebeeeeeeeeee" is too long.
  Generator g(7, "cat, bee, bumblebeeeeeeeeee, end\n", "big\nbrilliantly-shiny\nadj\n\n");
  // The pickable adjectives are Big, Brilliantly-Shiny, Adj and one empty word from the doubled
  // line break, which the loop must pass over. Brilliantly-Shiny has 17 bytes, so even with Bee it
  // comes to 20.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(g.randomAlliterateCombo(), "BigBee");

  struct Case {
    const char* animals;
    const char* adjectives;
    const char* why;
  } unusable[] = {
      {"", "big\n", "no animals at all"},
      {"bee\n", "big\n", "one entry: nothing pickable"},
      {"cat, x\n", "big\n", "no shared first letter"},
      {"bumblebeeeeeeeeee, x\n", "big\n", "never short enough"},
  };
  // Each of these must be recognised at construction; otherwise the draw loop would never return
  // and the test would hang instead of failing.
  for (const auto& c : unusable) {
    Generator u(1, c.animals, c.adjectives);
    EXPECT_EQ(u.randomAlliterateCombo(), "") << c.why;
  }
  Generator one(1, "bee\n", "");
  EXPECT_EQ(one.randomAnimal(), "") << "a list of fewer than two entries";
}

TEST(Generator, SameSeedSameNames) {
  std::string animals = MustRead("static/text/animals");
  std::string adjectives = MustRead("static/text/adjectives");
  // The seeds of a and c differ by one, as for two processes started a second apart.
  Generator a(1700000000, animals, adjectives);
  Generator b(1700000000, animals, adjectives);
  Generator c(1700000001, animals, adjectives);
  std::vector<std::string> from_a, from_b, from_c;
  for (int i = 0; i < 50; ++i) {
    from_a.push_back(a.randomAlliterateCombo());
    from_b.push_back(b.randomAlliterateCombo());
    from_c.push_back(c.randomAlliterateCombo());
  }
  EXPECT_EQ(from_a, from_b);
  // Compares the sequences as a whole; a single name may still coincide.
  EXPECT_NE(from_a, from_c);
}

TEST(Generator, ConcurrentDrawsStayValid) {
  Generator g(42, MustRead("static/text/animals"), MustRead("static/text/adjectives"));
  std::vector<std::thread> threads;
  // One counter per thread: separate int elements can be written at the same time without a lock,
  // which the packed bits of vector<bool> would not allow.
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop variable moves on while the thread runs.
    threads.emplace_back([&g, &bad, t] {
      for (int i = 0; i < 1000; ++i) {
        std::string name = g.randomAlliterateCombo();
        if (name.empty() || name.size() > kMaxNameBytes || name.find(' ') != std::string::npos) {
          ++bad[t];
        }
      }
    });
  }
  // Joining first makes the counters final and visible to this thread before they are read.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace velto::names

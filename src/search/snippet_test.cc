/*
 * Runs queries against short texts and compares the resulting snippets with the expected ones.
 * Snippet builds a matcher on Xapian's English stemmer, has MakeSnippet fill a Hit and passes that
 * to Shown, which writes the marks as brackets, so a single string checks both where the text was
 * cut and which bytes were marked. Each call makes its own stemmer, matcher and Hit, so the cases
 * do not affect one another. The last test looks at the marks' byte ranges directly.
 */
#include "search/snippet.h"

#include <gtest/gtest.h>
#include <xapian.h>

#include <string>

namespace velto::search {
namespace {

// The snippet with its marks written as [word].
std::string Shown(const Hit& hit) {
  // Relies on the marks being in order and not overlapping, since `at` only moves forward. For "a
  // fox" with the mark 2 to 5 it adds "a " and "[fox]", then the empty rest.
  std::string out;
  std::size_t at = 0;
  for (const Mark& m : hit.marks) {
    out += hit.snippet.substr(at, m.begin - at) + "[" +
           hit.snippet.substr(m.begin, m.end - m.begin) + "]";
    at = m.end;
  }
  return out + hit.snippet.substr(at);
}

std::string Snippet(std::string_view text, std::string_view query, std::size_t length) {
  Xapian::Stem stem("english");
  // The matcher keeps this function, which refers to `stem`, so `stem` must be declared first and
  // outlive it.
  const SnippetMatcher matcher(query, [&](const std::string& w) { return stem(w); });
  Hit hit;
  MakeSnippet(text, matcher, length, hit);
  return Shown(hit);
}

TEST(SnippetTest, Table) {
  const std::string filler(300, 'x');
  struct Case {
    const char* why;
    std::string text;
    const char* query;
    std::size_t length;
    std::string shown;
  };
  // Worked through for "gamma" with length 20: the match is at 312 to 317, which leaves (20 - 5) /
  // 2 = 7 bytes before it. The start, 305, falls inside "alpha" and moves on to "beta" at 307; the
  // end, 327, falls in the filler and moves back to the blank at 323.
  const Case cases[] = {
      {"the same word in any case", "Buy milk. MILK is good.", "milk", 100,
       "Buy [milk]. [MILK] is good."},
      {"words of the same stem", "She runs; running is fun, he ran.", "running", 100,
       "She [runs]; [running] is fun, he ran."},
      {"a stem that changes the last letter", "happy and happiness", "happiness", 100,
       "[happy] and [happiness]"},
      {"a prefix", "gardens and gardening, not guard", "gard*", 100,
       "[gardens] and [gardening], not guard"},
      {"an excluded word is not marked", "red and blue", "red -blue", 100, "[red] and blue"},
      {"excluded words alone are looked for, as the parser does", "red and blue", "-blue", 100,
       "red and [blue]"},
      {"a hyphen inside a word excludes nothing", "well-known facts", "well-known", 100,
       "[well]-[known] facts"},
      {"the words of a phrase", "the brown fox", "\"brown fox\"", 100, "the [brown] [fox]"},
      {"a phrase's words are marked only where the phrase stands, and its window is chosen",
       "brown dog, fox brown " + filler + " the brown fox runs " + filler, "\"brown fox\"", 30,
       "...the [brown] [fox] runs..."},
      {"a word outside the phrase is marked anywhere", "fox brown and brown fox",
       "\"brown fox\" fox", 100, "[fox] brown and [brown] [fox]"},
      {"a one-word phrase is the word", "a fox", "\"fox\"", 100, "a [fox]"},
      {"accented words; a word is more than ASCII", "un caf\xC3\xA9 cr\xC3\xA8me", "CAF\xC3\x89",
       100, "un [caf\xC3\xA9] cr\xC3\xA8me"},
      {"no match: the beginning, cut at a word", "one two three four five six", "zebra", 12,
       "one two..."},
      {"a match far in: cut before and after, at words",
       filler + " alpha beta gamma delta " + filler, "gamma", 20, "...beta [gamma] delta..."},
      {"the window with the most different words wins over the first match",
       "cat " + filler + " dog and cat together " + filler, "cat dog", 30,
       "...[dog] and [cat] together..."},
      {"a text shorter than the snippet is whole", "short", "short", 200, "[short]"},
      {"the empty text", "", "word", 200, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Snippet(c.text, c.query, c.length), c.shown) << c.why;
  }
}

TEST(SnippetTest, MarksLieInsideTheSnippet) {
  // One long word and a match at either end: every mark stays within the snippet's bytes.
  const std::string text = "match " + std::string(500, 'y') + " match";
  Xapian::Stem stem("english");
  const SnippetMatcher matcher("match", [&](const std::string& w) { return stem(w); });
  Hit hit;
  MakeSnippet(text, matcher, 100, hit);
  for (const Mark& m : hit.marks) {
    ASSERT_LE(m.end, hit.snippet.size());
    EXPECT_EQ(hit.snippet.substr(m.begin, m.end - m.begin), "match");
  }
  // Without this the test would pass with no marks at all, as the loop would check nothing.
  EXPECT_FALSE(hit.marks.empty());
}

}  // namespace
}  // namespace velto::search

/*
 * Checks the word diff in two ways: tables of exact expected results, and random edits for which
 * only general properties can be tested. Show turns a result into one string that the tables
 * compare, while ExpectValid rebuilds both texts from the segments and looks at where they were
 * cut. ExpectValid takes its word edges from SplitWords, so the first test pins the splitting down
 * by itself, against words written out by hand.
 */
#include "hystra/word_diff.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace velto::hystra {
namespace {

// The segments written compactly: "=keep", "-gone", "+new", joined by "|".
std::string Show(const std::vector<Segment>& diffs) {
  std::string out;
  for (const Segment& d : diffs) {
    // The separator goes in front of each segment but the first, so a diff without segments gives
    // "", which the case of two empty texts expects.
    if (!out.empty()) out += '|';
    out += d.op == Operation::kEqual ? '=' : d.op == Operation::kDelete ? '-' : '+';
    out += d.text;
  }
  return out;
}

// The offsets (code points) at which the words of `text` start, and its end.
std::set<size_t> WordEdges(std::u32string_view text) {
  // The loop adds only the end of each word, which is also the start of the next, so 0 is put in
  // beforehand. "a b" gives {0, 1, 2, 3} and an empty text just {0}.
  std::set<size_t> edges{0};
  size_t at = 0;
  for (std::u32string_view word : SplitWords(text)) edges.insert(at += word.size());
  return edges;
}

// Equal and deleted segments give text1, equal and inserted ones text2 (bytes that are not
// UTF-8 read as U+FFFD), no two neighbours of one kind, and every segment starts and ends on a
// word edge of the text it belongs to.
void ExpectValid(const std::vector<Segment>& diffs, std::string_view text1, std::string_view text2,
                 const std::string& why) {
  // Comparing decoded texts puts both sides on equal terms: an invalid byte may be passed on raw
  // in a shared start or end but come out as U+FFFD in the compared stretch. It also makes the
  // offsets below count code points, as WordEdges does.
  const std::u32string want1 = DecodeUtf8(text1), want2 = DecodeUtf8(text2);
  const std::set<size_t> edges1 = WordEdges(want1), edges2 = WordEdges(want2);
  std::u32string got1, got2;
  for (size_t i = 0; i < diffs.size(); ++i) {
    const Segment& d = diffs[i];
    const std::u32string points = DecodeUtf8(d.text);
    EXPECT_FALSE(d.text.empty()) << why << ": empty segment " << i;
    if (i > 0) {
      EXPECT_NE(d.op, diffs[i - 1].op) << why << ": neighbours of one kind at " << i;
    }
    // An equal segment passes through both branches and so must end on a word edge of both texts.
    // Testing the ends is enough, because a segment starts where the previous one of the same text
    // ended, or at 0.
    if (d.op != Operation::kInsert) {
      got1 += points;
      EXPECT_TRUE(edges1.count(got1.size())) << why << ": segment " << i << " ends in a word";
    }
    if (d.op != Operation::kDelete) {
      got2 += points;
      EXPECT_TRUE(edges2.count(got2.size())) << why << ": segment " << i << " ends in a word";
    }
  }
  EXPECT_TRUE(got1 == want1) << why << ": old text not rebuilt, " << Show(diffs);
  EXPECT_TRUE(got2 == want2) << why << ": new text not rebuilt, " << Show(diffs);
}

TEST(WordDiff, SplitsWordsBlanksLineEndsAndMarks) {
  struct Case {
    const char* why;
    std::string text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"letters, digits and _ make one word", "snake_case2 x", {"snake_case2", " ", "x"}},
      {"a run of blanks is one word, line ends are not blanks",
       "a \t b\n\nc",
       {"a", " \t ", "b", "\n", "\n", "c"}},
      {"CRLF is one line end, a lone CR another", "a\r\nb\rc", {"a", "\r\n", "b", "\r", "c"}},
      {"punctuation stands alone", "(a,b)", {"(", "a", ",", "b", ")"}},
      {"a combining accent stays in its word", "cafe\u0301 ok", {"cafe\u0301", " ", "ok"}},
      {"letters of any script", "Straße über", {"Straße", " ", "über"}},
      {"a no-break space is a blank", "a\u00a0b", {"a", "\u00a0", "b"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    // The words are views into this string, so it needs a name that outlives the loop; decoding
    // inside the loop header could leave them pointing at a destroyed temporary.
    const std::u32string points = DecodeUtf8(c.text);
    for (std::u32string_view w : SplitWords(points)) got.push_back(EncodeUtf8(w));
    EXPECT_EQ(got, c.words) << c.why;
  }
}

TEST(WordDiff, ChangesWholeWords) {
  struct Case {
    const char* why;
    std::string text1, text2;
    std::string want;
  };
  // Each expected string is the whole result, so the cases also fix that a deletion comes before
  // the insertion replacing it. In "One. Two, three cats." the shared start is passed on up to the
  // comma and " three " is found equal by the comparison; both must still come out as one equal
  // segment.
  const Case cases[] = {
      {"a word replaced: no letters kept from it", "the cats sat", "the cars sat",
       "=the |-cats|+cars|= sat"},
      {"a word added", "red car", "red fast car", "=red |+fast |=car"},
      {"neighbouring changes join over a short equality", "one two three", "uno dos three",
       "-one two|+uno dos|= three"},
      {"a line added", "a\nc", "a\nb\nc", "=a\n|+b\n|=c"},
      {"from nothing", "", "new text", "+new text"},
      {"to nothing", "old text", "", "-old text"},
      {"equal texts", "same", "same", "=same"},
      {"both empty", "", "", ""},
      {"punctuation changes alone", "Hello, world.", "Hello; world!", "=Hello|-,|+;|= world|-.|+!"},
      {"the shared start is cut after its last mark", "One. Two, three cats.",
       "One. Two, three cars.", "=One. Two, three |-cats|+cars|=."},
      {"a shared start without a mark is compared whole", "the cats sat", "the cars sat",
       "=the |-cats|+cars|= sat"},
      {"a shared line end cuts the start", "a\nbb cc", "a\nbb dd", "=a\nbb |-cc|+dd"},
      {"the shared end begins after a mark", "x y.\nrest", "z y.\nrest", "-x|+z|= y.\nrest"},
  };
  for (const Case& c : cases) {
    const std::vector<Segment> diffs = DiffWords(c.text1, c.text2);
    EXPECT_EQ(Show(diffs), c.want) << c.why;
    ExpectValid(diffs, c.text1, c.text2, c.why);
  }
}

// Random edits of random texts made of words, blanks, line ends, punctuation, accents and
// bytes that are not UTF-8: the segments always rebuild both texts and cut only between words.
TEST(WordDiff, RebuildsBothTextsOfRandomEdits) {
  // The fixed seed, used with plain remainders, repeats the same texts on every run, so a failing
  // round can be reproduced from its number.
  std::mt19937 rng(17);
  const std::vector<std::string> pieces = {"a", "bb", "word", "Ünïcode", "e\u0301", "_x_", "42",
                                           " ", "  ", "\t",   "\n",      "\r\n",    ".",   "<",
                                           "&", "\"", "😀",    "\xff",    "\u3000",  "日本"};
  auto random_text = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    const std::string a = random_text(rng() % 60);
    std::string b = a;
    // Zero to four edits; with zero, two identical texts are compared.
    for (int edits = static_cast<int>(rng() % 5); edits > 0; --edits) {
      // The position is a byte offset, so an edit can split a multi-byte character and leave
      // invalid UTF-8 behind. The + 1 allows the very end, and staying within size() matters
      // because insert and erase throw beyond it.
      const size_t at = b.empty() ? 0 : rng() % (b.size() + 1);
      if (rng() % 2) {
        b.insert(at, random_text(1 + rng() % 4));
      } else {
        // Removes up to five bytes; erase stops at the end of the string by itself, so the length
        // needs no limit here.
        b.erase(at, rng() % 6);
      }
    }
    ExpectValid(DiffWords(a, b), a, b, "round " + std::to_string(round));
    if (HasFatalFailure() || HasNonfatalFailure()) break;
  }
}

}  // namespace
}  // namespace velto::hystra

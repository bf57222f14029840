/*
 * Checks the diff engine against three kinds of expected result: hand-written tables, the Python
 * reference run on a generated corpus, and DiffMain itself as the model for DiffUtf8. For the
 * reference, ReferencePairs builds the text pairs, a script diffs them line by line and Format
 * puts the engine's answer into the script's notation, so output line i has to belong to pair i.
 * ExpectValid needs no expected answer: it rebuilds both texts from the segments, which also suits
 * results cut short by a time limit. The random generators start from fixed seeds, so their
 * sequences repeat from run to run.
 */
#include "hystra/diff.h"
#include "hystra/diff_internal.h"

#include "hystra/reference_test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace velto::hystra {
namespace {

using namespace reference;  // NOLINT: test helpers

// Equal + deleted segments give text1, equal + inserted ones text2.
void ExpectValid(const std::vector<Diff>& diffs, std::u32string_view text1,
                 std::u32string_view text2, const std::string& why) {
  // The two conditions are independent, so an equality goes into both texts: "a" kept, "b"
  // deleted, "x" inserted, "c" kept rebuilds "abc" and "axc". Nothing here asks for a short or
  // merged difference, so a coarse one passes too.
  std::u32string a, b;
  for (size_t i = 0; i < diffs.size(); ++i) {
    if (diffs[i].op != Operation::kInsert) a += diffs[i].text;
    if (diffs[i].op != Operation::kDelete) b += diffs[i].text;
  }
  EXPECT_TRUE(a == text1) << why;
  EXPECT_TRUE(b == text2) << why;
}

TEST(HystraUtf8, DecodesLikeTheStoredCounts) {
  struct Case {
    const char* why;
    std::string bytes;
    std::u32string points;
  };
  // In "\xe2\x82z" the first byte announces three bytes but 'z' cannot continue the sequence. Each
  // of the two bytes then becomes its own U+FFFD and 'z' survives, giving three code points.
  const Case cases[] = {
      {"ASCII", "ab", U"ab"},
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       U"\u00e9\u20ac\U0001F600"},
      {"lone continuation byte", "\x80", U"\ufffd"},
      {"overlong encoding, one per byte", "\xc0\xaf", U"\ufffd\ufffd"},
      {"encoded surrogate, one per byte", "\xed\xa0\x80", U"\ufffd\ufffd\ufffd"},
      {"truncated sequence, then ASCII", "\xe2\x82z", U"\ufffd\ufffdz"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", U"\ufffd\ufffd\ufffd\ufffd"},
      {"highest scalar value", "\xf4\x8f\xbf\xbf", U"\U0010FFFF"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(DecodeUtf8(c.bytes) == c.points) << c.why;
    // The count has to agree with decoding on invalid input as well: the encoded surrogate is
    // three bytes and counts as 3, not 1.
    EXPECT_EQ(CountCodePoints(c.bytes), c.points.size()) << c.why;
  }
  // U+FFFD is written as its own three bytes, so decoding and encoding again does not restore an
  // invalid byte: "\x80" would come back as "\xef\xbf\xbd".
  EXPECT_EQ(EncodeUtf8(U"\u00e9\U0001F600\ufffd"), "\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd");
}

TEST(HystraDiffSteps, CommonOverlap) {
  struct Case {
    std::string a, b;
    size_t overlap;
  };
  // For "abab" and "ababab" both 2 and 4 match, and the longer must win. "aaaa" and "aaab" stop at
  // 3 because the fourth character of the second text is 'b'. U+FB01 is one code point that merely
  // looks like "fi", so the last pair shares nothing.
  const Case cases[] = {
      {"", "abc", 0},          {"abc", "abcd", 3},
      {"123456", "abcd", 0},   {"123456xxx", "xxxabcd", 3},  // partial
      {"xxxabc", "abcabc", 3},  // the longest overlap is not the first match
      {"aaaa", "aaab", 3},     {"abab", "ababab", 4},
      {"fi", "\ufb01i", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DiffCommonOverlap(U(c.a), U(c.b)), c.overlap) << c.a << " / " << c.b;
  }
}

TEST(HystraDiffMain, SimpleShapes) {
  using O = Operation;
  struct Case {
    const char* why;
    std::string a, b;
    std::vector<Diff> want;
  };
  // In the last case the two characters share their first byte, \xc3. A comparison of bytes would
  // keep that byte as an equality; over code points the whole character is replaced.
  const Case cases[] = {
      {"both empty", "", "", {}},
      {"equal", "abc", "abc", {{O::kEqual, U"abc"}}},
      {"insertion", "abc", "ab123c", {{O::kEqual, U"ab"}, {O::kInsert, U"123"}, {O::kEqual, U"c"}}},
      {"deletion before insertion",
       "abc",
       "axc",
       {{O::kEqual, U"a"}, {O::kDelete, U"b"}, {O::kInsert, U"x"}, {O::kEqual, U"c"}}},
      {"code points, not bytes",
       "\xc3\xa9",
       "\xc3\xa8",
       {{O::kDelete, U"\u00e9"}, {O::kInsert, U"\u00e8"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DiffMain(U(c.a), U(c.b), {.timeout_seconds = 0}), c.want) << c.why;
  }
}

// With a time limit that has already run out the result is coarse but still correct.
TEST(HystraDiffMain, ExpiredTimeLimitStillGivesACorrectDiff) {
  // Each text ends up with 3000 letters and 75 line feeds, far above the 100 code points at which
  // the line pass starts.
  std::mt19937 rng(7);
  std::u32string a, b;
  for (int i = 0; i < 3000; ++i) {
    a.push_back(U'a' + rng() % 4);
    b.push_back(U'a' + rng() % 4);
    if (i % 40 == 39) a.push_back(U'\n'), b.push_back(U'\n');
  }
  // 1e-9 is a real limit, while 0.0 switches the limit off, so the same two texts also go through
  // the full computation.
  for (double timeout : {1e-9, 0.0}) {
    const auto diffs = DiffMain(a, b, {.timeout_seconds = timeout});
    ExpectValid(diffs, a, b, "timeout " + std::to_string(timeout));
  }
}

// ---------------------------------------------------------------------------------------------
// Differential test against Google's reference diff-match-patch (Python).

// One line per difference: segments joined by spaces, each its operator and its UTF-8 in hex.
std::string Format(const std::vector<Diff>& diffs) {
  // Must match what the script writes, character for character: an equality "a" followed by an
  // inserted U+00E9 gives "=61 +c3a9". Hex keeps spaces and line feeds of the text out of the
  // format, and an empty difference gives an empty line.
  std::string out;
  for (const Diff& d : diffs) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(d.op == Operation::kEqual ? '=' : d.op == Operation::kDelete ? '-' : '+');
    out += Hex(EncodeUtf8(d.text));
  }
  return out;
}

// Each input line is two hex texts and a timeout. Splitting on a single space keeps three fields
// even when a text is empty. Python's decode() is strict, so a text that is not valid UTF-8 raises
// an exception here; pairs must not cut a character in half. diff_main runs its line pass by
// default, as DiffOptions does.
constexpr char kReferenceScript[] = R"(
import sys, diff_match_patch
dmp = diff_match_patch.diff_match_patch()
sign = {dmp.DIFF_EQUAL: '=', dmp.DIFF_DELETE: '-', dmp.DIFF_INSERT: '+'}
with open(sys.argv[1]) as cases, open(sys.argv[2], 'w') as out:
    for line in cases:
        a, b, timeout = line.split(' ')
        dmp.Diff_Timeout = float(timeout)
        diffs = dmp.diff_main(bytes.fromhex(a).decode(), bytes.fromhex(b).decode())
        out.write(' '.join(sign[op] + text.encode().hex() for op, text in diffs) + '\n')
)";

struct Pair {
  std::string why;
  std::string a, b;
  double timeout = 0;  // 0: no time limit; a generous limit turns the half-match step on
};

// The draws come from one generator in sequence, so adding or moving a draw changes the random
// cases after it.
std::vector<Pair> ReferencePairs() {
  std::vector<Pair> pairs;
  std::mt19937 rng(12345);
  for (int i = 0; i < 300; ++i) {
    // Short pairs of unrelated texts exercise bisection; longer related ones the line pass.
    const size_t len = i % 3 == 0 ? 5 + rng() % 30 : 20 + rng() % 150;
    std::string a = RandomText(rng, len);
    std::string b = i % 3 == 0 ? RandomText(rng, len + rng() % 10) : Mutate(rng, a, 1 + i % 7);
    // The time limit falls on every fourth pair and unrelated texts on every third, so both kinds
    // occur with and without it: pair 3 is unrelated with a limit, pair 7 related with one.
    const double timeout = i % 4 == 3 ? 100.0 : 0.0;
    pairs.push_back({"random pair " + std::to_string(i), std::move(a), std::move(b), timeout});
  }
  // Long texts made of a few short lines: the line pass runs, and its semantic cleanup meets
  // repeated lines (edges that slide, deletions that overlap insertions, blank lines).
  static const std::vector<std::string> kLines = {"a.\n", "a. b\n", " \n",  "\n",    "b,\n", "a\n",
                                                  ". \n", "b b\n",  "\r\n", "a-b\n", "(a)\n"};
  for (int i = 0; i < 80; ++i) {
    std::string a, b;
    for (size_t n = 30 + rng() % 20; n > 0; --n) a += kLines[rng() % kLines.size()];
    for (size_t k = 0; k < a.size();) {
      // Copy a stretch of lines, then drop, add or replace a few.
      const size_t next = std::min(a.size(), a.find('\n', k + rng() % 30) + 1);
      b += a.substr(k, next - k);
      k = next;
      // Up to two lines are added before the possible drop below; one added and one dropped
      // amounts to a replaced line.
      for (size_t e = rng() % 3; e > 0; --e) b += kLines[rng() % kLines.size()];
      // Each entry of kLines ends in a line feed, so this search finds one and `k` lands on the
      // start of the next line.
      if (rng() % 2 == 0 && k < a.size()) k = std::min(a.size(), a.find('\n', k) + 1);
    }
    pairs.push_back({"line soup " + std::to_string(i), std::move(a), std::move(b)});
  }
  // Unfinished last lines that the line pass replaces (a changed first line keeps the texts
  // long after the common prefix is cut): a deletion and an insertion that overlap by exactly
  // half of the deletion, by more, and by less.
  const std::string dots(120, '.');
  // The overlaps are "y" (1 of 2 deleted characters), "yz" (2 of 3) and "z" (1 of 4); the last
  // pair has none. In each pair the final characters differ, so no common suffix is cut off
  // either.
  for (const char* tails : {"xy|yzzz", "xyz|yzw", "wxyz|zabc", "xy|zw"}) {
    const std::string_view t = tails;
    const size_t bar = t.find('|');
    pairs.push_back({"overlapping last lines " + std::string(t),
                     "p\n" + dots + "\n" + std::string(t.substr(0, bar)),
                     "q\n" + dots + "\n" + std::string(t.substr(bar + 1))});
  }
  // Real documents (Debian's licence texts), with small and large edits and real revisions.
  const std::filesystem::path licences = "/usr/share/common-licenses";
  const std::string gpl = ReadFile(licences / "GPL-3");
  const std::string gfdl12 = ReadFile(licences / "GFDL-1.2");
  const std::string gfdl13 = ReadFile(licences / "GFDL-1.3");
  const std::string apache = ReadFile(licences / "Apache-2.0");
  // An empty string from ReadFile leaves out the cases built on that file, so the corpus can be
  // smaller on some machines.
  if (!gpl.empty()) {
    std::string word = gpl;
    word.replace(gpl.size() / 2, 4, "WORD");
    pairs.push_back({"GPL: one word changed", gpl, word});
    // The text must have at least 20000 bytes, or substr throws std::out_of_range.
    pairs.push_back({"GPL: one line inserted", gpl,
                     gpl.substr(0, 20000) + "A new line of text.\n" + gpl.substr(20000)});
    // Starting at 3000 and keeping size - 9000 bytes drops 3000 from the beginning and 6000 from
    // the end.
    pairs.push_back({"GPL: beginning and end cut", gpl, gpl.substr(3000, gpl.size() - 9000)});
    std::string every_tenth;
    std::istringstream lines(gpl);
    int n = 0;
    for (std::string line; std::getline(lines, line); ++n) {
      every_tenth += (n % 10 == 3 ? "changed: " + line.substr(line.size() / 2) : line) + "\n";
    }
    pairs.push_back({"GPL: every tenth line changed", gpl, every_tenth});
    pairs.push_back({"GPL: halves swapped", gpl.substr(0, 1500) + gpl.substr(1500, 1500),
                     gpl.substr(1500, 1500) + gpl.substr(0, 1500)});
    pairs.push_back({"GPL: many small edits, time limit on", gpl, Mutate(rng, gpl, 40), 100.0});
  }
  if (!gfdl12.empty() && !gfdl13.empty()) {
    // The first 18 KB: the rest costs the reference over a second.
    pairs.push_back({"GFDL 1.2 to 1.3", gfdl12.substr(0, 18000), gfdl13.substr(0, 18000)});
    pairs.push_back({"GFDL 1.3 to 1.2 (the first 8 KB), time limit on", gfdl13.substr(0, 8000),
                     gfdl12.substr(0, 8000), 100.0});
  }
  if (!apache.empty()) {
    pairs.push_back({"Apache: paragraphs reflowed", apache.substr(0, 3000),
                     Mutate(rng, apache.substr(0, 3000), 25)});
  }
  return pairs;
}

TEST(HystraDiffMain, EqualsTheReferenceImplementation) {
  if (!ReferenceAvailable()) {
    GTEST_SKIP() << "the reference diff_match_patch is not importable by /usr/bin/python3 "
                    "(Debian package python3-diff-match-patch)";
  }
  const std::vector<Pair> pairs = ReferencePairs();
  std::vector<std::string> input;
  for (const Pair& p : pairs) {
    // std::to_string writes six decimals, so the limits travel as "0.000000" and "100.000000"; a
    // limit below a millionth of a second could arrive as zero, which means no limit.
    input.push_back(Hex(p.a) + ' ' + Hex(p.b) + ' ' + std::to_string(p.timeout));
  }
  const std::vector<std::string> out = RunReference("hystra_reference", kReferenceScript, input);
  // This has to stop the test rather than just record a failure, because the loop below indexes
  // `out` by pair.
  ASSERT_EQ(out.size(), pairs.size()) << "the reference script failed";
  for (size_t i = 0; i < pairs.size(); ++i) {
    const Pair& p = pairs[i];
    const auto diffs = DiffMain(U(p.a), U(p.b), {.timeout_seconds = p.timeout});
    EXPECT_EQ(Format(diffs), out[i]) << p.why;
    ExpectValid(diffs, U(p.a), U(p.b), p.why);
  }
}

// Builds the expected counted form. The length is in code points since the text is already
// decoded, so a deleted U+00E9 has length 1. Text is kept for insertions only, because
// CountedDiff's equality compares that field too.
std::vector<CountedDiff> Counted(const std::vector<Diff>& diffs) {
  std::vector<CountedDiff> out;
  for (const Diff& d : diffs) {
    out.push_back({d.op, d.text.size(), d.op == Operation::kInsert ? d.text : std::u32string()});
  }
  return out;
}

// DiffUtf8 skips the shared head and tail at byte level and cuts them short for the final merge;
// it must give exactly the segments of DiffMain over the decoded texts.
TEST(HystraDiffUtf8, EqualsDiffMainOverDecodedTexts) {
  const std::string long_head(3000, 'h');
  // The six characters in front take 12 bytes, so this head is 3006 code points in 3012 bytes, and
  // a length counted in bytes would show.
  const std::string mixed_head = "h\xc3\xa9h\xe2\x82\xac\xf0\x9f\x98\x80 " + long_head;
  struct Case {
    const char* why;
    std::string a, b;
  };
  // Some literals are split because a \x escape takes in every hex digit that follows: "\xa9b"
  // would be read as one escape. In the truncated case the texts share four bytes but only two
  // code points: \xe2\x82 is two invalid bytes in the first text and the start of one character in
  // the second.
  std::vector<Case> cases = {
      {"edit at the very start", "xbc", "ybc"},
      {"edit at the very end", "abx", "aby"},
      {"one text is a prefix of the other", "abc", "abcabc"},
      {"one text is a suffix of the other", "abc", "xyzabc"},
      {"the edit is inside a shared two-byte character",
       "a\xc3\xa9"
       "b",
       "a\xc3\xa8"
       "b"},
      {"the edit is inside a shared four-byte character",
       "a\xf0\x9f\x98\x80"
       "b",
       "a\xf0\x9f\x98\x81"
       "b"},
      {"different lengths of character at the edit",
       "a\xc3\xa9"
       "b",
       "a\xe2\x82\xac"
       "b"},
      {"repeated text lets edits slide into the head", long_head + "ab" + "ab" + long_head,
       long_head + "ab" + long_head},
      {"an insertion that ends like the head slides left", long_head + long_head,
       long_head + "xh" + long_head},
      {"an insertion that starts like the tail slides right", "x" + long_head, "xhh" + long_head},
      {"multi-byte characters around a slid edit", mixed_head + "\xc3\xa9\xc3\xa9" + mixed_head,
       mixed_head + "\xc3\xa9" + mixed_head},
      {"invalid bytes that decode alike",
       "a\xff"
       "b",
       "a\xfe"
       "bb"},
      {"invalid bytes in the shared head", "\xff" + long_head + "x", "\xff" + long_head + "y"},
      {"a truncated sequence at the cut",
       "ab\xe2\x82"
       "c",
       "ab\xe2\x82\xac"},
      {"long texts take the line pass", long_head + "\nline one\nline two\n" + long_head,
       long_head + "\nline 1\nline two\nline three\n" + long_head},
  };
  std::mt19937 rng(99);
  for (int i = 0; i < 200; ++i) {
    const std::string base = RandomText(rng, 10 + rng() % 300);
    std::string edited = Mutate(rng, base, 1 + i % 4);
    // Unless `base` starts with the same character, these pairs share no leading code point, and
    // the common stretch has to be found from the end.
    if (i % 5 == 0) edited = "\xc3\xa9" + edited;
    cases.push_back({"random", base, edited});
  }
  for (const Case& c : cases) {
    // Both sides run without a time limit; with one, two runs could be cut short at different
    // points and differ though both were correct. Bytes \xff and \xfe differ yet both decode to
    // U+FFFD, so that case expects an equality of 3 and an inserted "b".
    const auto want = Counted(DiffMain(U(c.a), U(c.b), {.timeout_seconds = 0}));
    EXPECT_EQ(DiffUtf8(c.a, c.b, {.timeout_seconds = 0}), want)
        << c.why << ": " << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace velto::hystra

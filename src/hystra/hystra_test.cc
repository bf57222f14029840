/*
 * Checks an edit history that keeps its latest text whole and stores each edit as a textual delta
 * under a nanosecond key. Some tests drive Update and then look at the stored delta, the rebuilt
 * versions or the change sums; others fill Diffs by hand to get exact keys or damaged deltas.
 * Rebuilding starts from the empty text and applies the deltas in key order, so a delta has
 * meaning only against the version before it. The last test ties writing, reading and rebuilding
 * together with random edits.
 */
#include "hystra/hystra.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

namespace velto::hystra {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keys are nanoseconds, while the pause passed to the major-snapshot calls is in seconds, so test
// times are scaled by this.
constexpr int64_t kSecond = 1'000'000'000;
// A plausible edit time (2023-11-14), far from zero so that "before the first edit" is testable.
constexpr int64_t kT0 = 1'700'000'000 * kSecond;

// The single delta recorded by the first edit of `h`.
const std::string& OnlyDelta(const Hystra& h) { return h.Diffs.begin()->second; }

// Builds a record whose edits are the given texts, recorded at the given times.
Hystra Record(const std::vector<std::pair<int64_t, std::string>>& edits) {
  Hystra h;
  // The edits must be listed oldest first: a time that does not exceed the last key is moved up,
  // and a text equal to the one before it records nothing.
  for (const auto& [time, text] : edits) h.Update(text, time);
  return h;
}

TEST(HystraNew, EmptyTextHasNoEdits) {
  const Hystra h = NewHystra("");
  EXPECT_EQ(h.CurrentText, "");
  EXPECT_EQ(h.NumEdits(), 0);
  EXPECT_EQ(h.LastEditTime(), 0);
  EXPECT_THAT(h.GetSnapshots(), IsEmpty());
  EXPECT_THAT(h.GetChangeSums(), IsEmpty());
  EXPECT_THAT(h.GetMajorSnapshots(60), IsEmpty());
  const auto both = h.GetMajorSnapshotsAndChangeSums(60);
  EXPECT_THAT(both.snapshots, IsEmpty());
  EXPECT_THAT(both.sums, IsEmpty());
  // With no edits the current text is returned whatever the argument, even a negative index.
  for (int64_t index : {3, 0, -1}) {
    auto text = h.GetPreviousByIndex(index);
    ASSERT_TRUE(text.ok()) << index;
    EXPECT_EQ(*text, "") << index;
  }
  auto text = h.GetPreviousByTimestamp(5);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "");
}

TEST(HystraNew, FirstTextIsOneInsertion) {
  const Hystra h = NewHystra("abc", kT0);
  ASSERT_EQ(h.NumEdits(), 1);
  EXPECT_EQ(h.Diffs.begin()->first, kT0);
  EXPECT_EQ(OnlyDelta(h), "+abc");
  EXPECT_EQ(h.LastEditTime(), kT0);
  auto text = h.GetPreviousByIndex(0);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "abc");
}

TEST(HystraUpdate, RecordsOnlyChanges) {
  Hystra h = NewHystra("one", kT0);
  h.Update("one", kT0 + 1);  // same text: nothing recorded
  EXPECT_EQ(h.NumEdits(), 1);
  h.Update("two", kT0 + 2);
  h.Update("one", kT0 + 3);  // back to an earlier text is a new edit
  EXPECT_EQ(h.NumEdits(), 3);
  EXPECT_EQ(h.GetCurrent(), "one");
}

// A time at or below the last key is replaced by the last key plus one. Here the second edit gets
// kT0 + 1 and the third, though 50 ns early, gets kT0 + 2; kT0 + 10 is already above that and is
// used as given. Without this, a stalled clock would overwrite an edit and a backward step would
// reorder the chain.
TEST(HystraUpdate, KeysStrictlyIncreaseWhenTheClockStallsOrStepsBack) {
  Hystra h;
  h.Update("a", kT0);
  h.Update("ab", kT0);        // clock stood still
  h.Update("abc", kT0 - 50);  // clock stepped back
  h.Update("abcd", kT0 + 10);
  EXPECT_THAT(h.GetSnapshots(), ElementsAre(kT0, kT0 + 1, kT0 + 2, kT0 + 10));
  std::vector<std::string> versions;
  h.ForEachVersion([&](int64_t, const std::string& text) { versions.push_back(text); });
  EXPECT_THAT(versions, ElementsAre("a", "ab", "abc", "abcd"));
}

TEST(HystraUpdate, KeepsTheChainWholeWhenNoKeyIsLeftAboveTheLast) {
  // Only a forged record can hold the largest key; the new edit is folded into that one.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  Hystra h;
  h.Diffs[5] = "+a";
  h.Diffs[kMax] = "=1\t+b";
  h.CurrentText = "ab";
  // Last key plus one would overflow here. The last delta is therefore rewritten to lead from the
  // version before it, "a", to the new text, which gives "=1" and "+bc" under the same key.
  h.Update("abc", kT0);
  EXPECT_THAT(h.GetSnapshots(), ElementsAre(5, kMax));
  EXPECT_EQ(h.Diffs.at(kMax), "=1\t+bc");
  EXPECT_EQ(h.CurrentText, "abc");
}

TEST(HystraUpdate, AnExpiredTimeLimitStillRecordsACorrectDelta) {
  std::mt19937 rng(3);
  std::string a, b;
  for (int i = 0; i < 20'000; ++i) {
    a.push_back(static_cast<char>('a' + rng() % 3));
    b.push_back(static_cast<char>('a' + rng() % 3));
    // The line feeds cut both texts into lines of 50 random letters, so they are large and have
    // little in common.
    if (i % 50 == 49) a += '\n', b += '\n';
  }
  Hystra h;
  // Setting the current text with no edits stored makes the one recorded delta run from this text
  // instead of from the empty one.
  h.CurrentText = a;
  h.Update(b, kT0, {.timeout_seconds = 1e-9});
  ASSERT_EQ(h.NumEdits(), 1);
  // A difference cut off by its time limit may be longer than needed, so its wording is not
  // compared; it only has to turn a into b.
  EXPECT_EQ(ApplyDelta(a, OnlyDelta(h)), b);
}

TEST(HystraUpdate, WallClockKeysAreRecent) {
  const int64_t before = WallClockNs();
  Hystra h = NewHystra("x");
  h.Update("y");
  const int64_t after = WallClockNs();
  ASSERT_EQ(h.NumEdits(), 2);
  EXPECT_GE(h.Diffs.begin()->first, before);
  EXPECT_LE(h.Diffs.begin()->first, after + 1);
  // Strictly greater holds even if both clock reads return the same value, since the second key is
  // then moved up by one.
  EXPECT_GT(h.LastEditTime(), h.Diffs.begin()->first);
}

// The delta written for one edit, byte for byte.
TEST(HystraWriteDelta, EncodesEachCharacterClass) {
  struct Case {
    const char* why;
    std::string old_text, new_text, delta;
  };
  // Operations are separated by tabs: "=n" keeps and "-n" deletes n code points, "+text" inserts
  // escaped text. In the first case "=1" keeps a, "-1" drops b, "+XY" inserts, and "=1" keeps c.
  // Some literals with invalid bytes are split in two because a hex escape takes in every hex
  // digit after it, so a following a or b would become part of the byte.
  const Case cases[] = {
      {"replacement in the middle", "abc", "aXYc", "=1\t-1\t+XY\t=1"},
      {"line feed escaped", "", "a\nb", "+a%0Ab"},
      {"tab escaped, so it never splits an operation", "", "\t", "+%09"},
      {"percent escaped", "", "%", "+%25"},
      {"double quote escaped", "", "\"", "+%22"},
      {"angle brackets escaped", "", "<>", "+%3C%3E"},
      {"brackets, braces, backslash, caret, backquote, bar, DEL", "", "[]{}\\^`|\x7f",
       "+%5B%5D%7B%7D%5C%5E%60%7C%7F"},
      {"space kept as itself", "", "a b", "+a b"},
      {"the kept punctuation", "", "-._~!'();/?:@&=+$,#*", "+-._~!'();/?:@&=+$,#*"},
      {"escape-looking text is escaped itself", "", "%21%2B", "+%2521%252B"},
      {"two-byte character: each byte escaped", "", "\xc3\xa9", "+%C3%A9"},
      {"four-byte character", "", "\xf0\x9f\x98\x80", "+%F0%9F%98%80"},
      {"deleting e-acute counts one code point", "\xc3\xa9", "", "-1"},
      {"keeping multi-byte characters counts code points", "\xc3\xa9\xc3\xa9x", "\xc3\xa9\xc3\xa9y",
       "=2\t-1\t+y"},
      {"an invalid byte counts one code point",
       "\xff"
       "ab",
       "\xff"
       "ac",
       "=2\t-1\t+c"},
      {"an inserted invalid byte is written as U+FFFD", "", "a\xffz", "+a%EF%BF%BDz"},
      {"a truncated sequence is one code point per byte",
       "\xe2\x82"
       "a",
       "", "-3"},
  };
  for (const Case& c : cases) {
    Hystra h;
    h.CurrentText = c.old_text;
    h.Update(c.new_text, kT0);
    ASSERT_EQ(h.NumEdits(), 1) << c.why;
    EXPECT_EQ(OnlyDelta(h), c.delta) << c.why;
    // The current text keeps the bytes it was given, even in the case where the delta stores
    // U+FFFD for an invalid byte.
    EXPECT_EQ(h.CurrentText, c.new_text) << c.why;
  }
}

TEST(HystraReadDelta, DecodesSegments) {
  // Keeps and deletes carry only counts, so their text is cut from the old text by a moving
  // position: a, then b, then c. The insert does not move that position.
  auto segments = ReadDelta("abc", "=1\t-1\t+XY\t=1");
  ASSERT_TRUE(segments.has_value());
  EXPECT_THAT(*segments,
              ElementsAre(Segment{Operation::kEqual, "a"}, Segment{Operation::kDelete, "b"},
                          Segment{Operation::kInsert, "XY"}, Segment{Operation::kEqual, "c"}));
  // Keeps plus deletes spell the old text, and keeps plus inserts spell the new one.
  const auto [old_text, new_text] = diffRebuildtexts(*segments);
  EXPECT_EQ(old_text, "abc");
  EXPECT_EQ(new_text, "aXYc");
}

// Deltas as they may be found in a damaged or hand-edited page file.
TEST(HystraReadDelta, AcceptsAndRefuses) {
  struct Case {
    const char* why;
    std::string old_text, delta;
    std::optional<std::string> new_text;  // nullopt: does not decode
  };
  // The keep and delete counts must cover the old text exactly, and each must be valid by itself.
  // "=-1" with "=3" adds up to the two characters of "ab" and is still refused. Only the first
  // character of a piece is its operator, which is why "+a+b" inserts "a+b".
  const Case cases[] = {
      {"plus in an insert stands for itself", "", "+a+b", "a+b"},
      {"lower-case escapes decode", "", "+%c3%a9", "\xc3\xa9"},
      {"empty pieces are skipped", "ab", "\t=1\t\t+x\t=1\t", "axb"},
      {"the empty delta fits the empty text", "", "", ""},
      {"a sign before a count is accepted", "ab", "=+2", "ab"},
      {"leading zeros are accepted", "ab", "=002", "ab"},
      {"counts are code points", "\xc3\xa9z", "=1\t-1", "\xc3\xa9"},
      {"zero counts are fine", "a", "=0\t=1\t-0", "a"},
      {"count does not parse", "ab", "=x", std::nullopt},
      {"empty count", "ab", "=\t=2", std::nullopt},
      {"negative count", "ab", "=-1\t=3", std::nullopt},
      {"count overflows 64 bits", "ab", "=99999999999999999999", std::nullopt},
      {"unknown operator", "ab", "=2\t*x", std::nullopt},
      {"bad escape: not hexadecimal", "", "+%zz", std::nullopt},
      {"bad escape: cut short", "", "+a%4", std::nullopt},
      {"bad escape: lone percent", "", "+%", std::nullopt},
      {"inserted bytes are not UTF-8", "", "+%FF", std::nullopt},
      {"inserted half of a character", "", "+%C3", std::nullopt},
      {"short cover", "abc", "=2", std::nullopt},
      {"long cover", "abc", "=2\t-2", std::nullopt},
      {"a count past the end, then more", "abc", "=9\t-0", std::nullopt},
      {"a huge count does not wrap around", "abc", "=9223372036854775807\t=4", std::nullopt},
      {"covering the empty text", "", "=1", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ApplyDelta(c.old_text, c.delta), c.new_text) << c.why;
    const auto segments = ReadDelta(c.old_text, c.delta);
    // Stops the test on a mismatch, so that the expected text below is dereferenced only when it
    // exists.
    ASSERT_EQ(segments.has_value(), c.new_text.has_value()) << c.why;
    if (segments) {
      EXPECT_EQ(diffRebuildtexts(*segments), std::make_pair(c.old_text, *c.new_text)) << c.why;
    }
  }
}

TEST(HystraChangeSums, CountsDeletionsInCodePointsAndInsertionsInStoredBytes) {
  struct Case {
    const char* why;
    std::string old_text, new_text;
    int64_t sum;
  };
  // Insertions count their escaped length and deletions count code points, so the two do not
  // cancel out: adding e-acute gives 6, as "%C3%A9", and removing it gives -1.
  const Case cases[] = {
      {"three plain characters", "", "a b", 3},
      {"a line feed is stored as three bytes", "x", "x\n", 3},
      {"e-acute is stored as six bytes", "", "\xc3\xa9", 6},
      {"four deleted characters", "abcdef", "af", -4},
      {"two characters replaced by one", "xaby", "xcy", 1 - 2},
      {"deleting a multi-byte character counts one", "a\xc3\xa9", "a", -1},
  };
  for (const Case& c : cases) {
    Hystra h;
    h.CurrentText = c.old_text;
    h.Update(c.new_text, kT0);
    EXPECT_THAT(h.GetChangeSums(), ElementsAre(c.sum)) << c.why << ": " << OnlyDelta(h);
  }
}

TEST(HystraChangeSums, UnreadablePiecesCountZero) {
  Hystra h;
  // The sums are lenient where decoding is strict. In "--3" the count is read as -3 and then
  // subtracted, which adds 3; the unreadable pieces are passed over without spoiling the rest.
  h.Diffs[1] = "-x\t=abc\t?7\t\t-2\t+ab\t--3";  // -0 +0 +0 -2 +2 +3
  h.Diffs[2] = "";
  // An empty delta still gets its own entry, so the sums stay in step with the keys.
  EXPECT_THAT(h.GetChangeSums(), ElementsAre(3, 0));
}

TEST(HystraMajorSnapshots, PicksEditsAfterAPause) {
  struct Case {
    const char* why;
    std::vector<int64_t> seconds;
    std::vector<int64_t> major_seconds;
  };
  // An edit is picked when it comes more than 60 s after the one before it, and the last edit is
  // picked whatever its gap. In the last case 70 follows 10 by exactly 60 s and is left out, while
  // 80 is in as the last edit.
  const Case cases[] = {
      {"one edit is major", {0}, {0}},
      {"the first of two is never major", {0, 5}, {5}},
      {"pauses of more than 60 s", {0, 10, 100, 110, 300}, {100, 300}},
      {"a gap of exactly 60 s does not count", {0, 10, 70, 80}, {80}},
  };
  for (const Case& c : cases) {
    Hystra h;
    // Written straight into Diffs to fix the keys. The choice depends on the times alone, so the
    // deltas need not form a readable chain.
    for (int64_t s : c.seconds) h.Diffs[kT0 + s * kSecond] = "+x";
    std::vector<int64_t> want;
    for (int64_t s : c.major_seconds) want.push_back(kT0 + s * kSecond);
    EXPECT_EQ(h.GetMajorSnapshots(60), want) << c.why;
    EXPECT_EQ(h.GetMajorSnapshotsAndChangeSums(60).snapshots, want) << c.why;
  }
  // A gap of 60 s and 1 ns counts.
  Hystra h;
  for (int64_t t : {kT0, kT0 + 10 * kSecond, kT0 + 70 * kSecond + 1, kT0 + 80 * kSecond}) {
    h.Diffs[t] = "+x";
  }
  // The edit at 80 s follows the one before it by just under 10 s and is listed because it is the
  // last.
  EXPECT_THAT(h.GetMajorSnapshots(60), ElementsAre(kT0 + 70 * kSecond + 1, kT0 + 80 * kSecond));
}

TEST(HystraMajorSnapshotsAndChangeSums, EachSumLandsOnTheNextMajorEdit) {
  Hystra h;
  const int64_t seconds[] = {0, 10, 100, 110, 300};
  const char* deltas[] = {"+a", "=1\t+bb", "=3\t+ccc", "-1\t=5", "=3\t-3\t+dddd"};
  for (int i = 0; i < 5; ++i) h.Diffs[kT0 + seconds[i] * kSecond] = deltas[i];
  EXPECT_THAT(h.GetChangeSums(), ElementsAre(1, 2, 3, -1, 1));
  const auto both = h.GetMajorSnapshotsAndChangeSums(60);
  EXPECT_THAT(both.snapshots, ElementsAre(kT0 + 100 * kSecond, kT0 + 300 * kSecond));
  // Edits that are not major pass their sums on to the next major one. Those at 0, 10 and 100 s
  // add up to 6 at 100 s; those at 110 and 300 s add up to 0 at 300 s, so no change is lost from
  // the total.
  EXPECT_THAT(both.sums, ElementsAre(1 + 2 + 3, -1 + 1));
}

// The test framework builds a new fixture object for each test, so every test starts with an
// untouched record.
class HystraPrevious : public ::testing::Test {
 protected:
  // Three edits ten seconds apart.
  Hystra h_ = Record({{kT0, "one"}, {kT0 + 10 * kSecond, "one two"}, {kT0 + 20 * kSecond, "two"}});
};

TEST_F(HystraPrevious, ByTimestamp) {
  struct Case {
    const char* why;
    int64_t time;
    std::string text;
  };
  // A time picks the latest edit at or before it, so 15 s gives the edit made at 10 s. Times
  // before the first edit fall back to the first edit instead of failing.
  const Case cases[] = {
      {"zero is before the first edit", 0, "one"},
      {"before the first edit", kT0 - 1, "one"},
      {"exactly at an edit", kT0 + 10 * kSecond, "one two"},
      {"between two edits: the earlier", kT0 + 15 * kSecond, "one two"},
      {"after the last edit", kT0 + 999 * kSecond, "two"},
  };
  for (const Case& c : cases) {
    auto text = h_.GetPreviousByTimestamp(c.time);
    ASSERT_TRUE(text.ok()) << c.why << ": " << text.error().message;
    EXPECT_EQ(*text, c.text) << c.why;
  }
  auto bad = h_.GetPreviousByTimestamp(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "Timestamps most be positive integer");
}

TEST_F(HystraPrevious, ByIndex) {
  struct Case {
    int64_t index;
    std::string text;
  };
  // Indexes count from the oldest edit, and those past the end give the newest version. A negative
  // index is an error once there are edits, unlike in an empty record.
  const Case cases[] = {{0, "one"}, {1, "one two"}, {2, "two"}, {3, "two"}, {1000, "two"}};
  for (const Case& c : cases) {
    auto text = h_.GetPreviousByIndex(c.index);
    ASSERT_TRUE(text.ok()) << c.index;
    EXPECT_EQ(*text, c.text) << c.index;
  }
  auto bad = h_.GetPreviousByIndex(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "Index most be positive integer");
}

// The target must equal a key exactly. kT0 + 1 lies between two edits and fails here, although the
// lookup by timestamp would settle on the earlier edit.
TEST_F(HystraPrevious, RebuildNeedsTheTargetAmongTheKeys) {
  auto missing = h_.rebuildTextsToDiffN(kT0 + 1, h_.GetSnapshots());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "Could not rebuild from Diffs");
  auto found = h_.rebuildTextsToDiffN(kT0 + 10 * kSecond, h_.GetSnapshots());
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, "one two");
}

// A damaged delta yields the empty text for its step; the walk goes on from there.
TEST(HystraRebuild, DamagedDeltaGivesTheEmptyTextAndTheWalkGoesOn) {
  struct Case {
    const char* why;
    std::string damaged;
  };
  const Case cases[] = {
      {"bad count", "=x\t+b"},
      {"bad escape", "=1\t+%G1"},
      {"unknown operator", "=1\t!b"},
      {"short cover", "+b"},
  };
  for (const Case& c : cases) {
    Hystra h;
    h.Diffs[1] = "+a";
    h.Diffs[2] = c.damaged;
    h.Diffs[3] = "+c";  // applies to the empty text left by the damaged step
    h.Diffs[4] = "=1\t+d";
    // Differs on purpose from the "cd" that the deltas lead to, which shows that even the last
    // version is rebuilt from the deltas and not copied from the current text.
    h.CurrentText = "abcd";
    std::vector<std::string> versions;
    h.ForEachVersion([&](int64_t, const std::string& text) { versions.push_back(text); });
    // Step 2 fails and leaves the empty text, "+c" then fits it exactly, and "=1" with "+d" gives
    // "cd". Had the walk kept "a" after the failure, "+c" would not cover it and step 3 would fail
    // too.
    EXPECT_THAT(versions, ElementsAre("a", "", "c", "cd")) << c.why;
    for (int64_t i = 0; i < 4; ++i) {
      auto text = h.GetPreviousByIndex(i);
      ASSERT_TRUE(text.ok()) << c.why;
      EXPECT_EQ(*text, versions[static_cast<size_t>(i)]) << c.why << " index " << i;
    }
    EXPECT_EQ(h.Diffs.at(2), c.damaged) << "reading never changes stored data";
  }
}

TEST(HystraSorting, MergeSortOrdersKeys) {
  EXPECT_THAT(mergeSortInt64({}), IsEmpty());
  EXPECT_THAT(mergeSortInt64({5, -3, 9, 0, 2, 7, -8}), ElementsAre(-8, -3, 0, 2, 5, 7, 9));
  // Both inputs must already be sorted; their lengths may differ.
  EXPECT_THAT(mergeInt64({1, 4, 6}, {2, 3, 7, 8}), ElementsAre(1, 2, 3, 4, 6, 7, 8));
}

// Random edits of texts with multi-byte characters (and a few invalid bytes): every version
// rebuilds to what was set, and each delta covers its old text exactly.
TEST(HystraProperty, EveryVersionRebuilds) {
  // The fixed seed makes a failure repeatable with the same standard library. Another library may
  // draw different edits, because the standard does not fix the algorithm of
  // uniform_int_distribution.
  std::mt19937 rng(20240601);
  const std::vector<std::string> atoms = {
      "a",   "b",   " ", "\n", "%", "+", "\t", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
      "xyz", "\n\n"};
  // A byte that can't occur in UTF-8, two sequences cut short, and an encoded surrogate. None of
  // the atoms starts with a continuation byte, so no neighbour can complete a cut sequence.
  const std::vector<std::string> invalid = {"\xff", "\xc3", "\xe2\x82", "\xed\xa0\x80"};
  // Returns 0 to n - 1. n must not be zero, since n - 1 would wrap around; hence the + 1 where
  // pieces may be empty.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 60; ++round) {
    const bool with_invalid = round % 10 == 9;
    Hystra h;
    std::vector<std::string> set;
    std::vector<std::string> pieces;  // the text as a list of atoms
    std::string text;
    for (int edit = 0; edit < 25; ++edit) {
      // Replace a random stretch of atoms by a few random atoms.
      const size_t from = pick(pieces.size() + 1);
      // Removes at most seven atoms and is clamped to the end of the list. When from equals to,
      // the edit is a pure insertion, or nothing at all if no atoms are drawn below.
      const size_t to = std::min(from + pick(8), pieces.size());
      std::vector<std::string> insert;
      for (size_t k = pick(6); k > 0; --k) {
        insert.push_back(with_invalid && pick(4) == 0 ? invalid[pick(invalid.size())]
                                                      : atoms[pick(atoms.size())]);
      }
      pieces.erase(pieces.begin() + static_cast<ptrdiff_t>(from),
                   pieces.begin() + static_cast<ptrdiff_t>(to));
      pieces.insert(pieces.begin() + static_cast<ptrdiff_t>(from), insert.begin(), insert.end());
      if (round % 3 == 0 && edit % 5 == 4) {
        pieces.insert(pieces.begin(), std::string(120, 'q') + "\n");  // long texts: line mode
      }
      text.clear();
      for (const std::string& p : pieces) text += p;
      const size_t before = h.Diffs.size();
      h.Update(text, kT0 + edit);
      // An edit may leave the text as it was, and then nothing is recorded. The growth of Diffs
      // tells which texts became versions; kT0 + edit rises with every edit, so no key needs
      // moving.
      if (h.Diffs.size() > before) set.push_back(text);
    }
    ASSERT_EQ(h.CurrentText, text);
    // Rebuilt texts hold U+FFFD where the set text held an invalid byte.
    std::vector<std::string> want;
    for (const std::string& s : set) want.push_back(EncodeUtf8(DecodeUtf8(s)));
    std::vector<std::string> got;
    std::string previous;
    h.ForEachVersion([&](int64_t key, const std::string& version) {
      got.push_back(version);
      // Checked at every step because a delta that does not fit would not stop the walk; it would
      // just yield the empty text. The first delta is read against the empty text.
      EXPECT_TRUE(ReadDelta(previous, h.Diffs.at(key)).has_value()) << "round " << round;
      EXPECT_FALSE(h.Diffs.at(key).empty()) << "round " << round;
      previous = version;
    });
    ASSERT_EQ(got, want) << "round " << round;
    // Rounds with invalid bytes are left out, since the current text keeps those bytes while the
    // rebuilt text has U+FFFD in their place.
    if (!with_invalid && !got.empty()) {
      EXPECT_EQ(got.back(), h.CurrentText);
    }
    for (size_t i = 0; i < want.size(); ++i) {
      // Looks up each version separately, so the lookup by index must agree with the single walk
      // above.
      auto rebuilt = h.GetPreviousByIndex(static_cast<int64_t>(i));
      ASSERT_TRUE(rebuilt.ok());
      EXPECT_EQ(*rebuilt, want[i]) << "round " << round << " version " << i;
    }
  }
}

}  // namespace
}  // namespace velto::hystra

// The diff engine beneath the versioned text: a character-level difference of two texts over
// Unicode code points, computed the diff-match-patch way (common prefix and suffix, a line-level
// first pass for long texts, middle-snake bisection, half-match while a time limit is set, merge
// cleanup). With the time limit off the result is exactly the one of Google's reference
// diff-match-patch; with a limit, work that runs past it is cut short and a coarser but still
// correct difference is returned.
//
// Every function here is pure and safe to call from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace velto::hystra {

enum class Operation { kDelete = -1, kEqual = 0, kInsert = 1 };

// One segment of a difference: keep, drop or insert `text` (code points).
struct Diff {
  Operation op;
  std::u32string text;

  friend bool operator==(const Diff&, const Diff&) = default;
};

struct DiffOptions {
  // Seconds after which the computation settles for a coarser result; 0 or less means no limit.
  double timeout_seconds = 1.0;
  // Run a line-level pass first when both texts are longer than 100 code points.
  bool check_lines = true;
};

// Returns the segments that turn `text1` into `text2`: equal and deleted segments concatenate to
// text1, equal and inserted ones to text2. Adjacent segments of one kind are merged and in each
// changed stretch the deletion comes before the insertion. Equal texts give one equality (none
// when both are empty). Never fails.
std::vector<Diff> DiffMain(std::u32string_view text1, std::u32string_view text2,
                           const DiffOptions& options = {});

// A difference of whole lines: each segment holds whole lines of its text (the last line of a
// text may lack its line feed), as the line-level pass of DiffMain finds them, with no cleanup
// beyond merging (so an unchanged line between two changed ones stays an equality). Never fails.
std::vector<Diff> DiffLines(std::u32string_view text1, std::u32string_view text2,
                            const DiffOptions& options = {});

// A difference in counted form: equal and deleted segments carry only their length (code
// points); inserted segments carry their text as well.
struct CountedDiff {
  Operation op;
  size_t length;
  std::u32string text;  // inserted text; empty for equalities and deletions

  friend bool operator==(const CountedDiff&, const CountedDiff&) = default;
};

// DiffMain(DecodeUtf8(text1), DecodeUtf8(text2), options) in counted form, but without decoding
// or copying the stretches that both texts share at their start and end: the cost of a small
// edit to a long text is a few passes over its bytes. Never fails.
std::vector<CountedDiff> DiffUtf8(std::string_view text1, std::string_view text2,
                                  const DiffOptions& options = {});

// UTF-8 to code points: a byte that does not start a valid, shortest-form sequence of a scalar
// value counts as one code point and becomes U+FFFD.
std::u32string DecodeUtf8(std::string_view bytes);
// Code points to UTF-8 (values that are not scalar values are written as U+FFFD).
std::string EncodeUtf8(std::u32string_view text);
// Moves `pos` forward over up to `n` code points of `bytes`; returns how many it passed over
// (fewer than n only at the end of `bytes`).
uint64_t SkipCodePoints(std::string_view bytes, size_t& pos, uint64_t n);
// The byte length of the code point starting at bytes[pos] (pos < size): 1 for an invalid byte.
inline size_t CodePointLength(std::string_view bytes, size_t pos) {
  const size_t n = Utf8SequenceLength(bytes, pos);
  return n == 0 ? 1 : n;
}

// The steps of DiffMain, which the patches, the merge and the word diff build on too. Lengths
// are in code points.
size_t DiffCommonPrefix(std::u32string_view a, std::u32string_view b);
size_t DiffCommonSuffix(std::u32string_view a, std::u32string_view b);
// The length of the longest suffix of `a` that is a prefix of `b`.
size_t DiffCommonOverlap(std::u32string_view a, std::u32string_view b);
// Merges adjacent segments of one kind, factors common prefixes and suffixes out of changed
// stretches and slides single edits sideways to reduce the number of segments.
void DiffCleanupMerge(std::vector<Diff>& diffs);
// Folds short equalities into the changes around them, then aligns edges to word and line
// boundaries, then splits overlapping deletion/insertion pairs.
void DiffCleanupSemantic(std::vector<Diff>& diffs);
void DiffCleanupSemanticLossless(std::vector<Diff>& diffs);
// Folds equalities shorter than `edit_cost` code points that are surrounded by edits on both
// sides (or by three of the four edit kinds around them, when shorter than half of it) into
// those edits: fewer, larger segments, cheaper to apply as patches.
void DiffCleanupEfficiency(std::vector<Diff>& diffs, size_t edit_cost = 4);

// The text before (equalities and deletions) and after (equalities and insertions) `diffs`.
std::u32string DiffText1(const std::vector<Diff>& diffs);
std::u32string DiffText2(const std::vector<Diff>& diffs);
// The position in the text after `diffs` that corresponds to position `loc` of the text before
// them; a position inside a deletion maps to where the deletion was. E.g. for "The cat" ->
// "The big cat", 1 -> 1 and 5 -> 9.
size_t DiffXIndex(const std::vector<Diff>& diffs, size_t loc);
// The number of code points inserted, deleted or substituted (a deletion beside an insertion
// counts as the larger of the two).
size_t DiffLevenshtein(const std::vector<Diff>& diffs);

}  // namespace velto::hystra

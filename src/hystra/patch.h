// Fuzzy matching and patches on top of the diff engine (diff.h), the diff-match-patch way.
//
// A patch list records the changes from one text to another with a little unchanged text
// around each change (its context). It can be applied to a text that has changed meanwhile:
// each patch is looked for near the place where it is expected, allowing for differences (the
// Bitap algorithm scores a candidate by its errors and its distance from that place); a patch
// found inexactly is fitted in through a difference of what it expected and what it found. A
// patch that is not found is left out and reported as such.
//
// With the same settings the results are exactly those of Google's reference diff-match-patch
// (checked by patch_test.cc against its Python form), with one correction: where the Python
// form's loop in patch_splitMax misses patches after one it split, every patch too long for the
// matcher is split here.
//
// Texts are code points; positions and lengths count code points. Every function is pure and
// safe to call from several threads at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hystra/diff.h"

namespace velto::hystra {

// The settings, with the reference's defaults.
struct PatchOptions {
  // Time limit of each difference the patches compute (DiffOptions::timeout_seconds).
  double timeout_seconds = 1.0;
  // Equalities shorter than this, between edits, are folded into them (DiffCleanupEfficiency).
  size_t edit_cost = 4;
  // A match whose score is above this is no match (0.0 = perfect only, 1.0 = anything).
  double match_threshold = 0.5;
  // A match this many code points away from the expected place adds 1.0 to its score
  // (0 = only the expected place).
  size_t match_distance = 1000;
  // How close the text of a long deletion (beyond match_max_bits) must be to what was deleted
  // for the deletion to go ahead (0.0 = exactly, 1.0 = anything).
  double delete_threshold = 0.5;
  // Context added on each side of a change.
  size_t margin = 4;
  // The longest pattern the matcher takes; longer patches are split. From 2 * margin + 1 to 64.
  size_t match_max_bits = 32;
};

// One patch: the segments (context equalities around the changes) and where they apply. start1
// and length1 locate the text before the patch, start2 and length2 the text after it, both in
// the text as it stands once the patches before this one are applied.
struct Patch {
  std::vector<Diff> diffs;
  size_t start1 = 0;
  size_t start2 = 0;
  size_t length1 = 0;
  size_t length2 = 0;

  friend bool operator==(const Patch&, const Patch&) = default;
};

// The place in `text` of the best match of `pattern` near `loc`: `loc` itself when the pattern
// is there, else the best fuzzy match scoring no worse than options.match_threshold, or nullopt.
// Only the first 64 code points of a longer pattern are looked for.
std::optional<size_t> MatchMain(std::u32string_view text, std::u32string_view pattern, size_t loc,
                                const PatchOptions& options = {});

// The patches that turn `text1` into `text2` (a difference with semantic and efficiency
// cleanup), or those of the difference `diffs` whose text before is `text1`. Empty when the
// texts are equal.
std::vector<Patch> PatchMake(std::u32string_view text1, std::u32string_view text2,
                             const PatchOptions& options = {});
std::vector<Patch> PatchMake(std::u32string_view text1, const std::vector<Diff>& diffs,
                             const PatchOptions& options = {});
// As above, given also `text2`, the text after `diffs` (which the other form builds).
std::vector<Patch> PatchMake(std::u32string_view text1, std::u32string_view text2,
                             const std::vector<Diff>& diffs, const PatchOptions& options = {});

// Splits every patch whose text before is longer than options.match_max_bits into pieces the
// matcher can take (a long deletion stays whole: its ends are matched).
void PatchSplitMax(std::vector<Patch>& patches, const PatchOptions& options = {});

struct PatchResult {
  std::u32string text;        // the text with the patches applied
  std::vector<bool> applied;  // one per patch after splitting: whether it was found and applied
};

// Applies `patches` in order to `text`, each at its best match near its expected place (start2,
// shifted by how far the patch before it was found from its own). Never fails: patches that are
// not found are reported in `applied`. Empty patches leave the text as it is.
PatchResult PatchApply(std::vector<Patch> patches, std::u32string_view text,
                       const PatchOptions& options = {});

// The patches in the reference's text form (a GNU diff-like header per patch, then one line per
// segment with its text %-escaped), for tests and logs.
std::string PatchToText(const std::vector<Patch>& patches);

}  // namespace velto::hystra

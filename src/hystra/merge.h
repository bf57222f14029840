// Merging two edits of one text: the changes that one editor made to a version (`base` to
// `ours`) are carried over to the text that another edit made of it meanwhile (`theirs`), with
// the patches of patch.h and their fuzzy matching.
//
// What comes out:
//  - Changes that touch no change of the other side are all kept, exactly: the result is
//    `theirs` with each of our changes made where it belongs.
//  - Where both sides changed the same stretch (their changes share a character or touch, or
//    both inserted at one place), or where a patch cannot be placed, nothing either side typed
//    is dropped: the lines of that stretch are kept in both forms, one after the other, between
//    three marker lines (a conflict):
//
//        <<<<<<< conflict: the text saved first
//        (the lines as `theirs` has them)
//        ======= conflict: the text saved next
//        (the lines as `ours` has them)
//        >>>>>>> conflict ends (keep what you want, remove these lines)
//
// The patches are expected where their context lands in the other side's text (found through
// a difference of `base` and `theirs`), so a long insertion before them does not put them out
// of the matcher's reach. The matcher weighs errors against distance and may still place a
// patch at a look-alike place nearby (in repetitive text, when the other side changed its
// context): its result is checked against where each change belongs, and where the two differ
// each change is made where it belongs. So the result never depends on the matcher's guesses.
//
// Texts are UTF-8 (bytes that are not valid UTF-8 become U+FFFD); the work is done on code
// points, so characters outside ASCII merge like any other. Pure; safe to call from several
// threads at once.
#pragma once

#include <string>
#include <string_view>

#include "hystra/patch.h"

namespace velto::hystra {

// The marker lines of a conflict, without their line feeds.
inline constexpr std::string_view kConflictStart = "<<<<<<< conflict: the text saved first";
inline constexpr std::string_view kConflictMiddle = "======= conflict: the text saved next";
inline constexpr std::string_view kConflictEnd =
    ">>>>>>> conflict ends (keep what you want, remove these lines)";

struct MergeResult {
  std::string text;
  bool conflict = false;       // the text holds at least one conflict
  bool matcher_agreed = true;  // the patches, as the matcher placed them, gave `text`
};

// The changes from `base` to `ours` carried over to `theirs` (see the top of this file).
MergeResult Merge(std::string_view base, std::string_view ours, std::string_view theirs,
                  const PatchOptions& options = {});

}  // namespace velto::hystra

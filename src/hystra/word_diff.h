// Word-level differences of two texts, for showing what an edit changed: the diff engine of
// diff.h run over words instead of code points, the way its line mode runs over lines.
//
// Pure functions; safe to call from several threads at once.
#pragma once

#include <string_view>
#include <vector>

#include "hystra/diff.h"
#include "hystra/hystra.h"

namespace velto::hystra {

// Returns the segments that turn `text1` into `text2` (UTF-8), cut only between words: every
// changed stretch starts and ends on a word edge. A word is a run of letters, numbers,
// combining marks and "_"; a run of blanks other than line ends, a line end ("\n", "\r\n" or
// "\r") and any other code point are words of their own. Short unchanged words between changes
// are folded into the changes (DiffCleanupSemantic over the words), so "<del>a b</del><ins>c
// d</ins>" rather than four single-word changes. Equal and deleted segments concatenate to
// text1, equal and inserted ones to text2, except that in the stretch that is compared a byte
// that is not valid UTF-8 comes out as U+FFFD; segments of one kind never stand side by side
// and none is empty. What both texts share at their start and their end, up to the last line
// feed or ASCII punctuation mark in it, is passed on as one equal segment each without being
// decoded or compared, so a small change to a long text costs a few passes over its bytes.
// The computation settles for a coarser result after options.timeout_seconds (check_lines is
// not used). Never fails.
std::vector<Segment> DiffWords(std::string_view text1, std::string_view text2,
                               const DiffOptions& options = {});

// The words of `text` as DiffWords cuts it, in order (they concatenate to the text).
std::vector<std::u32string_view> SplitWords(std::u32string_view text);

}  // namespace velto::hystra

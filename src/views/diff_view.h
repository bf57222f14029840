// The diff view (/<page>/diff?version=K[&against=J]): what one version of a page changed
// against an earlier one, word by word, as HTML made here.
//
// Versions are named by the keys of their edits (the Unix nanoseconds of the history links);
// version 0 stands for the page before its first edit, the empty text.
//
// Pure functions; safe to call from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hystra/hystra.h"

namespace velto::views {

// Lines of unchanged text kept beside a change; longer unchanged stretches are folded.
inline constexpr std::size_t kDiffContextLines = 3;
// A fold hides at least this many lines (fewer are shown as they are).
inline constexpr std::size_t kDiffMinFoldLines = 2;

// The two texts a diff compares: `againstText` (the version `against`) before, `text` (the
// version `version`) after.
struct DiffTexts {
  int64_t version = 0;
  int64_t against = 0;
  std::string text;
  std::string againstText;
};

// Why no diff can be made: the reply's status (400 for a missing or malformed version, 404 for
// a version the page does not have) and what the view says.
struct DiffRefusal {
  int status = 400;
  std::string message;
};

// Picks the texts to compare from a page's history. `version` is the query's `version` value
// and `against` its `against` value (nullopt when absent); both are decimal edit keys, and
// `against` may be 0. Without `against` the version is compared with the one before it (0
// for the first). One pass over the deltas. Refusals:
//   400 "Which version? Open the diff from the page's history."   (no version)
//   400 "\"<value>\" is not a version of this page."               (no number, or negative)
//   404 "This page has no version <value>."                         (not an edit key; 0)
//   404 "This page has no version <value> to compare with."         (against: not 0 or a key)
std::variant<DiffTexts, DiffRefusal> SelectDiffTexts(const hystra::Hystra& history,
                                                     const std::optional<std::string>& version,
                                                     const std::optional<std::string>& against);

// What DiffHtml made: the HTML, and whether any word changed.
struct DiffHtmlResult {
  std::string html;
  bool changed = false;
};

// Renders `diffs` (equal, deleted and inserted segments, as hystra::DiffWords gives them) as
// one element:
//   <div class="diff">...</div>, shown with its white space kept (the style sheet's pre-wrap),
// in which unchanged text stands as it is, deleted text as <del>...</del> and inserted text as
// <ins>...</ins>; inside those a line feed is preceded by <span class="eol"
// aria-hidden="true">↵</span> so that a changed line end shows. An unchanged stretch keeps
// kDiffContextLines lines beside each change (the rest of a changed line counts as part of
// it) and the lines between, when there are at least kDiffMinFoldLines of them, become
// <span class="fold">N unchanged lines</span> (N > 1; the fold takes their line feeds). Every
// byte of text is HTML-escaped (& < > " '), NUL becomes U+FFFD; nothing else is added.
DiffHtmlResult DiffHtml(const std::vector<hystra::Segment>& diffs);

}  // namespace velto::views

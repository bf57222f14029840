// How /update treats the key of the version an editor's text started from (`base`).
//
//   no base                        the text as sent (the last save wins)      "Saved"
//   base = the current version     the text as sent                          "Saved"
//   base = an older version        its changes merged into the current text  "Merged", or
//                                  (hystra/merge.h)                          "Merged with a
//                                  conflict"
//   base names no version          refused, nothing changes                  kPageChanged
//
// A page without edits (no file, or a file with an empty history) is at version 0. Version 0
// is also the empty text every page starts from, so a base of 0 on a page that has been
// written meanwhile merges into it like any older version. A page erased since (also by
// self-destruction) has no version of the editor's base: its text is not brought back.
//
// Pure functions of their arguments; safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "hystra/hystra.h"

namespace velto::api {

// The refusal of a base that names no version of the page.
inline constexpr const char* kPageChanged = "Page changed meanwhile: reload";

struct UpdatePlan {
  std::string text;        // the text to record after a merge; empty when it is the new text
  std::string message;     // "Saved", "Merged" or "Merged with a conflict"
  bool send_text = false;  // a merge: `text` is recorded, and the reply carries it

  // The text to record: the merge's, or else `new_text` as sent (not copied: a big text is
  // held no more often than needed).
  std::string_view TextToRecord(std::string_view new_text) const {
    return send_text ? std::string_view(text) : new_text;
  }
};

// The plan for an /update of the page whose history is `history`, or an Error whose message is
// kPageChanged.
Result<UpdatePlan> PlanUpdate(const hystra::Hystra& history, std::optional<int64_t> base,
                              std::string_view new_text);

// The key of the page's current version as the replies write it: decimal digits ("0" without
// edits). A string, since JavaScript numbers cannot hold every key.
std::string VersionKey(const hystra::Hystra& history);

// `text` without the trailing line feeds, tabs and spaces that Update of a page removes.
std::string_view TrimTrailingBlanks(std::string_view text);

}  // namespace velto::api

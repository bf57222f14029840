// Editing a page text from its list view: toggling one item and clearing the done ones.
//
// Item lines and item numbers are those of the list view, render::ListItems: every page line of
// at least two bytes is an item; open items (no "~~" in the line) come first, then the done
// ones, each group in text order, numbered from 1. All functions are pure and safe to call from
// several threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "render/listify.h"

namespace velto::api {

// ParseItemNumber parses an optionally signed decimal integer (64-bit). Returns the number, or
// an Error whose message names the text, e.g. `parsing "None": invalid syntax` or
// `parsing "99999999999999999999": value out of range`.
Result<std::int64_t> ParseItemNumber(std::string_view text);

// ToggleListItem returns `text` with item number `n` (counting from 1) toggled on the page line
// it came from, and nothing else changed: an open item is struck ("~~" + its text trimmed of
// white space + "~~" in place of its text); a done item of the form "- ~~text~~" gets back the
// text between the marks; any other done item loses every "~~" of its page line. Returns `text`
// unchanged when there is no item n.
std::string ToggleListItem(std::string_view text, std::int64_t n);

// ClearDoneItems returns `text` without the lines in which "~~" occurs exactly twice (counted
// left to right without overlap); all other lines stay in their order.
std::string ClearDoneItems(std::string_view text);

}  // namespace velto::api

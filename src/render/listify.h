// The check-list form of a page: every line of the page text that is at least two bytes long
// is one bullet item; items struck through with "~~" are done and shown after the open ones.
//
// ListItems is the one rule of which lines are items, whether each is done and in which order
// they are numbered; the list view (reorderList, renderList) and the list edits (api/list_edit.h)
// both use it, so the number that the list view shows on an item is the number that toggles it.
//
// All functions never fail and are thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velto::render {

// One item of the list of a text.
struct ListItem {
  std::string line;       // the item line: "- " + page line, or the page line if it began "-"
  std::size_t page_line;  // index of the page line it came from (lines split at line feeds)
  bool done;              // the item line holds "~~"
};

// The items of `text` in display order: open items first, then done ones, each group in text
// order; item number n (from 1) is element n-1. Splits at line feeds (a carriage return stays
// in its line); lines shorter than two bytes are no items. Needs no rendering.
std::vector<ListItem> ListItems(std::string_view text);

// The list of a text in display order.
struct ReorderedList {
  // "<ul>", then for item number n (n >= 1) at index n the HTML that its line rendered to, then
  // "</ul>"; empty when the text has no items. The list source (the item lines, each ended by a
  // line feed) is rendered once with MarkdownToHtml, and its result is cut into whole nodes of
  // its parse, never inside one: the items of its top-level bullet lists and its other
  // top-level nodes. Each node belongs to the item on whose line its Markdown block begins; an
  // item with several nodes has them joined by line feeds, an item whose line only continues
  // the one before (such as "-x") has the empty text.
  std::vector<std::string> html_lines;
  // The item lines of ListItems(text), in the same order.
  std::vector<std::string> item_lines;
};

// Builds the list source of `text`, renders it and returns its HTML per item and its item
// lines, both in display order.
ReorderedList reorderList(std::string_view text);

// The HTML lines of reorderList(text) with each item's text wrapped in clickable spans
// <span id="N" class="deletable">, N being the line's index from 0 (the item number). The span
// is closed before every link and reopened after it, and moved inside the strike-through of a
// fully struck item.
std::vector<std::string> renderList(std::string_view text);

}  // namespace velto::render

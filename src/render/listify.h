// The check-list form of a page: every line of the page text that is at least two bytes long
// is one bullet item; items struck through with "~~" are done and shown after the open ones.
//
// Both functions never fail and are thread-safe (they only call MarkdownToHtml).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velto::render {

// The list of a text in display order: open lines first, then done lines, each group in text
// order.
struct ReorderedList {
  // The lines (2 bytes or longer) of MarkdownToHtml of the list source, without line feeds.
  // Lines containing "<del>" or "</ul>" are done, so "<ul>" stays first and "</ul>" last.
  std::vector<std::string> html_lines;
  // The lines of the list source: each page line of 2 or more bytes, prefixed with "- " unless
  // it begins with "-". A line containing "~~" anywhere is done.
  std::vector<std::string> item_lines;
};

// Splits `text` at line feeds (a carriage return stays in its line), builds the list source
// and returns its rendered HTML lines and its item lines, both in display order. For a text
// that renders as one tight bullet list, html_lines[n] (n >= 1) is the item of item_lines[n-1].
ReorderedList reorderList(std::string_view text);

// The HTML lines of reorderList(text) with each item's text wrapped in clickable spans
// <span id="N" class="deletable">, N being the line's index from 0. The span is closed before
// every link and reopened after it, and moved inside the strike-through of a fully struck item.
std::vector<std::string> renderList(std::string_view text);

}  // namespace velto::render

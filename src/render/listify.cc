/*
 * Turns the lines of a text into bullet items, renders them as one Markdown document and regroups
 * the resulting HTML per item, open items first. ItemsInTextOrder supplies the items to both
 * ListItems and reorderList, so both work from the same rule. The rendering takes the items in
 * text order; reorderList therefore computes a display place for each item and moves finished HTML
 * there, and renderList then adds the clickable spans by text replacement.
 */
#include "render/listify.h"

#include <algorithm>
#include <utility>

#include "render/markdown.h"
#include "render/sanitize.h"

namespace velto::render {
namespace {

// Splits at every line feed; the piece after the last line feed is a line too.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    const size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
}

// The items of `text` in text order.
std::vector<ListItem> ItemsInTextOrder(std::string_view text) {
  std::vector<ListItem> items;
  const std::vector<std::string_view> lines = SplitLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // Skipped lines still advance i, so page_line stays an index into the page.
    if (line.size() < 2) continue;
    ListItem item{line.front() == '-' ? std::string(line) : "- " + std::string(line), i, false};
    item.done = item.line.find("~~") != std::string::npos;
    items.push_back(std::move(item));
  }
  return items;
}

bool IsBlank(std::string_view html) {
  return html.find_first_not_of(" \t\n\r\f") == std::string_view::npos;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  size_t at;
  // `from` must not be empty, or the search would never advance. Replaced text is not searched
  // again, so `to` may contain `from`.
  while ((at = text.find(from, start)) != std::string::npos) {
    out.append(text, start, at - start);
    out.append(to);
    start = at + from.size();
  }
  if (start == 0) return;
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::vector<ListItem> ListItems(std::string_view text) {
  std::vector<ListItem> items = ItemsInTextOrder(text);
  std::stable_partition(items.begin(), items.end(), [](const ListItem& i) { return !i.done; });
  return items;
}

ReorderedList reorderList(std::string_view text) {
  std::vector<ListItem> items = ItemsInTextOrder(text);
  ReorderedList list;
  if (items.empty()) return list;

  // The list source, where each item's line begins in it, and each item's place on display.
  std::string source;
  source.reserve(text.size() + text.size() / 4);
  std::vector<size_t> starts;
  starts.reserve(items.size());
  std::vector<size_t> place(items.size());
  size_t next_open = 0;
  // Done places begin after all open ones: for open, done, open, next_done starts at 2 and the
  // places become 0, 2, 1.
  size_t next_done = static_cast<size_t>(
      std::count_if(items.begin(), items.end(), [](const ListItem& i) { return !i.done; }));
  for (size_t k = 0; k < items.size(); ++k) {
    starts.push_back(source.size());
    source += items[k].line;
    source += '\n';
    place[k] = items[k].done ? next_done++ : next_open++;
  }

  // Whole nodes of the rendering go to the item on whose line their block begins.
  std::vector<std::string> html(items.size());
  const SanitizedHtml rendered = MarkdownToHtmlNodes(source);
  const auto add = [&](const SanitizedNode& node) {
    const std::string_view piece =
        std::string_view(rendered.html).substr(node.begin, node.end - node.begin);
    if (IsBlank(piece)) return;
    // The last item that starts at or before the node. With starts 0, 7 and 18, source 7 gives
    // upper_bound index 2 and so item 1; starts[0] is 0, so the subtraction can't wrap.
    const size_t k =
        static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), node.source) -
                            starts.begin()) -
        1;
    std::string& entry = html[place[k]];
    if (!entry.empty()) entry += '\n';
    entry.append(piece);
  };
  for (const SanitizedNode& node : rendered.nodes) {
    // The result gets its own outer list, so a plain ul is opened and its children are placed
    // singly; one with attributes is kept whole.
    if (node.element == "ul" && rendered.html.compare(node.begin, 4, "<ul>") == 0) {
      for (const SanitizedNode& child : node.children) add(child);
    } else {
      add(node);
    }
  }

  list.html_lines.reserve(items.size() + 2);
  list.html_lines.emplace_back("<ul>");
  for (std::string& entry : html) list.html_lines.push_back(std::move(entry));
  list.html_lines.emplace_back("</ul>");
  list.item_lines.resize(items.size());
  // The places are a permutation of the indexes, so each slot is filled once.
  for (size_t k = 0; k < items.size(); ++k) list.item_lines[place[k]] = std::move(items[k].line);
  return list;
}

std::vector<std::string> renderList(std::string_view text) {
  std::vector<std::string> lines = reorderList(text).html_lines;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string span = "<span id=\"" + std::to_string(i) + "\" class=\"deletable\">";
    std::string& line = lines[i];
    ReplaceAll(line, "</a>", "</a>" + span);
    ReplaceAll(line, "<a href=", "</span><a href=");
    ReplaceAll(line, "<li>", "<li>" + span);
    ReplaceAll(line, "</li>", "</span></li>");
    // This step and the next look for text that the two li replacements above have just made, so
    // they must come after them. In a struck item the span first surrounds the del element; its
    // opening tag is moved inside here and its closing tag in the next step.
    ReplaceAll(line, "<li>" + span + "<del>", "<li><del>" + span);
    ReplaceAll(line, "</del></span></li>", "</span></del></li>");
  }
  return lines;
}

}  // namespace velto::render

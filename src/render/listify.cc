#include "render/listify.h"

#include <utility>

#include "render/markdown.h"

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

// The lines of 2 or more bytes of `text`, those for which `done` holds after the others.
std::vector<std::string> Reorder(std::string_view text, bool (*done)(std::string_view)) {
  std::vector<std::string> open;
  std::vector<std::string> finished;
  for (std::string_view line : SplitLines(text)) {
    if (line.size() < 2) continue;
    (done(line) ? finished : open).emplace_back(line);
  }
  for (std::string& line : finished) open.push_back(std::move(line));
  return open;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  size_t at;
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

ReorderedList reorderList(std::string_view text) {
  std::string source;
  source.reserve(text.size() + text.size() / 4);
  for (std::string_view line : SplitLines(text)) {
    if (line.size() < 2) continue;
    if (line.front() != '-') source += "- ";
    source.append(line);
    source += '\n';
  }
  ReorderedList list;
  list.html_lines = Reorder(MarkdownToHtml(source), [](std::string_view line) {
    return line.find("<del>") != std::string_view::npos ||
           line.find("</ul>") != std::string_view::npos;
  });
  list.item_lines = Reorder(
      source, [](std::string_view line) { return line.find("~~") != std::string_view::npos; });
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
    ReplaceAll(line, "<li>" + span + "<del>", "<li><del>" + span);
    ReplaceAll(line, "</del></span></li>", "</span></del></li>");
  }
  return lines;
}

}  // namespace velto::render

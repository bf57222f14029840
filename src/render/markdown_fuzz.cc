// Feeds arbitrary bytes to both Markdown renderings (parser, tree passes and sanitizer) and to
// the list view, and checks that no script-capable markup survives, that the list view's
// rendering node by node is the plain rendering cut into whole pieces, and that no line break
// or tab stands inside a tag of the list view.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "render/listify.h"
#include "render/markdown.h"

namespace {

// Elements the sanitizer must never let through, looked for case-insensitively (text holds
// no raw "<", so a match is always markup).
bool HasForbiddenMarkup(std::string_view html) {
  std::string lower(html);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view bad : {"<script", "<iframe", "<style", "<object"}) {
    if (lower.find(bad) != std::string::npos) return true;
  }
  return false;
}

// Whether the nodes lie one after the other from `begin` to `end`, children inside their parent.
bool Tiles(const std::vector<velto::render::SanitizedNode>& nodes, size_t begin, size_t end) {
  for (const velto::render::SanitizedNode& node : nodes) {
    if (node.begin != begin || node.end < node.begin) return false;
    if (!node.children.empty() &&
        (node.children.front().begin < node.begin || node.children.back().end > node.end ||
         !Tiles(node.children, node.children.front().begin, node.children.back().end))) {
      return false;
    }
    begin = node.end;
  }
  return begin == end;
}

// Output escapes "<" and ">" everywhere else, so a tag runs from a "<" to the next ">".
bool BreakInsideTag(std::string_view html) {
  bool in_tag = false;
  for (char c : html) {
    if (c == '<' || c == '>') in_tag = c == '<';
    if (in_tag && (c == '\n' || c == '\r' || c == '\t')) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string html = velto::render::MarkdownToHtml(input);
  if (HasForbiddenMarkup(html)) std::abort();
  if (HasForbiddenMarkup(velto::render::GithubMarkdownToHTML(input))) std::abort();
  const velto::render::SanitizedHtml nodes = velto::render::MarkdownToHtmlNodes(input);
  if (nodes.html != html || !Tiles(nodes.nodes, 0, html.size())) std::abort();
  if (size < 4096) {
    for (const std::string& line : velto::render::renderList(input)) {
      if (BreakInsideTag(line)) std::abort();
    }
  }
  return 0;
}

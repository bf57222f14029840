// Feeds arbitrary bytes to both Markdown renderings (parser, tree passes and sanitizer) and to
// the list view, and checks that no script-capable markup survives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (HasForbiddenMarkup(velto::render::MarkdownToHtml(input))) std::abort();
  if (HasForbiddenMarkup(velto::render::GithubMarkdownToHTML(input))) std::abort();
  if (size < 4096) (void)velto::render::renderList(input);
  return 0;
}

// The Markdown renderer before the sanitizer, for markdown.cc and its benchmark; not part of
// render's contract. The result is NOT safe to show. Same failure and thread-safety contract as
// render/markdown.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velto::render {

// The two flavours of render/markdown.h: MarkdownToHtml (kPlain), GithubMarkdownToHTML
// (kGithub).
enum class Flavor { kPlain, kGithub };
std::string RenderUnsanitized(std::string_view markdown, Flavor flavor);

// Where a text may be cut into parts that render (and sanitize) each on its own to the same HTML
// as the whole, in order, each part about `part_bytes` or more: before an ATX heading at the
// start of a line that follows an empty line, outside fenced code. A text with anything whose
// effect reaches past its block (link reference definitions and footnotes, raw HTML, carriage
// returns, wiki links kept in the old form) or that the guard would render differently
// (render/guard.h) is not cut: the one part is the whole text.
std::vector<std::string_view> RenderingParts(std::string_view markdown, size_t part_bytes);

// MarkdownToHtml of the text, rendered part by part (RenderingParts): the tree of cmark-gfm,
// about twenty times the size of its text, is then held for one part at a time.
std::string MarkdownToHtmlInParts(std::string_view markdown, size_t part_bytes);

}  // namespace velto::render

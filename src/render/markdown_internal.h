// The Markdown renderer before the sanitizer, for markdown.cc and its benchmark; not part of
// render's contract. The result is NOT safe to show. Same failure and thread-safety contract as
// render/markdown.h.
#pragma once

#include <string>
#include <string_view>

namespace velto::render {

// The two flavours of render/markdown.h: MarkdownToHtml (kPlain), GithubMarkdownToHTML
// (kGithub).
enum class Flavor { kPlain, kGithub };
std::string RenderUnsanitized(std::string_view markdown, Flavor flavor);

}  // namespace velto::render

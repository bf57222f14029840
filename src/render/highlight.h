// Syntax highlighting of code blocks for the GitHub-flavoured rendering.
//
// A small table-driven scanner per language marks comments, strings, numbers, keywords and
// constants with span elements of GitHub's classes: "pl-c" (comment), "pl-s" (string),
// "pl-c1" (number, constant, built-in) and "pl-k" (keyword). Everything else is HTML-escaped.
// The scanner is linear in the input and never fails; all functions are thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace velto::render {

// Returns `code` as HTML: highlighted with spans when `language` (an info-text word such as
// "go", "cpp", "py", case ignored) is one the scanner knows, otherwise only escaped (& < > "
// become entities). The result holds no other markup. Known: c, cpp (c++, cc, h, hpp), go
// (golang), python (py), javascript (js, json, typescript, ts) and shell (sh, bash, zsh, shell,
// console).
std::string HighlightCode(std::string_view language, std::string_view code);

}  // namespace velto::render

// Lexical path helpers for page files and migration. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace velto::page {

// The shortest path equal to `path` by purely lexical processing: doubled separators, "."
// elements and trailing separators removed, ".." elements resolved against the element before
// them ("/.." at the root stays "/"; leading ".." of a relative path stay). The empty path and
// a path that cleans to nothing give ".".
std::string CleanPath(std::string_view path);

// `folder` and `name` joined by a single "/" and cleaned; an empty folder means `name` alone.
std::string JoinPath(std::string_view folder, std::string_view name);

// The folder part of a cleaned path: everything before the last "/" ("/" for "/x"), or "."
// when there is no "/".
std::string FolderOf(std::string_view path);

}  // namespace velto::page

// Small string helpers shared by several modules. Pure; safe to call from any thread.
#pragma once

#include <string_view>

namespace velto {

// `text` without its trailing line feeds, tabs and spaces (carriage returns and leading white
// space stay): how a page's new text is trimmed before it is recorded.
inline std::string_view TrimTrailingBlanks(std::string_view text) {
  const std::size_t end = text.find_last_not_of("\n\t ");
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

}  // namespace velto

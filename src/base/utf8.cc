/*
 * Checks and repairs whole texts by alternating two steps: skip a run of ASCII, then measure the
 * one sequence that starts after it.
 */
#include "base/utf8.h"

namespace velto {

bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = Utf8AsciiRun(s, 0); i < s.size(); i += Utf8AsciiRun(s, i)) {
    const std::size_t n = Utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  if (IsValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  std::size_t copied = 0;  // bytes of `s` already in `out`
  for (std::size_t i = Utf8AsciiRun(s, 0); i < s.size(); i += Utf8AsciiRun(s, i)) {
    const std::size_t n = Utf8SequenceLength(s, i);
    if (n != 0) {
      i += n;
      continue;
    }
    out.append(s.substr(copied, i - copied));
    out.append(kUtf8Replacement);
    // Moves on by one byte only, so "\xE2\x82" gives two replacements. Good bytes gather until the
    // next bad one and are then copied in one piece.
    copied = ++i;
  }
  out.append(s.substr(copied));
  return out;
}

}  // namespace velto

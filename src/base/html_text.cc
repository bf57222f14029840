/*
 * Escapes text by copying unchanged runs whole and writing a replacement for each byte that needs
 * one. A table built at compile time gives each byte a class, and the two public functions differ
 * only in the classes they pass to AppendEscaped.
 */
#include "base/html_text.h"

#include <array>
#include <cstdint>

#include "base/utf8.h"

namespace velto {
namespace {

// Which bytes each escaping needs to look at: the four specials always, NUL when it is
// replaced, line feed, carriage return and tab in attribute values.
enum : uint8_t { kSpecial = 1, kNul = 2, kBreak = 4 };

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> t{};
  for (const char c : {'&', '<', '>', '"'}) t[static_cast<unsigned char>(c)] = kSpecial;
  t[0] = kNul;
  for (const char c : {'\n', '\r', '\t'}) t[static_cast<unsigned char>(c)] = kBreak;
  return t;
}
constexpr std::array<uint8_t, 256> kClasses = MakeClasses();

// Call it only for bytes that have a class in the table: any other byte would come out as U+FFFD.
std::string_view EntityOf(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    case '\n':
      return "&#10;";
    case '\r':
      return "&#13;";
    case '\t':
      return "&#9;";
    default:  // NUL
      return kUtf8Replacement;
  }
}

// `start` is where the run not yet copied begins. For "a<b" the loop appends "a" and "&lt;", and
// the last append adds "b".
void AppendEscaped(std::string& out, std::string_view text, uint8_t look_at) {
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t start = 0;
  for (std::size_t i = 0;; ++i) {
    while (i < n && !(kClasses[b[i]] & look_at)) ++i;
    if (i == n) break;
    out.append(text.data() + start, i - start);
    out.append(EntityOf(text[i]));
    start = i + 1;
  }
  out.append(text.data() + start, n - start);
}

}  // namespace

void AppendHtmlText(std::string& out, std::string_view text, HtmlNul nul) {
  AppendEscaped(out, text, nul == HtmlNul::kReplace ? kSpecial | kNul : kSpecial);
}

void AppendHtmlAttribute(std::string& out, std::string_view value) {
  AppendEscaped(out, value, kSpecial | kNul | kBreak);
}

}  // namespace velto

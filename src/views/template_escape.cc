#include "views/template_escape.h"

#include <array>
#include <cstdint>

#include "base/utf8.h"

namespace velto::views::internal {
namespace {

// The code point at s[i] and its length in bytes; where no well-formed sequence starts, sets
// *invalid and returns the length of the maximal subpart, which a browser reads as one U+FFFD.
size_t NextCodePoint(std::string_view s, size_t i, char32_t* cp, bool* invalid) {
  const size_t len = Utf8Decode(s, i, cp);
  *invalid = len == 0;
  return *invalid ? Utf8MaximalSubpart(s, i) : len;
}

constexpr char kHex[] = "0123456789ABCDEF";

void AppendPercent(std::string& out, unsigned char b) {
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 15]);
}

constexpr bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Which ASCII bytes each URL encoder keeps as they are.
enum : uint8_t { kKeepInSegment = 1, kKeepInUrl = 2, kKeepInQuery = 4 };

constexpr std::array<uint8_t, 128> MakeUrlClasses() {
  std::array<uint8_t, 128> t{};
  for (int c = 0; c < 128; ++c) {
    if (IsUnreserved(static_cast<unsigned char>(c)))
      t[c] = kKeepInSegment | kKeepInUrl | kKeepInQuery;
  }
  for (char c : std::string_view("!$&'()*+,;=@"))
    t[static_cast<unsigned char>(c)] |= kKeepInSegment;
  for (char c : std::string_view("!$&'()*+,;=@:/?#[]%"))
    t[static_cast<unsigned char>(c)] |= kKeepInUrl;
  return t;
}
constexpr std::array<uint8_t, 128> kUrlClasses = MakeUrlClasses();

// Percent-encodes `s` (after UTF-8 repair), keeping the ASCII bytes of class `keep`; kept '&'
// and '\'' are entity-escaped for the attribute around the URL.
void AppendUrlEncoded(std::string& out, std::string_view s, uint8_t keep) {
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    size_t run = i;
    while (run < n) {
      auto c = static_cast<unsigned char>(s[run]);
      if (c >= 0x80 || !(kUrlClasses[c] & keep) || c == '&' || c == '\'') break;
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= n) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '&' && (kUrlClasses[c] & keep)) {
        out.append("&amp;", 5);
      } else if (c == '\'' && (kUrlClasses[c] & keep)) {
        out.append("&#39;", 5);
      } else {
        AppendPercent(out, c);
      }
      ++i;
      continue;
    }
    char32_t cp;
    bool invalid;
    const size_t len = NextCodePoint(s, i, &cp, &invalid);
    if (invalid) {
      for (char b : kUtf8Replacement) AppendPercent(out, static_cast<unsigned char>(b));
    } else {
      for (size_t k = 0; k < len; ++k) AppendPercent(out, static_cast<unsigned char>(s[i + k]));
    }
    i += len;
  }
}

void AppendUnicodeEscape(std::string& out, uint32_t cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 15]);
}

// Bytes that stop the fast copy loop of each escaper: its specials, and every non-ASCII byte
// (which is checked for valid UTF-8).
enum : uint8_t { kStopUtf8 = 1, kStopHtml = 2, kStopJs = 4 };

constexpr std::array<uint8_t, 256> MakeStops() {
  std::array<uint8_t, 256> t{};
  for (int c = 0x80; c < 256; ++c) t[c] = kStopUtf8 | kStopHtml | kStopJs;
  for (char c : std::string_view("&<>\"'")) t[static_cast<unsigned char>(c)] |= kStopHtml;
  t[0] |= kStopHtml;
  for (int c = 0; c < 0x20; ++c) t[c] |= kStopJs;
  for (char c : std::string_view("\\'\"/<>&`\x7F")) t[static_cast<unsigned char>(c)] |= kStopJs;
  return t;
}
constexpr std::array<uint8_t, 256> kStops = MakeStops();

// The shared loop: copies runs of bytes that need nothing, calls `special(c)` for an ASCII
// byte of class `stop` (it appends the replacement), and repairs invalid UTF-8; `unicode(cp)`
// may replace a valid non-ASCII code point (returns false to keep it).
template <class Special, class Unicode>
void EscapeLoop(std::string& out, std::string_view s, uint8_t stop, Special special,
                Unicode unicode) {
  const size_t n = s.size();
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    // Trusted HTML stops only at bytes of 0x80 and above: skip ASCII many bytes at a time.
    if (stop == kStopUtf8) i += Utf8AsciiRun(s, i);
    while (i < n && !(kStops[static_cast<unsigned char>(s[i])] & stop)) ++i;
    if (i >= n) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.append(s.data() + start, i - start);
      special(c);
      start = ++i;
      continue;
    }
    char32_t cp;
    bool invalid;
    const size_t len = NextCodePoint(s, i, &cp, &invalid);
    if (invalid || unicode(cp, true)) {
      out.append(s.data() + start, i - start);
      if (invalid) {
        out += kUtf8Replacement;
      } else {
        unicode(cp, false);
      }
      start = i + len;
    }
    i += len;
  }
  out.append(s.data() + start, n - start);
}

constexpr auto kKeepUnicode = [](char32_t, bool) { return false; };

}  // namespace

void AppendUtf8(std::string& out, std::string_view s) {
  EscapeLoop(
      out, s, kStopUtf8, [](unsigned char) {}, kKeepUnicode);
}

void AppendHtmlEscaped(std::string& out, std::string_view s) {
  EscapeLoop(
      out, s, kStopHtml,
      [&out](unsigned char c) {
        switch (c) {
          case '&':
            out.append("&amp;", 5);
            break;
          case '<':
            out.append("&lt;", 4);
            break;
          case '>':
            out.append("&gt;", 4);
            break;
          case '"':
            out.append("&#34;", 5);
            break;
          case '\'':
            out.append("&#39;", 5);
            break;
          default:
            out.append(kUtf8Replacement);
            break;  // NUL
        }
      },
      kKeepUnicode);
}

void AppendJsStringEscaped(std::string& out, std::string_view s) {
  EscapeLoop(
      out, s, kStopJs,
      [&out](unsigned char c) {
        switch (c) {
          case '\\':
            out += "\\\\";
            break;
          case '\'':
            out += "\\'";
            break;
          case '"':
            out += "\\\"";
            break;
          case '/':
            out += "\\/";
            break;
          case '\n':
            out += "\\n";
            break;
          case '\r':
            out += "\\r";
            break;
          case '\t':
            out += "\\t";
            break;
          default:
            AppendUnicodeEscape(out, c);
            break;
        }
      },
      [&out](char32_t cp, bool ask) {
        if (cp != 0x2028 && cp != 0x2029) return false;
        if (!ask) AppendUnicodeEscape(out, cp);
        return true;
      });
}

bool HasUnsafeScheme(std::string_view s) {
  size_t colon = s.find_first_of(":/?#");
  if (colon == std::string_view::npos || s[colon] != ':') return false;
  std::string_view scheme = s.substr(0, colon);
  auto equalsLower = [&](std::string_view want) {
    if (scheme.size() != want.size()) return false;
    for (size_t i = 0; i < want.size(); ++i) {
      char c = scheme[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != want[i]) return false;
    }
    return true;
  };
  return !(equalsLower("http") || equalsLower("https") || equalsLower("mailto"));
}

void AppendUrlStartEscaped(std::string& out, std::string_view s) {
  if (HasUnsafeScheme(s)) {
    out += "#ZgotmplZ";
    return;
  }
  AppendUrlEncoded(out, s, kKeepInUrl);
}

void AppendUrlPathEscaped(std::string& out, std::string_view s) {
  AppendUrlEncoded(out, s, kKeepInSegment);
}

void AppendUrlQueryEscaped(std::string& out, std::string_view s) {
  AppendUrlEncoded(out, s, kKeepInQuery);
}

}  // namespace velto::views::internal

#include "views/template_escape.h"

#include <array>
#include <cstdint>

namespace velto::views::internal {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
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
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kUrlClasses[c] & keep) {
        if (c == '&') {
          out += "&amp;";
        } else if (c == '\'') {
          out += "&#39;";
        } else {
          out.push_back(static_cast<char>(c));
        }
      } else {
        AppendPercent(out, c);
      }
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = DecodeUtf8(s, i, &cp);
    if (cp == 0xFFFD && s.substr(i, n) != kReplacement) {
      for (char b : kReplacement) AppendPercent(out, static_cast<unsigned char>(b));
    } else {
      for (size_t k = 0; k < n; ++k) AppendPercent(out, static_cast<unsigned char>(s[i + k]));
    }
    i += n;
  }
}

void AppendUnicodeEscape(std::string& out, uint32_t cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 15]);
}

}  // namespace

size_t DecodeUtf8(std::string_view s, size_t i, char32_t* cp) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    *cp = 0xFFFD;
    return 1;
  }
  size_t j = i + 1;
  for (size_t k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) {
      *cp = 0xFFFD;
      return j - i;
    }
    auto b = static_cast<unsigned char>(s[j]);
    if (b < lo || b > hi) {
      *cp = 0xFFFD;
      return j - i;
    }
    lo = 0x80;
    hi = 0xBF;
    value = (value << 6) | (b & 0x3F);
  }
  *cp = value;
  return need + 1;
}

void AppendUtf8(std::string& out, std::string_view s) {
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = DecodeUtf8(s, i, &cp);
    if (cp == 0xFFFD && s.substr(i, n) != kReplacement) {
      out.append(s, start, i - start);
      out += kReplacement;
      start = i + n;
    }
    i += n;
  }
  out.append(s, start, s.size() - start);
}

void AppendHtmlEscaped(std::string& out, std::string_view s) {
  size_t start = 0;
  auto flush = [&](size_t i) { out.append(s, start, i - start); };
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::string_view rep;
    size_t n = 1;
    if (c < 0x80) {
      switch (c) {
        case '&':
          rep = "&amp;";
          break;
        case '<':
          rep = "&lt;";
          break;
        case '>':
          rep = "&gt;";
          break;
        case '"':
          rep = "&#34;";
          break;
        case '\'':
          rep = "&#39;";
          break;
        case '\0':
          rep = kReplacement;
          break;
        default:
          ++i;
          continue;
      }
    } else {
      char32_t cp;
      n = DecodeUtf8(s, i, &cp);
      if (cp != 0xFFFD || s.substr(i, n) == kReplacement) {
        i += n;
        continue;
      }
      rep = kReplacement;
    }
    flush(i);
    out += rep;
    i += n;
    start = i;
  }
  flush(s.size());
}

void AppendJsStringEscaped(std::string& out, std::string_view s) {
  size_t start = 0;
  auto flush = [&](size_t i) { out.append(s, start, i - start); };
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = 1;
    if (c < 0x80) {
      std::string_view rep;
      switch (c) {
        case '\\':
          rep = "\\\\";
          break;
        case '\'':
          rep = "\\'";
          break;
        case '"':
          rep = "\\\"";
          break;
        case '/':
          rep = "\\/";
          break;
        case '\n':
          rep = "\\n";
          break;
        case '\r':
          rep = "\\r";
          break;
        case '\t':
          rep = "\\t";
          break;
        default:
          if (c < 0x20 || c == 0x7F || c == '<' || c == '>' || c == '&' || c == '`') break;
          ++i;
          continue;
      }
      flush(i);
      if (rep.empty()) {
        AppendUnicodeEscape(out, c);
      } else {
        out += rep;
      }
      start = ++i;
      continue;
    }
    char32_t cp;
    n = DecodeUtf8(s, i, &cp);
    bool invalid = cp == 0xFFFD && s.substr(i, n) != kReplacement;
    if (!invalid && cp != 0x2028 && cp != 0x2029) {
      i += n;
      continue;
    }
    flush(i);
    if (invalid) {
      out += kReplacement;
    } else {
      AppendUnicodeEscape(out, cp);
    }
    i += n;
    start = i;
  }
  flush(s.size());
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

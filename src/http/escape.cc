/*
 * Encodes and decodes the parts of a URL and escapes text for HTML, working byte by byte with no
 * knowledge of UTF-8. Both decoders share Unescape and differ in how they treat '+'; the encoders
 * share Unreserved and AppendEscaped and differ in their lists of extra bytes left alone.
 * ParseQuery splits the raw text first and decodes afterwards.
 */
#include "http/escape.h"

#include <cstdint>

namespace velto::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s, bool plusIsBlank) {
  std::string out;
  // Decoding never lengthens the text, since three characters become one byte, so this one
  // reservation is enough.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A digit past the end counts as invalid. In "/ab%4" the '%' is at index 3 and the second
      // digit would be at 5, the size of the text, so lo is -1 and the error quotes "%4".
      int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Error{"invalid URL escape \"" + std::string(s.substr(i, 3)) + "\""};
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      // With the loop's own step this passes the whole escape. Decoded bytes are not read again,
      // so "%2541" gives "%41" and not "A".
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

}  // namespace

Result<std::string> PercentDecode(std::string_view escaped) { return Unescape(escaped, false); }

Result<std::string> QueryUnescape(std::string_view escaped) { return Unescape(escaped, true); }

std::string EscapePathSegment(std::string_view text) {
  // '%' must stay out of this list, or a literal "%41" in the text would decode to "A".
  static constexpr std::string_view kSafe = "!$&'()*+,;=:@";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (Unreserved(c) || kSafe.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    // Without a further slash the count is a huge number, which substr cuts to the rest of the
    // path. A leading slash gives an empty first segment, so "/My Page" becomes "/My%20Page".
    out += EscapePathSegment(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  return out;
}

std::string QueryEscape(std::string_view text) {
  // '+' is left out because it stands for a blank here: a literal one must become %2B to survive
  // decoding.
  static constexpr std::string_view kSafe = "!$'()*,:@";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == ' ') {
      out.push_back('+');
    } else if (Unreserved(c) || kSafe.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view rawQuery) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    // The rest is advanced before any continue below, so a skipped pair cannot stall the loop.
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Without '=' the whole pair is the name and the value is empty; "a=b=c" gives the name "a"
    // and the value "b=c".
    std::string_view name = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Decoding after the split keeps an encoded %26 or %3D as data inside a name or value.
    auto n = QueryUnescape(name);
    auto v = QueryUnescape(value);
    if (!n.ok() || !v.ok()) continue;
    pairs.emplace_back(std::move(n).value(), std::move(v).value());
  }
  return pairs;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A single pass over the input means that the '&' of an added entity is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace velto::http

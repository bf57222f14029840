#include "search/page_text.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <unordered_set>

#include "base/utf8.h"
#include "http/escape.h"
#include "page/page.h"

namespace velto::search {
namespace {

// Elements that stand inside a line of text: their tags join the words on either side. Every
// other tag ends a word (a paragraph, a heading, a list item or a cell is a block of its own).
bool IsInline(std::string_view tag) {
  static constexpr std::array<std::string_view, 26> kInline = {
      "a",    "abbr", "b",    "bdi", "bdo",    "cite", "code",  "data", "del",
      "dfn",  "em",   "i",    "ins", "kbd",    "mark", "q",     "s",    "samp",
      "small", "span", "strike", "strong", "sub", "sup", "u", "var"};
  return std::find(kInline.begin(), kInline.end(), tag) != kInline.end();
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Appends the UTF-8 form of a code point; anything that is no character becomes U+FFFD.
void AppendCodePoint(std::string& out, long cp) {
  AppendUtf8(out, cp <= 0 || cp > 0x10FFFF ? char32_t{0xFFFD} : static_cast<char32_t>(cp));
}

// Decodes the character reference at html[at] ('&'), appending what it stands for; returns the
// number of bytes it takes. A '&' that starts no reference the sanitizer writes stays as it is.
std::size_t AppendReference(std::string_view html, std::size_t at, std::string& out) {
  const std::size_t semi = html.find(';', at);
  if (semi == std::string_view::npos || semi - at > 10) {
    out.push_back('&');
    return 1;
  }
  const std::string_view name = html.substr(at + 1, semi - at - 1);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kNamed = {{
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "}}};
  for (const auto& [n, v] : kNamed) {
    if (name == n) {
      out += v;
      return semi - at + 1;
    }
  }
  if (name.size() >= 2 && name[0] == '#') {
    const bool hex = name[1] == 'x' || name[1] == 'X';
    const std::string digits(name.substr(hex ? 2 : 1));
    char* end = nullptr;
    const long cp = std::strtol(digits.c_str(), &end, hex ? 16 : 10);
    if (!digits.empty() && end != nullptr && *end == '\0') {
      AppendCodePoint(out, cp);
      return semi - at + 1;
    }
  }
  out.push_back('&');
  return 1;
}

// The decoded value of the attribute `name` inside the tag text `tag` ("a href=... rel=..."),
// or nullopt. Values are double-quoted, as the sanitizer writes them.
std::optional<std::string> AttributeValue(std::string_view tag, std::string_view name) {
  std::size_t i = 0;
  while (i < tag.size()) {
    while (i < tag.size() && tag[i] != ' ') ++i;
    while (i < tag.size() && tag[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < tag.size() && tag[i] != '=' && tag[i] != ' ') ++i;
    const std::string_view attr = tag.substr(start, i - start);
    if (i >= tag.size() || tag[i] != '=') continue;
    ++i;
    if (i >= tag.size() || tag[i] != '"') continue;
    const std::size_t close = tag.find('"', i + 1);
    const std::string_view raw =
        tag.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1);
    i = close == std::string_view::npos ? tag.size() : close + 1;
    if (attr.size() != name.size() ||
        !std::equal(attr.begin(), attr.end(), name.begin(),
                    [](char a, char b) { return Lower(a) == b; })) {
      continue;
    }
    std::string value;
    for (std::size_t k = 0; k < raw.size();) {
      if (raw[k] == '&') {
        k += AppendReference(raw, k, value);
      } else {
        value.push_back(raw[k++]);
      }
    }
    return value;
  }
  return std::nullopt;
}

// Appends a blank unless the text is empty or already ends with one.
void AppendBlank(std::string& text) {
  if (!text.empty() && text.back() != ' ') text.push_back(' ');
}

}  // namespace

std::string NormalizeText(std::string_view text) {
  // ASCII is its own normal form.
  if (Utf8AsciiRun(text, 0) == text.size()) return std::string(text);
  // Invalid bytes become U+FFFD, so the composition below cannot fail.
  const std::string valid = ToValidUtf8(text);
  utf8proc_uint8_t* composed = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                   static_cast<utf8proc_ssize_t>(valid.size()), &composed,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0 || composed == nullptr) return valid;
  std::string out(reinterpret_cast<const char*>(composed), static_cast<std::size_t>(n));
  std::free(composed);
  return out;
}

std::optional<std::string> LinkedPage(std::string_view href) {
  if (href.size() < 7 || href[0] != '/' || href[1] == '/') return std::nullopt;
  const std::size_t slash = href.find('/', 1);
  if (slash == std::string_view::npos || slash == 1) return std::nullopt;
  std::string_view rest = href.substr(slash);
  if (!rest.starts_with("/view")) return std::nullopt;
  rest.remove_prefix(5);
  if (rest.starts_with("/")) rest.remove_prefix(1);
  if (!rest.empty() && rest[0] != '?' && rest[0] != '#') return std::nullopt;
  const std::string_view segment = href.substr(1, slash - 1);
  if (segment.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  Result<std::string> name = http::PercentDecode(segment);
  if (!name.ok() || name->empty()) return std::nullopt;
  return std::move(*name);
}

PageText TextOfRendering(std::string_view html) {
  PageText out;
  std::string text;
  text.reserve(std::min(html.size(), kMaxTextBytes + 8));
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < html.size();) {
    const char c = html[i];
    if (c == '<') {
      const std::size_t close = html.find('>', i);
      const std::string_view tag =
          html.substr(i + 1, close == std::string_view::npos ? std::string_view::npos
                                                              : close - i - 1);
      i = close == std::string_view::npos ? html.size() : close + 1;
      const bool end_tag = !tag.empty() && tag[0] == '/';
      const std::string_view body = end_tag ? tag.substr(1) : tag;
      std::size_t name_end = 0;
      while (name_end < body.size() && body[name_end] != ' ' && body[name_end] != '/') ++name_end;
      std::string name(body.substr(0, name_end));
      std::transform(name.begin(), name.end(), name.begin(), Lower);
      if (!IsInline(name)) AppendBlank(text);
      if (!end_tag && name == "a") {
        if (std::optional<std::string> href = AttributeValue(body, "href")) {
          if (std::optional<std::string> target = LinkedPage(*href)) {
            if (seen.insert(*target).second) out.links.push_back(std::move(*target));
          }
        }
      }
      continue;
    }
    if (text.size() >= kMaxTextBytes) {
      ++i;
      continue;  // past the limit only links are still collected
    }
    if (c == '&') {
      std::string decoded;
      i += AppendReference(html, i, decoded);
      for (char d : decoded) {
        if (static_cast<unsigned char>(d) <= ' ' || d == '\x7f') {
          AppendBlank(text);
        } else {
          text.push_back(d);
        }
      }
      continue;
    }
    if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') {
      AppendBlank(text);
    } else if (c == '\xC2' && i + 1 < html.size() && html[i + 1] == '\xA0') {
      AppendBlank(text);  // a no-break space separates words like any blank
      ++i;
    } else {
      text.push_back(c);
    }
    ++i;
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (text.size() > kMaxTextBytes) {
    std::size_t cut = kMaxTextBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  out.text = NormalizeText(text);
  return out;
}

std::vector<std::string> InNameOrder(std::vector<std::string> names) {
  std::vector<std::pair<std::string, std::string>> keyed;  // (lower case, as stored)
  keyed.reserve(names.size());
  for (std::string& n : names) {
    std::string lower = page::LowerName(n);
    keyed.emplace_back(std::move(lower), std::move(n));
  }
  std::sort(keyed.begin(), keyed.end());
  names.clear();
  for (auto& [lower, stored] : keyed) names.push_back(std::move(stored));
  return names;
}

}  // namespace velto::search

#include "render/sanitize.h"

#include <gumbo.h>
#include <utf8proc.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velto::render {
namespace {

// ---------------------------------------------------------------------------------------------
// Character classes and value rules. Every rule tests the whole value unless its name says
// "Contains". Values arrive decoded (entities resolved) from the HTML parser.

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

bool ContainsIgnoreCase(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (EqualsIgnoreCase(haystack.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

bool OneOfIgnoreCase(std::string_view v, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (EqualsIgnoreCase(v, w)) return true;
  }
  return false;
}

// Calls accept(codepoint) for each code point of `v`; false when `v` is not valid UTF-8 or
// accept refuses a code point.
template <typename Accept>
bool AllCodepoints(std::string_view v, Accept accept) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(v.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(v.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return false;
    if (!accept(cp)) return false;
    p += n;
    left -= n;
  }
  return true;
}

// Letters and digits of any script (Unicode categories L* and N*).
bool IsLetterOrNumber(utf8proc_int32_t cp) {
  if (cp < 0x80) return IsAsciiAlpha(static_cast<char>(cp)) || IsAsciiDigit(static_cast<char>(cp));
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

bool IsSpaceCodepoint(utf8proc_int32_t cp) {
  return cp < 0x80 && IsAsciiSpace(static_cast<char>(cp));
}

bool AnyValue(std::string_view) { return true; }

// Letters, digits, white space and - _ ' , [ ] ! . / \ ( ) only.
bool IsParagraph(std::string_view v) {
  return AllCodepoints(v, [](utf8proc_int32_t cp) {
    if (IsLetterOrNumber(cp) || IsSpaceCodepoint(cp)) return true;
    return cp < 0x80 && std::strchr("-_',[]!./\\()", static_cast<int>(cp)) != nullptr && cp != 0;
  });
}

// One or more letters, digits, underscores or hyphens.
bool IsName(std::string_view v) {
  return !v.empty() && AllCodepoints(v, [](utf8proc_int32_t cp) {
    return IsLetterOrNumber(cp) || cp == '_' || cp == '-';
  });
}

// One or more letters, digits, white space, underscores or hyphens.
bool IsNameList(std::string_view v) {
  return !v.empty() && AllCodepoints(v, [](utf8proc_int32_t cp) {
    return IsLetterOrNumber(cp) || IsSpaceCodepoint(cp) || cp == '_' || cp == '-';
  });
}

bool IsDigits(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v) {
    if (!IsAsciiDigit(c)) return false;
  }
  return true;
}

bool IsDimension(std::string_view v) {
  if (!v.empty() && v.back() == '%') v.remove_suffix(1);
  return IsDigits(v);
}

// A decimal number: optional sign, digits with an optional fraction (or a fraction alone),
// optional exponent.
bool IsNumber(std::string_view v) {
  size_t i = 0;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
  size_t int_digits = 0;
  while (i < v.size() && IsAsciiDigit(v[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < v.size() && v[i] == '.') {
    ++i;
    while (i < v.size() && IsAsciiDigit(v[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < v.size() && IsAsciiDigit(v[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == v.size();
}

// Consumes exactly n ASCII digits at v[i].
bool TakeDigits(std::string_view v, size_t& i, size_t n) {
  if (v.size() - i < n) return false;
  for (size_t k = 0; k < n; ++k) {
    if (!IsAsciiDigit(v[i + k])) return false;
  }
  i += n;
  return true;
}

// An ISO 8601 date or date and time: YYYY[-MM[-DD[(T| )hh:mm[:ss][.f{1,6}][Z][(+|-)hh:mm]]]].
bool IsIsoDateTime(std::string_view v) {
  size_t i = 0;
  if (!TakeDigits(v, i, 4)) return false;
  if (i == v.size()) return true;
  if (v[i++] != '-' || !TakeDigits(v, i, 2)) return false;
  if (i == v.size()) return true;
  if (v[i++] != '-' || !TakeDigits(v, i, 2)) return false;
  if (i == v.size()) return true;
  if (v[i] != 'T' && v[i] != ' ') return false;
  ++i;
  if (!TakeDigits(v, i, 2) || i == v.size() || v[i++] != ':' || !TakeDigits(v, i, 2)) return false;
  if (i < v.size() && v[i] == ':') {
    ++i;
    if (!TakeDigits(v, i, 2)) return false;
  }
  if (i < v.size() && v[i] == '.') {
    ++i;
    size_t digits = 0;
    while (i < v.size() && IsAsciiDigit(v[i]) && digits < 6) ++i, ++digits;
    if (digits == 0) return false;
  }
  if (i < v.size() && v[i] == 'Z') ++i;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) {
    ++i;
    if (!TakeDigits(v, i, 2) || i == v.size() || v[i++] != ':' || !TakeDigits(v, i, 2)) {
      return false;
    }
  }
  return i == v.size();
}

// Two or more non-negative integers separated by commas.
bool IsCoords(std::string_view v) {
  size_t numbers = 0;
  size_t start = 0;
  while (true) {
    size_t comma = v.find(',', start);
    std::string_view part =
        v.substr(start, comma == std::string_view::npos ? v.npos : comma - start);
    if (!IsDigits(part)) return false;
    ++numbers;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return numbers >= 2;
}

bool IsDir(std::string_view v) { return OneOfIgnoreCase(v, {"rtl", "ltr"}); }

// Contains a run of two ASCII letters (the run of 2 to 20 letters the rule asks for).
bool ContainsLanguage(std::string_view v) {
  for (size_t i = 0; i + 1 < v.size(); ++i) {
    if (IsAsciiAlpha(v[i]) && IsAsciiAlpha(v[i + 1])) return true;
  }
  return false;
}

// Contains at least one ASCII letter, digit, colon, hyphen, underscore or period.
bool ContainsIdChar(std::string_view v) {
  for (char c : v) {
    if (IsAsciiAlpha(c) || IsAsciiDigit(c) || c == ':' || c == '-' || c == '_' || c == '.') {
      return true;
    }
  }
  return false;
}

bool IsImgAlign(std::string_view v) {
  return OneOfIgnoreCase(v, {"left", "right", "top", "texttop", "middle", "absmiddle", "baseline",
                             "bottom", "absbottom"});
}
bool IsCellAlign(std::string_view v) {
  return OneOfIgnoreCase(v, {"center", "justify", "left", "right", "char"});
}
bool IsValign(std::string_view v) {
  return OneOfIgnoreCase(v, {"baseline", "bottom", "middle", "top"});
}
bool IsListType(std::string_view v) {
  return OneOfIgnoreCase(v, {"circle", "disc", "square", "a", "i", "1"});
}
bool IsShape(std::string_view v) {
  return OneOfIgnoreCase(v, {"default", "circle", "rect", "poly"});
}
bool IsOpen(std::string_view v) { return v.empty() || EqualsIgnoreCase(v, "open"); }
bool IsUsemap(std::string_view v) { return !v.empty() && v[0] == '#' && IsName(v.substr(1)); }
bool ContainsScope(std::string_view v) {
  return ContainsIgnoreCase(v, "row") || ContainsIgnoreCase(v, "col");
}
bool IsNofollow(std::string_view v) { return v == "nofollow"; }
bool IsTrue(std::string_view v) { return v == "true"; }
bool IsCheckbox(std::string_view v) { return v == "checkbox"; }
bool IsEmpty(std::string_view v) { return v.empty(); }

// ---------------------------------------------------------------------------------------------
// URLs.

bool IsHex(char c) { return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Standard base 64 with padding; the empty text is valid.
bool IsStdBase64(std::string_view v) {
  if (v.size() % 4 != 0) return false;
  size_t pad = 0;
  while (pad < 2 && pad < v.size() && v[v.size() - 1 - pad] == '=') ++pad;
  for (size_t i = 0; i + pad < v.size(); ++i) {
    char c = v[i];
    if (!(IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '+' || c == '/')) return false;
  }
  return true;
}

bool IsAllowedDataImage(std::string_view opaque) {
  if (opaque.find_first_of("?#") != std::string_view::npos) return false;
  for (std::string_view type :
       {"image/gif;base64,", "image/jpeg;base64,", "image/png;base64,", "image/webp;base64,"}) {
    if (opaque.substr(0, type.size()) == type) return IsStdBase64(opaque.substr(type.size()));
  }
  return false;
}

// The host part of an authority: registered names (also non-ASCII), IPv4, or a bracketed IPv6
// literal, with an optional numeric port.
bool IsValidAuthority(std::string_view authority) {
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view port;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
    for (char c : host.substr(1, close - 1)) {
      if (!(IsHex(c) || c == ':' || c == '.')) return false;
    }
  } else {
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    for (char c : host) {
      auto u = static_cast<unsigned char>(c);
      bool ok = u >= 0x80 || IsAsciiAlpha(c) || IsAsciiDigit(c) ||
                std::strchr("-._~%!$&'()*+,;=", c) != nullptr;
      if (!ok) return false;
    }
  }
  for (char c : port) {
    if (!IsAsciiDigit(c)) return false;
  }
  return true;
}

// Appends `part` percent-encoding the bytes that a URL may not carry literally.
void AppendUrlPart(std::string& out, std::string_view part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : part) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || std::strchr("\"<>\\^`{|}", c) != nullptr) {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
}

// Returns the normalised form of an allowed URL, or nothing when the value must be dropped:
// white space or a control character anywhere, a malformed percent escape, an empty or invalid
// scheme, a colon in the first segment of a relative URL, a malformed authority, or a scheme
// other than mailto, http and https (and data images when `image` is set).
std::optional<std::string> NormaliseUrl(std::string_view v, bool image) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return std::nullopt;
  }
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && (i + 2 >= v.size() || !IsHex(v[i + 1]) || !IsHex(v[i + 2]))) {
      return std::nullopt;
    }
  }
  std::string scheme;
  std::string_view rest = v;
  size_t end = v.find_first_of(":/?#");
  if (end != std::string_view::npos && v[end] == ':') {
    std::string_view name = v.substr(0, end);
    if (name.empty() || !IsAsciiAlpha(name[0])) return std::nullopt;
    for (char c : name) {
      if (!(IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '+' || c == '-' || c == '.')) {
        return std::nullopt;
      }
      scheme += ToLowerAscii(c);
    }
    rest = v.substr(end + 1);
  }
  std::string out;
  out.reserve(v.size() + 8);
  if (!scheme.empty()) {
    if (scheme == "data") {
      if (!image || !IsAllowedDataImage(rest)) return std::nullopt;
      out = "data:";
      out += rest;
      return out;
    }
    if (scheme != "http" && scheme != "https" && scheme != "mailto") return std::nullopt;
    out += scheme;
    out += ':';
  }
  if (rest.substr(0, 2) == "//") {
    size_t auth_end = rest.find_first_of("/?#", 2);
    std::string_view authority =
        rest.substr(2, auth_end == std::string_view::npos ? rest.npos : auth_end - 2);
    if (!IsValidAuthority(authority)) return std::nullopt;
    out += "//";
    out += authority;
    rest = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  }
  AppendUrlPart(out, rest);
  return out;
}

// ---------------------------------------------------------------------------------------------
// The policy.

enum class Check { kValue, kUrl, kImageUrl };

struct AttributeRule {
  std::string_view name;
  Check check = Check::kValue;
  bool (*test)(std::string_view) = nullptr;
};

struct ElementRule {
  std::string_view name;
  std::vector<AttributeRule> attributes;
  bool needs_attributes = false;  // dropped (content kept) when no attribute survives
  bool adds_nofollow = false;     // gets rel="nofollow" when it keeps an href
  bool is_void = false;
};

// The allow-list as data. It is built once per variant and then only read, from any number of
// threads at once: building it for every call would give the same result at a higher cost.
class Policy {
 public:
  enum class Action { kKeep, kUnwrap, kDropWithContent };

  static const Policy& Plain();
  static const Policy& Github();

  // What to do with an HTML element of this (lower-case) name.
  Action Classify(std::string_view tag, const ElementRule** rule) const {
    auto it = elements_.find(tag);
    if (it != elements_.end()) {
      *rule = &it->second;
      return Action::kKeep;
    }
    *rule = nullptr;
    return IsDroppedWithContent(tag) ? Action::kDropWithContent : Action::kUnwrap;
  }

  static bool IsDroppedWithContent(std::string_view tag) {
    static constexpr std::array<std::string_view, 11> kDropped = {
        "frame",   "frameset", "iframe", "noembed", "noframes", "noscript",
        "nostyle", "object",   "script", "style",   "title"};
    for (std::string_view d : kDropped) {
      if (d == tag) return true;
    }
    return false;
  }

  // Returns the attribute's value as it is to be written, or nothing when it must be dropped.
  // The element's own rule for the attribute is tried first, then the rule for every element.
  std::optional<std::string> CheckAttribute(const ElementRule& element, std::string_view name,
                                            std::string_view value,
                                            const AttributeRule** matched) const {
    for (const AttributeRule& rule : element.attributes) {
      if (rule.name != name) continue;
      if (auto v = Apply(rule, value)) {
        *matched = &rule;
        return v;
      }
      break;
    }
    for (const AttributeRule& rule : global_) {
      if (rule.name != name) continue;
      if (auto v = Apply(rule, value)) {
        *matched = &rule;
        return v;
      }
      break;
    }
    return std::nullopt;
  }

 private:
  static std::optional<std::string> Apply(const AttributeRule& rule, std::string_view value) {
    switch (rule.check) {
      case Check::kUrl:
        return NormaliseUrl(value, false);
      case Check::kImageUrl:
        return NormaliseUrl(value, true);
      case Check::kValue:
        break;
    }
    if (rule.test(value)) return std::string(value);
    return std::nullopt;
  }

  static Policy Build(bool github);
  void Allow(std::initializer_list<std::string_view> tags,
             std::initializer_list<AttributeRule> rules) {
    for (std::string_view tag : tags) {
      ElementRule& e = elements_[tag];
      e.name = tag;
      e.attributes.insert(e.attributes.end(), rules.begin(), rules.end());
    }
  }

  std::unordered_map<std::string_view, ElementRule> elements_;
  std::vector<AttributeRule> global_;
};

Policy Policy::Build(bool github) {
  Policy p;
  p.global_ = {{"dir", Check::kValue, IsDir},
               {"lang", Check::kValue, ContainsLanguage},
               {"id", Check::kValue, ContainsIdChar},
               {"title", Check::kValue, IsParagraph}};
  p.Allow(
      {"article", "aside",   "details", "figure",   "figcaption", "section", "summary", "hgroup",
       "h1",      "h2",      "h3",      "h4",       "h5",         "h6",      "p",       "div",
       "span",    "br",      "hr",      "wbr",      "blockquote", "pre",     "abbr",    "acronym",
       "b",       "bdi",     "bdo",     "cite",     "code",       "del",     "dfn",     "em",
       "i",       "ins",     "mark",    "q",        "rp",         "rt",      "ruby",    "s",
       "samp",    "small",   "strike",  "strong",   "sub",        "sup",     "time",    "tt",
       "u",       "var",     "ol",      "ul",       "li",         "dl",      "dt",      "dd",
       "table",   "caption", "col",     "colgroup", "thead",      "tbody",   "tfoot",   "tr",
       "td",      "th",      "img",     "a",        "map",        "area",    "meter",   "progress"},
      {});
  if (github) {
    p.Allow({"a"}, {{"href", Check::kUrl},
                    {"class", Check::kValue, IsNameList},
                    {"name", Check::kValue, IsNameList},
                    {"rel", Check::kValue, IsNofollow},
                    {"aria-hidden", Check::kValue, IsTrue}});
    p.Allow({"img"}, {{"src", Check::kImageUrl}, {"alt", Check::kValue, IsParagraph}});
    p.Allow({"div", "span"}, {{"class", Check::kValue, IsNameList}});
    p.Allow({"input"}, {{"type", Check::kValue, IsCheckbox},
                        {"checked", Check::kValue, IsEmpty},
                        {"disabled", Check::kValue, IsEmpty}});
  } else {
    p.Allow({"a"}, {{"href", Check::kUrl},
                    {"class", Check::kValue, AnyValue},
                    {"id", Check::kValue, AnyValue}});
    p.Allow({"img"}, {{"src", Check::kImageUrl}, {"alt", Check::kValue, AnyValue}});
  }
  p.Allow({"img"}, {{"align", Check::kValue, IsImgAlign},
                    {"height", Check::kValue, IsDimension},
                    {"width", Check::kValue, IsDimension},
                    {"usemap", Check::kValue, IsUsemap}});
  p.Allow({"blockquote", "q"}, {{"cite", Check::kUrl}});
  p.Allow({"del", "ins"}, {{"cite", Check::kValue, IsParagraph}});
  p.Allow({"del", "ins", "time"}, {{"datetime", Check::kValue, IsIsoDateTime}});
  p.Allow({"details"}, {{"open", Check::kValue, IsOpen}});
  p.Allow({"map"}, {{"name", Check::kValue, IsName}});
  p.Allow({"area"}, {{"href", Check::kUrl},
                     {"alt", Check::kValue, IsParagraph},
                     {"coords", Check::kValue, IsCoords},
                     {"rel", Check::kValue, IsNameList},
                     {"shape", Check::kValue, IsShape}});
  p.Allow({"ol", "ul", "li"}, {{"type", Check::kValue, IsListType}});
  p.Allow({"li"}, {{"value", Check::kValue, IsDigits}});
  p.Allow({"table"}, {{"height", Check::kValue, IsDimension},
                      {"width", Check::kValue, IsDimension},
                      {"summary", Check::kValue, IsParagraph}});
  p.Allow({"col", "colgroup"}, {{"align", Check::kValue, IsCellAlign},
                                {"height", Check::kValue, IsDimension},
                                {"width", Check::kValue, IsDimension},
                                {"span", Check::kValue, IsDigits}});
  p.Allow({"col", "colgroup", "thead", "tr", "td", "th", "tbody", "tfoot"},
          {{"valign", Check::kValue, IsValign}});
  p.Allow({"thead", "tr", "td", "th", "tbody", "tfoot"}, {{"align", Check::kValue, IsCellAlign}});
  p.Allow({"td", "th"}, {{"abbr", Check::kValue, IsParagraph},
                         {"colspan", Check::kValue, IsDigits},
                         {"rowspan", Check::kValue, IsDigits},
                         {"headers", Check::kValue, IsNameList},
                         {"height", Check::kValue, IsDimension},
                         {"width", Check::kValue, IsDimension},
                         {"scope", Check::kValue, ContainsScope},
                         {"nowrap", Check::kValue, AnyValue}});
  p.Allow({"meter"}, {{"value", Check::kValue, IsNumber},
                      {"min", Check::kValue, IsNumber},
                      {"max", Check::kValue, IsNumber},
                      {"low", Check::kValue, IsNumber},
                      {"high", Check::kValue, IsNumber},
                      {"optimum", Check::kValue, IsNumber}});
  p.Allow({"progress"}, {{"value", Check::kValue, IsNumber}, {"max", Check::kValue, IsNumber}});

  for (std::string_view tag : {"a", "img", "map", "area", "meter", "progress", "bdo"}) {
    p.elements_[tag].needs_attributes = true;
  }
  p.elements_["a"].adds_nofollow = true;
  p.elements_["area"].adds_nofollow = true;
  for (std::string_view tag : {"br", "hr", "wbr", "img", "col", "area", "input"}) {
    auto it = p.elements_.find(tag);
    if (it != p.elements_.end()) it->second.is_void = true;
  }
  return p;
}

const Policy& Policy::Plain() {
  static const Policy policy = Build(false);
  return policy;
}

const Policy& Policy::Github() {
  static const Policy policy = Build(true);
  return policy;
}

// ---------------------------------------------------------------------------------------------
// Output.

void AppendEscaped(std::string& out, std::string_view text) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char* entity = nullptr;
    switch (text[i]) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        entity = "&quot;";
        break;
      case '\0':
        entity = "\xEF\xBF\xBD";
        break;
      default:
        continue;
    }
    out.append(text.substr(start, i - start));
    out.append(entity);
    start = i + 1;
  }
  out.append(text.substr(start));
}

bool HasRelToken(std::string_view rel, std::string_view token) {
  size_t i = 0;
  while (i < rel.size()) {
    while (i < rel.size() && IsAsciiSpace(rel[i])) ++i;
    size_t start = i;
    while (i < rel.size() && !IsAsciiSpace(rel[i])) ++i;
    if (i > start && EqualsIgnoreCase(rel.substr(start, i - start), token)) return true;
  }
  return false;
}

// Writes the start tag of a kept element into `out`; returns false (writing nothing) when the
// element needs attributes and none survived.
template <typename Attributes>
bool WriteStartTag(std::string& out, const ElementRule& rule, const Policy& policy,
                   const Attributes& attributes, bool self_closing) {
  size_t mark = out.size();
  out += '<';
  out += rule.name;
  bool any = false;
  bool has_href = false;
  size_t rel_value_end = std::string::npos;  // where a kept rel value ends in `out`
  std::string kept_rel;
  for (const auto& [name, value] : attributes) {
    const AttributeRule* matched = nullptr;
    std::optional<std::string> v = policy.CheckAttribute(rule, name, value, &matched);
    if (!v) continue;
    any = true;
    out += ' ';
    out += matched->name;
    out += "=\"";
    AppendEscaped(out, *v);
    if (matched->name == "href") has_href = true;
    if (matched->name == "rel") {
      rel_value_end = out.size();
      kept_rel = *v;
    }
    out += '"';
  }
  if (!any && rule.needs_attributes) {
    out.resize(mark);
    return false;
  }
  if (has_href && rule.adds_nofollow) {
    if (rel_value_end == std::string::npos) {
      out += " rel=\"nofollow\"";
    } else if (!HasRelToken(kept_rel, "nofollow")) {
      out.insert(rel_value_end, kept_rel.empty() ? "nofollow" : " nofollow");
    }
  }
  out += (rule.is_void && self_closing) ? " />" : ">";
  return true;
}

// ---------------------------------------------------------------------------------------------
// The gumbo walk.

struct GumboAttributes {
  const GumboVector* v;
  struct Iterator {
    const GumboVector* v;
    unsigned i;
    std::pair<std::string_view, std::string_view> operator*() const {
      const auto* a = static_cast<const GumboAttribute*>(v->data[i]);
      return {a->name, a->value};
    }
    Iterator& operator++() {
      ++i;
      return *this;
    }
    bool operator!=(const Iterator& o) const { return i != o.i; }
  };
  Iterator begin() const { return {v, 0}; }
  Iterator end() const { return {v, v->length}; }
};

// The lower-case name of an element; for tags gumbo does not know, taken from the source.
std::string_view ElementName(const GumboElement& e, std::string& buffer) {
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece piece = e.original_tag;
  gumbo_tag_from_original_text(&piece);
  buffer.assign(piece.data, piece.length);
  for (char& c : buffer) c = ToLowerAscii(c);
  return buffer;
}

bool IsSelfClosing(const GumboElement& e) {
  std::string_view tag(e.original_tag.data, e.original_tag.length);
  return tag.size() >= 2 && tag.substr(tag.size() - 2) == "/>";
}

std::string SanitizeWithGumbo(std::string_view html, const Policy& policy) {
  std::string out;
  if (html.empty()) return out;
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_BODY;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  options.max_errors = 0;
  GumboOutput* parsed = gumbo_parse_with_options(&options, html.data(), html.size());
  out.reserve(html.size() + html.size() / 8);

  struct Frame {
    const GumboVector* children;
    unsigned next;
    std::string_view close;  // end tag written after the children, empty when unwrapped
  };
  std::vector<Frame> stack;
  stack.push_back({&parsed->root->v.element.children, 0, {}});
  std::string name_buffer;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.children->length) {
      if (!top.close.empty()) {
        out += "</";
        out += top.close;
        out += '>';
      }
      stack.pop_back();
      continue;
    }
    const auto* node = static_cast<const GumboNode*>(top.children->data[top.next++]);
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        AppendEscaped(out, node->v.text.text);
        break;
      case GUMBO_NODE_COMMENT:
      case GUMBO_NODE_DOCUMENT:
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& e = node->v.element;
        std::string_view name = ElementName(e, name_buffer);
        const ElementRule* rule = nullptr;
        Policy::Action action = Policy::Action::kUnwrap;
        if (e.tag_namespace == GUMBO_NAMESPACE_HTML) {
          action = policy.Classify(name, &rule);
        } else if (Policy::IsDroppedWithContent(name)) {
          action = Policy::Action::kDropWithContent;
        }
        if (action == Policy::Action::kDropWithContent) break;
        std::string_view close;
        if (action == Policy::Action::kKeep &&
            WriteStartTag(out, *rule, policy, GumboAttributes{&e.attributes}, IsSelfClosing(e))) {
          if (rule->is_void) break;
          close = rule->name;
          // The parser drops one line feed right after <pre>; keep a second one alive.
          if (e.tag == GUMBO_TAG_PRE && e.children.length > 0) {
            const auto* first = static_cast<const GumboNode*>(e.children.data[0]);
            if ((first->type == GUMBO_NODE_TEXT || first->type == GUMBO_NODE_WHITESPACE) &&
                first->v.text.text[0] == '\n') {
              out += '\n';
            }
          }
        }
        stack.push_back({&e.children, 0, close});
        break;
      }
    }
  }
  gumbo_destroy_output(&options, parsed);
  return out;
}

}  // namespace

std::string SanitizeHtml(std::string_view html) { return SanitizeWithGumbo(html, Policy::Plain()); }

std::string SanitizeGithubHtml(std::string_view html) {
  return SanitizeWithGumbo(html, Policy::Github());
}

}  // namespace velto::render

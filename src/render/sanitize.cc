#include "render/sanitize.h"

#include "base/html_text.h"
#include "base/unicode.h"
#include "base/utf8.h"

// The library's own headers rather than its api.h (which cannot be included with them): the
// nesting bound reads the tree builder's stacks.
#include <myhtml/callback.h>
#include <myhtml/myhtml.h>
#include <myhtml/tree.h>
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

  // Whether an attribute of this name has a rule on this element or on every element.
  bool HasRule(const ElementRule& element, std::string_view name) const {
    for (const AttributeRule& r : element.attributes) {
      if (r.name == name) return true;
    }
    for (const AttributeRule& r : global_) {
      if (r.name == name) return true;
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
  // Of attributes with the same name a browser uses the first; only names with a rule matter,
  // so this list stays as short as the rules.
  std::vector<std::string_view> seen;
  for (const auto& [name, value] : attributes) {
    if (!policy.HasRule(rule, name)) continue;
    bool repeated = false;
    for (std::string_view earlier : seen) repeated = repeated || earlier == name;
    if (repeated) continue;
    seen.push_back(name);
    const AttributeRule* matched = nullptr;
    std::optional<std::string> v = policy.CheckAttribute(rule, name, value, &matched);
    if (!v) continue;
    any = true;
    out += ' ';
    out += matched->name;
    out += "=\"";
    AppendHtmlAttribute(out, *v);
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
// The parse and the walk. myhtml builds the tree: it measured about 2.4 times faster than gumbo
// on renderer output (sanitize_benchmark.cc). Each call owns its parser objects, so calls on
// different threads share nothing mutable.

// The attributes of one element in source order, as (name, value) pairs.
class MyhtmlAttributes {
 public:
  explicit MyhtmlAttributes(myhtml_tree_node_t* node) : node_(node) {}

  class Iterator {
   public:
    explicit Iterator(myhtml_tree_attr_t* a) : a_(a) {}
    std::pair<std::string_view, std::string_view> operator*() const {
      size_t key_length = 0;
      size_t value_length = 0;
      const char* key = myhtml_attribute_key(a_, &key_length);
      const char* value = myhtml_attribute_value(a_, &value_length);
      return {key == nullptr ? std::string_view() : std::string_view(key, key_length),
              value == nullptr ? std::string_view() : std::string_view(value, value_length)};
    }
    Iterator& operator++() {
      a_ = myhtml_attribute_next(a_);
      return *this;
    }
    bool operator!=(const Iterator& other) const { return a_ != other.a_; }

   private:
    myhtml_tree_attr_t* a_;
  };
  Iterator begin() const { return Iterator(myhtml_node_attribute_first(node_)); }
  Iterator end() const { return Iterator(nullptr); }

 private:
  myhtml_tree_node_t* node_;
};

std::string_view NodeText(myhtml_tree_node_t* node) {
  size_t length = 0;
  const char* text = myhtml_node_text(node, &length);
  return text == nullptr ? std::string_view() : std::string_view(text, length);
}

// ---------------------------------------------------------------------------------------------
// Bounds on the parser's work. An HTML parser does more than linear work in three cases, each
// of which a text of a few hundred kilobytes turns into minutes:
//  - it looks elements up in its stack of open elements for most tags, so a text nested n deep
//    costs the square of n;
//  - each text reopens every formatting element still active (<div><b id=1></div>x<div><b
//    id=2></div>x... reopens them all every time), which makes output of the square of the input;
//  - text after a tag it ignores (x</b>x</b>...) is appended to the text before, and this parser
//    copies the whole text on each append.
// So before the tree builder takes each token, a start tag that would open an element beyond
// kOpenLimit open ones, or a formatting element when kFormattingLimit of them are active,
// becomes a comment (which the walk drops): the element goes, its content stays where the
// nesting stopped. And a text node that has grown by kMergeLimit appends gets an empty comment
// after it, so the next text starts a node of its own (the walk writes both texts in a row, so
// the output is the same). No real page comes near any of the bounds.

constexpr size_t kFormattingLimit = 16;
// Beyond the open elements, one start tag may open three more (a cell opens its table's body and
// row) and a text reopens the active formatting elements.
constexpr size_t kOpenLimit = static_cast<size_t>(kMaxNestingDepth) - kFormattingLimit - 4;
constexpr int kMergeLimit = 32;

// The formatting elements of HTML, which stay active past the end of their parent.
bool IsFormatting(myhtml_tag_id_t tag) {
  switch (tag) {
    case MyHTML_TAG_A:
    case MyHTML_TAG_B:
    case MyHTML_TAG_BIG:
    case MyHTML_TAG_CODE:
    case MyHTML_TAG_EM:
    case MyHTML_TAG_FONT:
    case MyHTML_TAG_I:
    case MyHTML_TAG_NOBR:
    case MyHTML_TAG_S:
    case MyHTML_TAG_SMALL:
    case MyHTML_TAG_STRIKE:
    case MyHTML_TAG_STRONG:
    case MyHTML_TAG_TT:
    case MyHTML_TAG_U:
      return true;
    default:
      return false;
  }
}

// Elements that open no level (void) or one level of text only: they are let through at the
// bound, so images and line breaks stay and script content stays with its element.
bool OpensNoNesting(myhtml_tag_id_t tag) {
  switch (tag) {
    case MyHTML_TAG_AREA:
    case MyHTML_TAG_BASE:
    case MyHTML_TAG_BASEFONT:
    case MyHTML_TAG_BGSOUND:
    case MyHTML_TAG_BR:
    case MyHTML_TAG_COL:
    case MyHTML_TAG_EMBED:
    case MyHTML_TAG_FRAME:
    case MyHTML_TAG_HR:
    case MyHTML_TAG_IMAGE:
    case MyHTML_TAG_IMG:
    case MyHTML_TAG_INPUT:
    case MyHTML_TAG_KEYGEN:
    case MyHTML_TAG_LINK:
    case MyHTML_TAG_META:
    case MyHTML_TAG_PARAM:
    case MyHTML_TAG_SOURCE:
    case MyHTML_TAG_TRACK:
    case MyHTML_TAG_WBR:
    case MyHTML_TAG_IFRAME:
    case MyHTML_TAG_NOEMBED:
    case MyHTML_TAG_NOFRAMES:
    case MyHTML_TAG_NOSCRIPT:
    case MyHTML_TAG_PLAINTEXT:
    case MyHTML_TAG_SCRIPT:
    case MyHTML_TAG_STYLE:
    case MyHTML_TAG_TEXTAREA:
    case MyHTML_TAG_TITLE:
    case MyHTML_TAG_XMP:
      return true;
    default:
      return false;
  }
}

bool IsHtml(const myhtml_tree_node_t* node, myhtml_tag_id_t tag) {
  return node->tag_id == tag && node->ns == MyHTML_NAMESPACE_HTML;
}

// How many formatting elements are active after the last marker (a cell, caption or object
// starts a new run), counting up to `limit`.
size_t ActiveFormatting(myhtml_tree_t* tree, size_t limit) {
  const myhtml_tree_list_t* active = tree->active_formatting;
  size_t count = 0;
  for (size_t i = active->length; i > 0 && count < limit; --i) {
    if (myhtml_tree_active_formatting_is_marker(tree, active->list[i - 1])) break;
    ++count;
  }
  return count;
}

// A text node that further text may be appended to, and how often it has grown.
struct WatchedText {
  myhtml_tree_node_t* node = nullptr;
  size_t length = 0;
  int growths = 0;
};

// The state of the bounds during one parse.
struct ParseBounds {
  // Text goes after the last child of the current node, or, in a table, before the table.
  WatchedText lastChild;
  WatchedText beforeTable;
};

size_t TextLength(myhtml_tree_node_t* node) {
  size_t length = 0;
  myhtml_node_text(node, &length);
  return length;
}

// Notes whether `candidate` (where the next text would be appended) is a text node that has
// grown since the last look, and separates it from what follows once it grew kMergeLimit times.
// Other nodes leave the watch as it is: text may go elsewhere for a while and come back.
void WatchAppends(myhtml_tree_t* tree, WatchedText& watched, myhtml_tree_node_t* candidate) {
  if (candidate == nullptr || candidate->tag_id != MyHTML_TAG__TEXT) return;
  const size_t length = TextLength(candidate);
  if (candidate != watched.node) {
    watched = {candidate, length, 0};
    return;
  }
  if (length == watched.length) return;
  watched.length = length;
  if (++watched.growths < kMergeLimit) return;
  myhtml_node_insert_after(candidate,
                           myhtml_node_create(tree, MyHTML_TAG__COMMENT, MyHTML_NAMESPACE_HTML));
  watched = {};
}

// Where table text goes: before the table that holds the current node, when the current node is
// a table or one of its sections or rows.
myhtml_tree_node_t* BeforeOpenTable(myhtml_tree_t* tree, myhtml_tree_node_t* current) {
  if (!IsHtml(current, MyHTML_TAG_TABLE) && !IsHtml(current, MyHTML_TAG_TBODY) &&
      !IsHtml(current, MyHTML_TAG_THEAD) && !IsHtml(current, MyHTML_TAG_TFOOT) &&
      !IsHtml(current, MyHTML_TAG_TR)) {
    return nullptr;
  }
  const myhtml_tree_list_t* open = tree->open_elements;
  for (size_t i = open->length; i > 0; --i) {
    myhtml_tree_node_t* node = open->list[i - 1];
    if (IsHtml(node, MyHTML_TAG_TABLE)) return node->prev;
  }
  return nullptr;
}

// Called by the parser for each token before the tree builder takes it (the single-threaded
// mode builds the tree token by token).
void* BoundParse(myhtml_tree_t* tree, myhtml_token_node_t* token, void* context) {
  auto* bounds = static_cast<ParseBounds*>(context);
  if (myhtml_tree_node_t* current = myhtml_tree_current_node(tree)) {
    WatchAppends(tree, bounds->lastChild, current->last_child);
    WatchAppends(tree, bounds->beforeTable, BeforeOpenTable(tree, current));
  }
  const myhtml_tag_id_t tag = myhtml_token_node_tag_id(token);
  if (tag < MyHTML_TAG_A || tag == MyHTML_TAG__END_OF_FILE || myhtml_token_node_is_close(token)) {
    return context;
  }
  const bool deep = tree->open_elements->length >= kOpenLimit && !OpensNoNesting(tag);
  if (deep || (IsFormatting(tag) && ActiveFormatting(tree, kFormattingLimit) >= kFormattingLimit)) {
    token->tag_id = MyHTML_TAG__COMMENT;
  }
  return context;
}

// A parser object and its tree, made once per thread and cleaned after each parse, so that a
// parse reuses the memory of the one before instead of asking the system for fresh pages
// (making and destroying them cost more than parsing an ordinary page).
struct MyhtmlParser {
  MyhtmlParser() {
    myhtml = myhtml_create();
    if (myhtml == nullptr || myhtml_init(myhtml, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0) !=
                                 MyHTML_STATUS_OK) {
      return;
    }
    tree = myhtml_tree_create();
    if (tree != nullptr && myhtml_tree_init(tree, myhtml) != MyHTML_STATUS_OK) {
      myhtml_tree_destroy(tree);
      tree = nullptr;
    }
  }
  ~MyhtmlParser() {
    if (tree != nullptr) myhtml_tree_destroy(tree);
    if (myhtml != nullptr) myhtml_destroy(myhtml);
  }
  MyhtmlParser(const MyhtmlParser&) = delete;
  MyhtmlParser& operator=(const MyhtmlParser&) = delete;

  myhtml_t* myhtml = nullptr;
  myhtml_tree_t* tree = nullptr;  // null when the parser could not be set up
};

// Inputs up to this size are parsed by the thread's kept parser, which then holds the memory of
// the largest of them (a few times its size) until the thread ends; larger ones get a parser of
// their own, released at once.
constexpr size_t kKeptParserInput = 256 * 1024;

// Owns one parse: the tree it was parsed into, cleaned (kept parser) or destroyed with it.
class MyhtmlParse {
 public:
  MyhtmlParse() = default;
  MyhtmlParse(const MyhtmlParse&) = delete;
  MyhtmlParse& operator=(const MyhtmlParse&) = delete;
  ~MyhtmlParse() {
    if (kept_ != nullptr) {
      myhtml_tree_clean(kept_->tree);
      kept_busy_ = false;
    }
  }

  // Parses `html` as the content of a body element; returns the fragment's root (whose children
  // are the parsed nodes), or nullptr when the parser could not be set up or failed.
  myhtml_tree_node_t* Fragment(std::string_view html) {
    MyhtmlParser* parser = nullptr;
    if (html.size() <= kKeptParserInput && !kept_busy_) {
      thread_local MyhtmlParser kept;
      if (kept.tree != nullptr) {
        kept_ = &kept;
        kept_busy_ = true;
        parser = &kept;
      }
    }
    if (parser == nullptr) {
      own_.emplace();
      parser = &*own_;
    }
    if (parser->tree == nullptr) return nullptr;
    tree_ = parser->tree;
    myhtml_callback_before_token_done_set(tree_, BoundParse, &bounds_);
    if (myhtml_parse_fragment_single(tree_, MyENCODING_UTF_8, html.data(), html.size(),
                                     MyHTML_TAG_BODY, MyHTML_NAMESPACE_HTML) != MyHTML_STATUS_OK) {
      return nullptr;
    }
    return myhtml_tree_get_node_html(tree_);
  }

  std::string_view TagName(myhtml_tree_node_t* node) const {
    size_t length = 0;
    const char* name = myhtml_tag_name_by_id(tree_, myhtml_node_tag_id(node), &length);
    return name == nullptr ? std::string_view() : std::string_view(name, length);
  }

 private:
  // Whether this thread's kept parser is in use (a parse within a parse takes its own).
  static thread_local bool kept_busy_;
  MyhtmlParser* kept_ = nullptr;
  std::optional<MyhtmlParser> own_;
  myhtml_tree_t* tree_ = nullptr;
  ParseBounds bounds_;
};
thread_local bool MyhtmlParse::kept_busy_ = false;

// Writes a kept or unwrapped element's start tag and says whether to visit its children, which
// end tag (if any) follows them, and the name of the element when it is kept.
struct Entered {
  bool descend = false;
  std::string_view close;
  std::string_view kept;
};

Entered Enter(std::string& out, const MyhtmlParse& parse, const Policy& policy,
              myhtml_tree_node_t* node) {
  myhtml_tag_id_t tag = myhtml_node_tag_id(node);
  switch (tag) {
    case MyHTML_TAG__TEXT:
      AppendHtmlText(out, NodeText(node), HtmlNul::kReplace);
      return {};
    case MyHTML_TAG__COMMENT:
    case MyHTML_TAG__DOCTYPE:
    case MyHTML_TAG__UNDEF:
      return {};
    default:
      break;
  }
  std::string_view name = parse.TagName(node);
  const ElementRule* rule = nullptr;
  Policy::Action action = Policy::Action::kUnwrap;
  if (myhtml_node_namespace(node) == MyHTML_NAMESPACE_HTML) {
    action = policy.Classify(name, &rule);
  } else if (Policy::IsDroppedWithContent(name)) {
    action = Policy::Action::kDropWithContent;  // script, style and title inside SVG
  }
  if (action == Policy::Action::kDropWithContent) return {};
  if (action == Policy::Action::kUnwrap ||
      !WriteStartTag(out, *rule, policy, MyhtmlAttributes(node), myhtml_node_is_close_self(node))) {
    return {true, {}, {}};
  }
  if (rule->is_void) return {false, {}, rule->name};
  // The parser drops one line feed right after <pre>; a second one must survive a re-parse.
  if (tag == MyHTML_TAG_PRE) {
    myhtml_tree_node_t* first = myhtml_node_child(node);
    if (first != nullptr && myhtml_node_tag_id(first) == MyHTML_TAG__TEXT) {
      std::string_view text = NodeText(first);
      if (!text.empty() && text[0] == '\n') out += '\n';
    }
  }
  return {true, rule->name, rule->name};
}

void WriteClose(std::string& out, std::string_view name) {
  if (name.empty()) return;
  out += "</";
  out += name;
  out += '>';
}

// Writes `top` and everything below it, depth-first over child, sibling and parent links, and
// returns the name of `top` when it is a kept element. `closes` (empty on entry and on return)
// holds the end tag owed by each open level below `top` (empty for an unwrapped element); the
// caller lends it so that its space is reused.
std::string_view WriteSubtree(std::string& out, const MyhtmlParse& parse, const Policy& policy,
                              myhtml_tree_node_t* top, std::vector<std::string_view>& closes) {
  std::string_view kept;
  myhtml_tree_node_t* node = top;
  while (true) {
    Entered entered = Enter(out, parse, policy, node);
    if (node == top) kept = entered.kept;
    myhtml_tree_node_t* child = entered.descend ? myhtml_node_child(node) : nullptr;
    if (child != nullptr) {
      closes.push_back(entered.close);
      node = child;
      continue;
    }
    WriteClose(out, entered.close);
    while (true) {
      if (node == top) return kept;
      if (myhtml_tree_node_t* next = myhtml_node_next(node)) {
        node = next;
        break;
      }
      node = myhtml_node_parent(node);
      WriteClose(out, closes.back());
      closes.pop_back();
    }
  }
}

// Where the token that made `node` begins in the parsed text.
size_t SourceOf(myhtml_tree_node_t* node) {
  if (myhtml_node_token(node) == nullptr) return SanitizedNode::kNoSource;
  return myhtml_node_element_position(node).begin;
}

// Returns `in` with every ill-formed UTF-8 sequence replaced by U+FFFD the way a browser's UTF-8
// decoder does it (each maximal invalid subpart once), and every NUL byte too, or nothing when
// there is neither. myhtml passes invalid bytes through and garbles multi-byte text next to a NUL
// (found by fuzzing); the Markdown renderer already turns NUL into U+FFFD, so its output never
// meets this difference from a browser, which would drop a NUL in text.
std::optional<std::string> CleanInput(std::string_view in) {
  std::optional<std::string> out;
  size_t i = 0;
  size_t copied = 0;  // bytes of `in` already appended to *out
  while (i < in.size()) {
    auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80 && b != 0) {
      ++i;
      continue;
    }
    if (const size_t n = b == 0 ? 0 : Utf8SequenceLength(in, i); n != 0) {
      i += n;
      continue;
    }
    if (!out) {
      out.emplace();
      out->reserve(in.size() + 16);
    }
    out->append(in.substr(copied, i - copied));
    out->append(kUtf8Replacement);
    i += Utf8MaximalSubpart(in, i);
    copied = i;
  }
  if (out) out->append(in.substr(copied));
  return out;
}

// The input as text only, for the case that the parser itself fails (out of memory).
std::string EscapedText(std::string_view html) {
  std::string out;
  AppendHtmlText(out, html, HtmlNul::kReplace);
  return out;
}

// Sanitizes `html`; with `nodes`, also says where each top-level node of the parse and each of
// its children lies in the result.
std::string Sanitize(std::string_view html, const Policy& policy,
                     std::vector<SanitizedNode>* nodes = nullptr) {
  std::string out;
  if (html.empty()) return out;
  std::optional<std::string> repaired = CleanInput(html);
  if (repaired) html = *repaired;
  MyhtmlParse parse;
  myhtml_tree_node_t* root = parse.Fragment(html);
  if (root == nullptr) {
    out = EscapedText(html);
    if (nodes != nullptr) nodes->push_back({0, out.size(), 0, {}, {}});
    return out;
  }
  out.reserve(html.size() + html.size() / 8);

  std::vector<std::string_view> closes;
  for (myhtml_tree_node_t* top = myhtml_node_child(root); top != nullptr;
       top = myhtml_node_next(top)) {
    if (nodes == nullptr) {
      WriteSubtree(out, parse, policy, top, closes);
      continue;
    }
    SanitizedNode node{out.size(), 0, SourceOf(top), {}, {}};
    const Entered entered = Enter(out, parse, policy, top);
    node.element = entered.kept;
    if (entered.descend) {
      for (myhtml_tree_node_t* child = myhtml_node_child(top); child != nullptr;
           child = myhtml_node_next(child)) {
        SanitizedNode& written = node.children.emplace_back();
        written.begin = out.size();
        written.source = SourceOf(child);
        written.element = WriteSubtree(out, parse, policy, child, closes);
        written.end = out.size();
      }
    }
    WriteClose(out, entered.close);
    node.end = out.size();
    nodes->push_back(std::move(node));
  }
  return out;
}

}  // namespace

std::string SanitizeHtml(std::string_view html) { return Sanitize(html, Policy::Plain()); }

std::string SanitizeGithubHtml(std::string_view html) { return Sanitize(html, Policy::Github()); }

SanitizedHtml SanitizeHtmlNodes(std::string_view html) {
  SanitizedHtml result;
  result.html = Sanitize(html, Policy::Plain(), &result.nodes);
  return result;
}

}  // namespace velto::render

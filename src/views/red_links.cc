#include "views/red_links.h"

#include <cstdint>
#include <vector>

#include "base/utf8.h"
#include "http/escape.h"
#include "hystra/diff.h"

namespace velto::views {
namespace {

bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Undoes the character references that can stand in an attribute value: numeric ones (with or
// without the ";", as browsers read them) and &amp; &lt; &gt; &quot; &apos; &Tab; &NewLine;.
// Other named references are kept as written and reported through `unknown`; none of them
// stands for an ASCII letter, digit or blank, so a class name or a blank cannot hide in one.
std::string DecodeReferences(std::string_view value, bool* unknown) {
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"amp;", '&'},   {"lt;", '<'},   {"gt;", '>'},       {"quot;", '"'},
      {"apos;", '\''}, {"Tab;", '\t'}, {"NewLine;", '\n'},
  };
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    if (value[i] != '&') {
      out += value[i++];
      continue;
    }
    std::string_view rest = value.substr(i + 1);
    if (!rest.empty() && rest[0] == '#') {
      const bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
      std::size_t j = hex ? 2 : 1;
      uint32_t cp = 0;
      const std::size_t digits_at = j;
      for (; j < rest.size(); ++j) {
        const char c = rest[j];
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) break;
        cp = cp > 0x10FFFF ? cp : cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
      }
      if (j > digits_at) {
        if (j < rest.size() && rest[j] == ';') ++j;
        if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
        AppendUtf8(out, static_cast<char32_t>(cp));
        i += 1 + j;
        continue;
      }
    }
    bool matched = false;
    for (const auto& [name, c] : kNamed) {
      if (rest.starts_with(name)) {
        out += c;
        i += 1 + name.size();
        matched = true;
        break;
      }
    }
    if (matched) continue;
    if (unknown != nullptr) *unknown = true;
    out += value[i++];
  }
  return out;
}

struct Attribute {
  std::string_view name;
  std::optional<std::string_view> value;  // as written, between its quotes
};

// An <a> start tag read whole in the sanitizer's form: `attributes_end` is where the tag's
// closing ("  >" or "/>", with any blanks before it) begins and `end` is just past it.
struct Tag {
  std::vector<Attribute> attributes;
  std::size_t attributes_end = 0;
  std::size_t end = 0;
};

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':';
}

// Reads the tag that starts with "<a" and a blank at `start`; nullopt when it is in any other
// form.
std::optional<Tag> ReadTag(std::string_view html, std::size_t start) {
  Tag tag;
  std::size_t i = start + 2;
  for (;;) {
    const std::size_t before_blanks = i;
    while (i < html.size() && IsHtmlSpace(html[i])) ++i;
    if (i >= html.size()) return std::nullopt;
    if (html[i] == '>' || html.substr(i, 2) == "/>") {
      tag.attributes_end = before_blanks;
      tag.end = i + (html[i] == '>' ? 1 : 2);
      return tag;
    }
    if (i == before_blanks) return std::nullopt;  // attributes are separated by blanks
    const std::size_t name_start = i;
    while (i < html.size() && IsNameChar(html[i])) ++i;
    if (i == name_start || i >= html.size()) return std::nullopt;
    Attribute attribute{html.substr(name_start, i - name_start), std::nullopt};
    if (html[i] == '=') {
      if (i + 1 >= html.size() || html[i + 1] != '"') return std::nullopt;
      const std::size_t close = html.find('"', i + 2);
      if (close == std::string_view::npos) return std::nullopt;
      attribute.value = html.substr(i + 2, close - i - 2);
      i = close + 1;
    } else if (!IsHtmlSpace(html[i]) && html[i] != '>' && html[i] != '/') {
      return std::nullopt;
    }
    tag.attributes.push_back(attribute);
  }
}

const Attribute* Find(const Tag& tag, std::string_view name) {
  for (const Attribute& a : tag.attributes) {
    if (a.name == name) return &a;  // the browser takes the first of repeated attributes
  }
  return nullptr;
}

// The class names of a class value, without "missing"; whether it held "missing".
std::vector<std::string> ClassNamesWithoutMissing(std::string_view value, bool* had_missing) {
  const std::string decoded = DecodeReferences(value, nullptr);
  std::vector<std::string> names;
  std::size_t i = 0;
  while (i < decoded.size()) {
    while (i < decoded.size() && IsHtmlSpace(decoded[i])) ++i;
    const std::size_t start = i;
    while (i < decoded.size() && !IsHtmlSpace(decoded[i])) ++i;
    if (i == start) continue;
    std::string name = decoded.substr(start, i - start);
    if (name == "missing") {
      *had_missing = true;
    } else {
      names.push_back(std::move(name));
    }
  }
  return names;
}

}  // namespace

std::optional<std::string> PageLinkTarget(std::string_view href) {
  bool unknown = false;
  const std::string url = DecodeReferences(href, &unknown);
  if (unknown || url.size() < 2 || url[0] != '/' || url[1] == '/') return std::nullopt;
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
  }
  const std::size_t slash = url.find('/', 1);
  if (slash == std::string::npos || std::string_view(url).substr(slash) != "/view") {
    return std::nullopt;
  }
  const std::string_view segment = std::string_view(url).substr(1, slash - 1);
  if (segment.find_first_of("\\?#") != std::string_view::npos) return std::nullopt;
  Result<std::string> name = http::PercentDecode(segment);
  if (!name.ok() || *name == "." || *name == ".." || *name == "ls" || *name == "static") {
    return std::nullopt;
  }
  return std::move(*name);
}

RedLinks::RedLinks(Exists exists, Key key, std::size_t max_lookups)
    : RedLinks(
          [exists = std::move(exists)](const std::vector<std::string>& names) {
            std::vector<bool> out;
            out.reserve(names.size());
            for (const std::string& name : names) out.push_back(exists(name));
            return out;
          },
          std::move(key), max_lookups) {}

std::string RedLinks::Mark(std::string_view html) {
  // The <a> tags in the sanitizer's form with what marking needs of them, found first, so that
  // the pages of all their links are looked up together.
  struct Link {
    std::size_t at;
    Tag tag;
    const Attribute* klass;
    const Attribute* title;
    std::string key;  // of the page it leads to; empty when it is no page link
  };
  std::vector<Link> links;
  std::vector<std::string> asked;  // the pages to look up
  std::vector<std::string> asked_keys;  // their keys (in known_, as not missing until asked)
  std::size_t i = 0;
  while ((i = html.find("<a", i)) != std::string_view::npos) {
    if (i + 2 >= html.size() || !IsHtmlSpace(html[i + 2])) {
      i += 2;
      continue;
    }
    std::optional<Tag> tag = ReadTag(html, i);
    if (!tag) {
      i += 2;
      continue;
    }
    const std::size_t at = i;
    i = tag->end;
    const Attribute* href = Find(*tag, "href");
    std::optional<std::string> target;
    if (href != nullptr && href->value) target = PageLinkTarget(*href->value);
    const Attribute* klass = Find(*tag, "class");
    if (!target && (klass == nullptr || !klass->value)) continue;
    std::string key;
    if (target) {
      key = key_(*target);
      if (!known_.contains(key)) {
        if (known_.size() >= max_lookups_) {
          exceeded_ = true;
          key.clear();  // left unmarked
        } else {
          known_.emplace(key, false);
          asked_keys.push_back(key);
          asked.push_back(std::move(*target));
        }
      }
    }
    // A moved vector keeps its elements where they are: the attributes' addresses hold.
    const Attribute* title = Find(*tag, "title");
    links.push_back(Link{at, std::move(*tag), klass, title, std::move(key)});
  }
  if (!asked.empty()) {
    const std::vector<bool> exist = exist_(asked);
    for (std::size_t n = 0; n < asked_keys.size(); ++n) {
      known_[asked_keys[n]] = n < exist.size() && !exist[n];
    }
  }

  std::string out;
  std::size_t copied = 0;
  for (const Link& link : links) {
    const Tag* tag = &link.tag;
    const Attribute* klass = link.klass;
    const Attribute* title = link.title;
    const bool missing = !link.key.empty() && known_.at(link.key);
    bool had_missing = false;
    std::vector<std::string> names;
    if (klass != nullptr && klass->value)
      names = ClassNamesWithoutMissing(*klass->value, &had_missing);
    if (!had_missing && !missing) continue;
    if (missing) names.emplace_back("missing");

    std::string rewritten = "<a";
    auto append_class = [&] {
      if (names.empty()) return;
      rewritten += " class=\"";
      for (std::size_t n = 0; n < names.size(); ++n) {
        if (n > 0) rewritten += ' ';
        rewritten += http::HtmlEscape(names[n]);
      }
      rewritten += '"';
    };
    for (const Attribute& a : tag->attributes) {
      if (&a == klass) {
        append_class();
        continue;
      }
      rewritten += ' ';
      rewritten += a.name;
      const bool retitle = &a == title && missing;
      if (!a.value && !retitle) continue;
      const std::string_view value = a.value.value_or("");
      rewritten += "=\"";
      rewritten += value;
      if (retitle) {
        rewritten += value.empty() ? "" : " (";
        rewritten += kMissingPageTitle;
        rewritten += value.empty() ? "" : ")";
      }
      rewritten += '"';
    }
    if (klass == nullptr) append_class();
    if (missing && title == nullptr) {
      rewritten += " title=\"";
      rewritten += kMissingPageTitle;
      rewritten += '"';
    }
    rewritten += html.substr(tag->attributes_end, tag->end - tag->attributes_end);

    out.append(html.substr(copied, link.at - copied));
    out += rewritten;
    copied = tag->end;
  }
  if (copied == 0) return std::string(html);
  out.append(html.substr(copied));
  return out;
}

namespace {
// What an entry costs beyond its texts: the list node, the index's node and the shared string.
constexpr std::size_t kMarkedOverhead = 256;
}  // namespace

std::shared_ptr<const std::string> MarkedRenderings::Find(const std::string& page,
                                                          std::string_view rendering,
                                                          std::string_view stamp,
                                                          std::size_t max_lookups) {
  if (max_bytes_ == 0 || stamp.empty()) return nullptr;
  std::lock_guard lock(mu_);
  auto it = index_.find(page);
  if (it == index_.end()) return nullptr;
  const Entry& entry = *it->second;
  if (entry.stamp != stamp || entry.lookups > max_lookups || entry.rendering != rendering) {
    return nullptr;
  }
  order_.splice(order_.begin(), order_, it->second);
  return entry.marked;
}

void MarkedRenderings::Insert(const std::string& page, std::string rendering, std::string stamp,
                              std::size_t lookups, std::string marked) {
  if (max_bytes_ == 0 || stamp.empty()) return;
  const std::size_t bytes = kMarkedOverhead + 2 * page.size() + rendering.size() + stamp.size() +
                            marked.size();
  if (bytes > max_bytes_ / 8) return;
  auto shared = std::make_shared<const std::string>(std::move(marked));
  std::lock_guard lock(mu_);
  if (auto it = index_.find(page); it != index_.end()) EraseLocked(it->second);
  while (!order_.empty() && bytes_ + bytes > max_bytes_) EraseLocked(std::prev(order_.end()));
  order_.push_front(
      Entry{page, std::move(rendering), std::move(stamp), lookups, std::move(shared), bytes});
  index_.emplace(page, order_.begin());
  bytes_ += bytes;
}

std::size_t MarkedRenderings::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

void MarkedRenderings::EraseLocked(Order::iterator it) {
  bytes_ -= it->bytes;
  index_.erase(it->page);
  order_.erase(it);
}

}  // namespace velto::views

#include "page/page_file.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <vector>

namespace velto::page {
namespace {

// Length of the valid UTF-8 sequence starting at s[i] (s[i] >= 0x80), or 0 when invalid.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const std::size_t left = s.size() - i;
  auto cont = [&](std::size_t k) { return (b(i + k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    const unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    const unsigned char c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

void Indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level), ' '); }

void Member(std::string& out, int level, std::string_view key) {
  Indent(out, level);
  out += '"';
  out += key;
  out += "\": ";
}

void StringMember(std::string& out, int level, std::string_view key, std::string_view value,
                  bool last = false) {
  Member(out, level, key);
  AppendJsonString(out, value);
  out += last ? "\n" : ",\n";
}

void BoolMember(std::string& out, int level, std::string_view key, bool value, bool last) {
  Member(out, level, key);
  out += value ? "true" : "false";
  out += last ? "\n" : ",\n";
}

// Whether writing the keys in numeric order also writes them in ascending order of their
// decimal text: true when no key is negative and all have the same number of digits (the
// 19-digit times of the years 2001 to 2286).
bool NumericOrderIsTextOrder(const std::map<int64_t, std::string>& diffs) {
  if (diffs.empty() || diffs.begin()->first < 0) return diffs.empty();
  const auto digits = [](int64_t v) { return std::to_string(v).size(); };
  return digits(diffs.begin()->first) == digits(diffs.rbegin()->first);
}

void AppendDiff(std::string& out, int64_t key, const std::string& delta, bool last) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, key).ptr;
  out += "   \"";
  out.append(digits, static_cast<std::size_t>(end - digits));
  out += "\": ";
  AppendJsonString(out, delta);
  out += last ? "\n" : ",\n";
}

void AppendDiffs(std::string& out, const std::map<int64_t, std::string>& diffs) {
  Member(out, 2, "Diffs");
  if (diffs.empty()) {
    out += "{}\n";
    return;
  }
  out += "{\n";
  if (NumericOrderIsTextOrder(diffs)) {
    std::size_t left = diffs.size();
    for (const auto& [key, delta] : diffs) AppendDiff(out, key, delta, --left == 0);
  } else {
    std::vector<std::pair<std::string, std::map<int64_t, std::string>::const_iterator>> items;
    items.reserve(diffs.size());
    for (auto it = diffs.begin(); it != diffs.end(); ++it) {
      items.emplace_back(std::to_string(it->first), it);
    }
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < items.size(); ++i) {
      AppendDiff(out, items[i].second->first, items[i].second->second, i + 1 == items.size());
    }
  }
  out += "  }\n";
}

bool ParseInt64(std::string_view s, int64_t* out) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (magnitude > limit) return false;
  *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// Streams a page file through Boost.JSON's event parser straight into a Page, or into a
// PageSummary, without building a document tree. Values of unknown members are skipped.
class PageFileReader {
 public:
  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  PageFileReader(Page* page, PageSummary* summary) : page_(page), summary_(summary) {}
  const std::string& error() const { return error_; }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
  bool on_number_part(string_view, error_code&) { return true; }

  bool on_object_begin(error_code& ec) {
    if (skip_ > 0 || slot_ == kIgnore) return Skip();
    switch (slot_) {
      case kTop:
        depth_ = 1;
        return true;
      case kText:
        depth_ = 2;
        return true;
      case kDiffs:
        depth_ = 3;
        diffs_.clear();
        keys_.clear();
        return true;
      default:
        return TypeError(ec);
    }
  }
  bool on_object_end(std::size_t, error_code&) {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (depth_ == 3) CommitDiffs();
    --depth_;
    return true;
  }
  bool on_array_begin(error_code& ec) {
    if (skip_ > 0 || slot_ == kIgnore) return Skip();
    return TypeError(ec);
  }
  bool on_array_end(std::size_t, error_code&) {
    --skip_;
    return true;
  }

  bool on_key_part(string_view s, std::size_t, error_code&) {
    if (skip_ == 0) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code& ec) {
    if (skip_ > 0) return true;
    key_.append(s.data(), s.size());
    const bool ok = SetSlotFromKey(ec);
    key_.clear();
    return ok;
  }

  bool on_string_part(string_view s, std::size_t, error_code& ec) {
    return AddString(s, /*last=*/false, ec);
  }
  bool on_string(string_view s, std::size_t, error_code& ec) {
    return AddString(s, /*last=*/true, ec);
  }
  bool on_int64(int64_t, string_view, error_code& ec) { return Scalar(ec); }
  bool on_uint64(uint64_t, string_view, error_code& ec) { return Scalar(ec); }
  bool on_double(double, string_view, error_code& ec) { return Scalar(ec); }
  bool on_bool(bool b, error_code& ec) {
    if (skip_ > 0 || slot_ == kIgnore) return true;
    bool* target = BoolTarget();
    if (target == nullptr) return TypeError(ec);
    *target = b;
    return true;
  }
  bool on_null(error_code& ec) {
    // A null keeps the value, except where only a text can stand.
    if (skip_ > 0 || slot_ == kIgnore) return true;
    if (slot_ == kTop || slot_ == kDiffValue) return TypeError(ec);
    return true;
  }

 private:
  enum Slot {
    kTop,
    kName,
    kText,
    kMeta,
    kRenderedPage,
    kIsLocked,
    kPassphraseToUnlock,
    kIsEncrypted,
    kIsPrimedForSelfDestruct,
    kCurrentText,
    kDiffs,
    kDiffValue,
    kIgnore
  };

  bool Skip() {
    ++skip_;
    return true;
  }

  bool Fail(std::string message, error_code& ec) {
    error_ = std::move(message);
    ec = boost::json::error::syntax;
    return false;
  }

  bool TypeError(error_code& ec) {
    switch (slot_) {
      case kTop:
        return Fail("page file is not a JSON object", ec);
      case kName:
        return Fail("Name is not a string", ec);
      case kMeta:
        return Fail("Meta is not a string", ec);
      case kRenderedPage:
        return Fail("RenderedPage is not a string", ec);
      case kPassphraseToUnlock:
        return Fail("PassphraseToUnlock is not a string", ec);
      case kCurrentText:
        return Fail("CurrentText is not a string", ec);
      case kIsLocked:
        return Fail("IsLocked is not a boolean", ec);
      case kIsEncrypted:
        return Fail("IsEncrypted is not a boolean", ec);
      case kIsPrimedForSelfDestruct:
        return Fail("IsPrimedForSelfDestruct is not a boolean", ec);
      case kText:
        return Fail("Text is not an object", ec);
      case kDiffs:
        return Fail("Diffs is not an object", ec);
      case kDiffValue:
        return Fail("Diffs value of \"" + diff_key_text_ + "\" is not a string", ec);
      case kIgnore:
        break;
    }
    return true;
  }

  bool SetSlotFromKey(error_code& ec) {
    if (depth_ == 1) {
      static constexpr std::pair<std::string_view, Slot> kTopMembers[] = {
          {"Name", kName},
          {"Text", kText},
          {"Meta", kMeta},
          {"RenderedPage", kRenderedPage},
          {"IsLocked", kIsLocked},
          {"PassphraseToUnlock", kPassphraseToUnlock},
          {"IsEncrypted", kIsEncrypted},
          {"IsPrimedForSelfDestruct", kIsPrimedForSelfDestruct},
      };
      slot_ = kIgnore;
      for (const auto& [name, slot] : kTopMembers) {
        if (key_ == name) slot_ = slot;
      }
    } else if (depth_ == 2) {
      slot_ = key_ == "CurrentText" ? kCurrentText : key_ == "Diffs" ? kDiffs : kIgnore;
    } else {
      if (!ParseInt64(key_, &diff_key_)) {
        return Fail("Diffs key \"" + key_ + "\" is not a 64-bit integer", ec);
      }
      diff_key_text_ = key_;
      slot_ = kDiffValue;
    }
    return true;
  }

  // The text that a string value fills, or nullptr when it is only counted or not kept.
  std::string* StringTarget() {
    if (summary_ != nullptr) return nullptr;
    switch (slot_) {
      case kName:
        return &page_->Name;
      case kMeta:
        return &page_->Meta;
      case kRenderedPage:
        return &page_->RenderedPage;
      case kPassphraseToUnlock:
        return &page_->PassphraseToUnlock;
      case kCurrentText:
        return &page_->Text.CurrentText;
      case kDiffValue:
        return &diffs_.emplace_hint(diffs_.end(), diff_key_, std::string())->second;
      default:
        return nullptr;
    }
  }

  bool* BoolTarget() {
    switch (slot_) {
      case kIsLocked:
        return page_ != nullptr ? &page_->IsLocked : &ignored_;
      case kIsEncrypted:
        return page_ != nullptr ? &page_->IsEncrypted : &ignored_;
      case kIsPrimedForSelfDestruct:
        return page_ != nullptr ? &page_->IsPrimedForSelfDestruct : &ignored_;
      default:
        return nullptr;
    }
  }

  bool AddString(string_view s, bool last, error_code& ec) {
    if (skip_ > 0 || slot_ == kIgnore) return true;
    const bool first = !in_string_;
    in_string_ = !last;
    switch (slot_) {
      case kName:
      case kMeta:
      case kRenderedPage:
      case kPassphraseToUnlock:
      case kCurrentText:
      case kDiffValue:
        break;
      default:
        return TypeError(ec);
    }
    if (summary_ != nullptr) {
      if (slot_ == kCurrentText) {
        if (first) summary_->text_bytes = 0;
        summary_->text_bytes += static_cast<int64_t>(s.size());
      } else if (slot_ == kDiffValue && first) {
        keys_.push_back(diff_key_);
      }
      return true;
    }
    if (first) {
      target_ = StringTarget();
      target_->clear();
    }
    target_->append(s.data(), s.size());
    return true;
  }

  bool Scalar(error_code& ec) {
    if (skip_ > 0 || slot_ == kIgnore) return true;
    return TypeError(ec);
  }

  void CommitDiffs() {
    if (page_ != nullptr) {
      page_->Text.Diffs = std::move(diffs_);
      diffs_.clear();
      return;
    }
    std::sort(keys_.begin(), keys_.end());
    keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
    summary_->num_edits = static_cast<int64_t>(keys_.size());
    summary_->last_edit = keys_.empty() ? 0 : std::max<int64_t>(0, keys_.back());
  }

  Page* page_;
  PageSummary* summary_;
  std::string error_;
  Slot slot_ = kTop;
  int depth_ = 0;  // objects open on the path Top > Text > Diffs
  int skip_ = 0;   // nesting inside a value that is skipped
  bool in_string_ = false;
  bool ignored_ = false;  // where a summary puts the flags it does not keep
  std::string* target_ = nullptr;
  std::string key_;
  int64_t diff_key_ = 0;
  std::string diff_key_text_;
  std::map<int64_t, std::string> diffs_;
  std::vector<int64_t> keys_;
};

Status ReadPageFile(std::string_view bytes, Page* page, PageSummary* summary) {
  boost::json::basic_parser<PageFileReader> parser(boost::json::parse_options{}, page, summary);
  boost::json::error_code ec;
  const std::size_t used = parser.write_some(false, bytes.data(), bytes.size(), ec);
  if (!parser.handler().error().empty()) return Error{parser.handler().error()};
  if (ec) return Error{"page file is not valid JSON: " + ec.message()};
  if (used != bytes.size()) return Error{"page file is not valid JSON: extra data"};
  return Status::Ok();
}

// Bytes that are copied as they are without a closer look: printable ASCII except " \\ < > &.
constexpr std::array<bool, 256> MakePlainTable() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = true;
  for (const char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}
constexpr std::array<bool, 256> kPlain = MakePlainTable();

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t start = 0;  // start of the run of bytes copied as they are
  auto flush = [&](std::size_t end) { out.append(s.data() + start, end - start); };
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t n = Utf8Length(s, i);
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        flush(i);
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
        start = i;
      } else if (n == 0) {
        flush(i);
        out += "\\ufffd";
        i += 1;
        start = i;
      } else {
        i += n;
      }
      continue;
    }
    flush(i);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      default:  // other control characters and < > &
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0x0f];
        break;
    }
    ++i;
    start = i;
  }
  flush(i);
  out += '"';
}

std::string EncodePageFile(const Page& page) {
  std::string out;
  out.reserve(256 + page.Name.size() + page.Text.CurrentText.size() + page.Meta.size() +
              page.RenderedPage.size() + page.PassphraseToUnlock.size() +
              page.Text.Diffs.size() * 40);
  out += "{\n";
  StringMember(out, 1, "Name", page.Name);
  Member(out, 1, "Text");
  out += "{\n";
  StringMember(out, 2, "CurrentText", page.Text.CurrentText);
  AppendDiffs(out, page.Text.Diffs);
  out += " },\n";
  StringMember(out, 1, "Meta", page.Meta);
  StringMember(out, 1, "RenderedPage", page.RenderedPage);
  BoolMember(out, 1, "IsLocked", page.IsLocked, false);
  StringMember(out, 1, "PassphraseToUnlock", page.PassphraseToUnlock);
  BoolMember(out, 1, "IsEncrypted", page.IsEncrypted, false);
  BoolMember(out, 1, "IsPrimedForSelfDestruct", page.IsPrimedForSelfDestruct, true);
  out += "}";
  return out;
}

Status DecodePageFile(std::string_view bytes, Page* page) {
  return ReadPageFile(bytes, page, nullptr);
}

Status SummarizePageFile(std::string_view bytes, PageSummary* summary) {
  return ReadPageFile(bytes, nullptr, summary);
}

}  // namespace velto::page

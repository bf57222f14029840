// The page-file handler: the events of a JSON reader (json_reader.h, or Boost.JSON's
// basic_parser, which the tests run beside it) turned straight into a Page or a PageSummary,
// without a document tree. Internal to the page module.
#pragma once

#include <boost/json/error.hpp>
#include <boost/json/string_view.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "page/page_file.h"

namespace velto::page::internal {

inline bool ParseInt64(std::string_view s, int64_t* out) {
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

// Reads a page file's events into a Page (the members that `parts` keeps; the others are
// checked, not kept), or into a PageSummary. Values of unknown members are skipped. After a failed
// read, error() is the reason when the handler refused an event (a member of the wrong type, a bad
// Diffs key).
class PageFileReader {
 public:
  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  PageFileReader(Page* page, PageSummary* summary, PageParts parts = {})
      : page_(page), summary_(summary), parts_(parts) {}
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
        latest_key_ = 0;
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

  // Whether the next string value would be kept in the record. When it would not (a skipped
  // member, the deltas read without history, any text of a summary), a reader may hand over
  // only its decoded length with on_string_size; the outcome is the same.
  bool keeps_string() const {
    return skip_ == 0 && slot_ != kIgnore && summary_ == nullptr &&
           !(!parts_.history && slot_ == kDiffValue) &&
           !(!parts_.rendering && slot_ == kRenderedPage) &&
           !(!parts_.text && slot_ == kCurrentText);
  }
  bool on_string_size(std::size_t size, error_code& ec) {
    return AddStringSize(size, /*last=*/true, ec);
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
        if (key_.size() == name.size() && key_ == name) slot_ = slot;
      }
    } else if (depth_ == 2) {
      slot_ = key_ == "CurrentText" ? kCurrentText : key_ == "Diffs" ? kDiffs : kIgnore;
    } else {
      if (!ParseInt64(key_, &diff_key_)) {
        return Fail("Diffs key \"" + key_ + "\" is not a 64-bit integer", ec);
      }
      latest_key_ = std::max(latest_key_, diff_key_);
      diff_key_text_.swap(key_);  // key_ is cleared after this call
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
        return parts_.rendering ? &page_->RenderedPage : nullptr;
      case kPassphraseToUnlock:
        return &page_->PassphraseToUnlock;
      case kCurrentText:
        return parts_.text ? &page_->Text.CurrentText : nullptr;
      case kDiffValue:
        if (!parts_.history) return nullptr;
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
    if (!AddStringSize(s.size(), last, ec)) return false;
    if (target_ != nullptr && skip_ == 0 && slot_ != kIgnore) target_->append(s.data(), s.size());
    return true;
  }

  // Everything AddString does with a piece of `size` bytes but copying it.
  bool AddStringSize(std::size_t size, bool last, error_code& ec) {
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
        summary_->text_bytes += static_cast<int64_t>(size);
      } else if (slot_ == kDiffValue && first) {
        keys_.push_back(diff_key_);
      }
      return true;
    }
    if (first) {
      target_ = StringTarget();
      if (target_ != nullptr) target_->clear();
    }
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
      page_->omitted_last_edit_ = parts_.history ? 0 : latest_key_;
      return;
    }
    std::sort(keys_.begin(), keys_.end());
    keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
    summary_->num_edits = static_cast<int64_t>(keys_.size());
    summary_->last_edit = keys_.empty() ? 0 : std::max<int64_t>(0, keys_.back());
  }

  Page* page_;
  PageSummary* summary_;
  PageParts parts_;
  std::string error_;
  Slot slot_ = kTop;
  int depth_ = 0;  // objects open on the path Top > Text > Diffs
  int skip_ = 0;   // nesting inside a value that is skipped
  bool in_string_ = false;
  bool ignored_ = false;  // where a summary puts the flags it does not keep
  std::string* target_ = nullptr;
  std::string key_;
  int64_t diff_key_ = 0;
  int64_t latest_key_ = 0;  // the largest key of Diffs so far (0 when none is above 0)
  std::string diff_key_text_;
  std::map<int64_t, std::string> diffs_;
  std::vector<int64_t> keys_;
};

}  // namespace velto::page::internal

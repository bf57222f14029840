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

  // With `stored`, a reader of the whole record that runs under JsonReader also fills it
  // (page_file.h StoredHistory); it is left empty when the file's Diffs are not written as
  // EncodePageFile writes them.
  PageFileReader(Page* page, PageSummary* summary, PageParts parts = {},
                 StoredHistory* stored = nullptr)
      : page_(page), summary_(summary), parts_(parts), stored_(stored) {
    if (stored_ != nullptr) *stored_ = StoredHistory();
  }
  const std::string& error() const { return error_; }
  // The first byte of the text read (for the offsets of StoredHistory).
  void set_base(const char* base) { base_ = base; }

  static constexpr std::size_t kMaxStoredValueBytes = std::size_t{1} << 20;

  // The bytes of the Diffs members as the file holds them (json_reader.h).
  bool wants_raw() const { return raw_ok_ && skip_ == 0 && slot_ == kDiffValue; }
  void raw_object_begin(const char* at) {
    if (stored_ == nullptr || skip_ > 0 || slot_ != kDiffs || depth_ != 2) return;
    *stored_ = StoredHistory();
    raw_ok_ = parts_.whole() && page_ != nullptr;
    raw_end_ = at + 1;
    raw_members_ = nullptr;
  }
  void raw_object_end(const char* at) {
    if (!raw_ok_ || skip_ > 0 || depth_ != 3) return;
    raw_ok_ = false;
    // The layout of EncodePageFile: each member on its own line, the brace indented by two.
    if (raw_members_ != nullptr && std::string_view(raw_end_, at - raw_end_) == "\n  ") {
      // Where they are in the text read (page_file.cc keeps the bytes).
      stored_->begin = static_cast<std::size_t>(raw_members_ - base_);
      stored_->size = static_cast<std::size_t>(raw_end_ - raw_members_);
    } else {
      stored_->entries.clear();
    }
  }
  void raw_string(std::string_view raw, bool canonical) {
    // "{\n" before the first member, ",\n" before the others, then the indented key as the
    // writer writes it (decimal, without sign or leading zeros), in ascending order of the key
    // text: keys of one number of digits, none negative.
    char expected[40];
    char* e = expected;
    *e++ = raw_members_ == nullptr ? '{' : ',';
    for (const char c : std::string_view("\n   \"")) *e++ = c;
    const char* digits = e;
    e = std::to_chars(e, expected + sizeof expected, diff_key_).ptr;
    const std::size_t ndigits = static_cast<std::size_t>(e - digits);
    for (const char c : std::string_view("\": ")) *e++ = c;
    const char* gap_begin = raw_members_ == nullptr ? raw_end_ - 1 : raw_end_;
    const bool in_order = diff_key_ >= 0 && (stored_->entries.empty() ||
                                            (diff_key_ > stored_->entries.back().key &&
                                             ndigits == raw_digits_));
    // A value of a megabyte or more is encoded again at about the speed of a copy: its bytes
    // are not held twice through the save of a big page.
    if (!canonical || !in_order || raw.size() >= kMaxStoredValueBytes ||
        std::string_view(gap_begin, raw.data() - gap_begin) !=
            std::string_view(expected, static_cast<std::size_t>(e - expected))) {
      raw_ok_ = false;
      stored_->entries.clear();
      return;
    }
    if (raw_members_ == nullptr) raw_members_ = gap_begin + 2;
    raw_digits_ = ndigits;
    raw_end_ = raw.data() + raw.size();
    raw_pending_ = true;
  }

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

  // The string that the next string value fills, cleared; nullptr where the value is refused
  // (on_string then says why). Then on_string_decoded, once the value is decoded into it.
  std::string* string_target() {
    if (skip_ > 0 || slot_ == kIgnore || summary_ != nullptr || in_string_) return nullptr;
    decoded_into_ = StringTarget();
    if (decoded_into_ != nullptr) decoded_into_->clear();
    return decoded_into_;
  }
  bool on_string_decoded(std::size_t size, error_code& ec) {
    predecoded_ = true;
    const bool ok = AddStringSize(size, /*last=*/true, ec);
    predecoded_ = false;
    if (ok) EndString(/*last=*/true);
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
    EndString(last);
    return true;
  }

  void EndString(bool last) {
    if (raw_pending_ && last) {
      raw_pending_ = false;
      stored_->entries.push_back({diff_key_, target_->size(), StoredHistory::Hash(*target_)});
    }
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
      target_ = predecoded_ ? decoded_into_ : StringTarget();
      if (target_ != nullptr && !predecoded_) target_->clear();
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
  StoredHistory* stored_;
  const char* base_ = nullptr;
  std::string* decoded_into_ = nullptr;  // what string_target gave
  bool predecoded_ = false;              // the value is in decoded_into_ already
  bool raw_ok_ = false;             // the Diffs members read so far are as the writer writes them
  bool raw_pending_ = false;        // raw_string has passed the value on_string brings next
  const char* raw_end_ = nullptr;   // just after the last member's value (or the brace)
  const char* raw_members_ = nullptr;  // the first member's indentation
  std::size_t raw_digits_ = 0;      // the number of digits of every key
};

}  // namespace velto::page::internal

#include "page/page_file.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/json_string.h"
#include "page/json_reader.h"
#include "page/page_file_reader.h"

namespace velto::page {
namespace {

// The size of the pieces handed to a sink (WritePageFile).
constexpr std::size_t kPiece = std::size_t{1} << 20;

// Gathers the bytes of a page file: into the string it is given, or, with a sink, into pieces
// handed to the sink whenever a piece is full.
class Writer {
 public:
  Writer(std::string& out, const PageFileSink* sink) : out_(out), sink_(sink) {}

  std::string& out() { return out_; }
  const Status& status() const { return status_; }

  // Hands what is gathered to the sink: once it fills a piece, or with `all` whatever there is.
  void Flush(bool all = false) {
    if (sink_ == nullptr || out_.empty() || (!all && out_.size() < kPiece)) return;
    if (status_) status_ = (*sink_)(out_);
    out_.clear();
  }

  // Bytes written as they are (a big run straight from where they are).
  void Bytes(std::string_view bytes) {
    if (sink_ == nullptr || bytes.size() < kPiece) {
      out_ += bytes;
      Flush();
      return;
    }
    Flush(/*all=*/true);
    if (status_) status_ = (*sink_)(bytes);
  }

  // `s` as a JSON string (AppendJsonString). With a sink, a text of more than a piece is
  // encoded a piece at a time, each cut before a byte that begins a character: no character
  // the writer reads as one (valid UTF-8) is cut, and every other byte is written alone
  // anyway, so the bytes are those of the whole.
  void String(std::string_view s) {
    if (sink_ == nullptr || s.size() <= kPiece) {
      AppendJsonString(out_, s);
      Flush();
      return;
    }
    out_ += '"';
    while (!s.empty()) {
      std::size_t cut = std::min(s.size(), kPiece);
      if (cut < s.size()) {
        std::size_t back = cut;
        for (int i = 0; i < 3 && IsContinuation(s[back]); ++i) --back;
        // Four continuation bytes in a row: no character of valid UTF-8 holds the one at cut.
        if (!IsContinuation(s[back])) cut = back;
      }
      const std::size_t at = out_.size();
      AppendJsonString(out_, s.substr(0, cut));
      out_.pop_back();     // its closing quote
      out_.erase(at, 1);   // and its opening one
      s.remove_prefix(cut);
      Flush();
    }
    out_ += '"';
  }

 private:
  static bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

  std::string& out_;
  const PageFileSink* sink_;
  Status status_;
};

void Indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level), ' '); }

void Member(std::string& out, int level, std::string_view key) {
  Indent(out, level);
  out += '"';
  out += key;
  out += "\": ";
}

void StringMember(Writer& w, int level, std::string_view key, std::string_view value,
                  bool last = false) {
  Member(w.out(), level, key);
  w.String(value);
  w.out() += last ? "\n" : ",\n";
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

void AppendDiff(Writer& w, int64_t key, const std::string& delta, bool last) {
  std::string& out = w.out();
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, key).ptr;
  out += "   \"";
  out.append(digits, static_cast<std::size_t>(end - digits));
  out += "\": ";
  w.String(delta);
  w.out() += last ? "\n" : ",\n";
}

// How many of the first members of `diffs` (in numeric order) `stored` holds as they are now:
// all of its entries, or none.
std::size_t StoredPrefix(const std::map<int64_t, std::string>& diffs,
                         const StoredHistory* stored) {
  if (stored == nullptr || stored->entries.empty() || stored->size == 0 ||
      stored->begin + stored->size > stored->bytes.size() ||
      stored->entries.size() > diffs.size()) {
    return 0;
  }
  auto it = diffs.begin();
  for (const StoredHistory::Entry& e : stored->entries) {
    if (it->first != e.key || it->second.size() != e.size ||
        StoredHistory::Hash(it->second) != e.hash) {
      return 0;
    }
    ++it;
  }
  return stored->entries.size();
}

void AppendDiffs(Writer& w, const std::map<int64_t, std::string>& diffs,
                 const StoredHistory* stored) {
  Member(w.out(), 2, "Diffs");
  if (diffs.empty()) {
    w.out() += "{}\n";
    return;
  }
  w.out() += "{\n";
  if (NumericOrderIsTextOrder(diffs)) {
    auto it = diffs.begin();
    std::size_t left = diffs.size();
    if (const std::size_t kept = StoredPrefix(diffs, stored); kept > 0) {
      w.Bytes(stored->members());
      std::advance(it, kept);
      left -= kept;
      w.out() += left == 0 ? "\n" : ",\n";
    }
    for (; it != diffs.end(); ++it) AppendDiff(w, it->first, it->second, --left == 0);
  } else {
    std::vector<std::pair<std::string, std::map<int64_t, std::string>::const_iterator>> items;
    items.reserve(diffs.size());
    for (auto it = diffs.begin(); it != diffs.end(); ++it) {
      items.emplace_back(std::to_string(it->first), it);
    }
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < items.size(); ++i) {
      AppendDiff(w, items[i].second->first, items[i].second->second, i + 1 == items.size());
    }
  }
  w.out() += "  }\n";
}

void WriteRecord(Writer& w, const Page& page, const StoredHistory* stored) {
  w.out() += "{\n";
  StringMember(w, 1, "Name", page.Name);
  Member(w.out(), 1, "Text");
  w.out() += "{\n";
  StringMember(w, 2, "CurrentText", page.Text.CurrentText);
  AppendDiffs(w, page.Text.Diffs, stored);
  w.out() += " },\n";
  StringMember(w, 1, "Meta", page.Meta);
  StringMember(w, 1, "RenderedPage", page.RenderedPage);
  BoolMember(w.out(), 1, "IsLocked", page.IsLocked, false);
  StringMember(w, 1, "PassphraseToUnlock", page.PassphraseToUnlock);
  BoolMember(w.out(), 1, "IsEncrypted", page.IsEncrypted, false);
  BoolMember(w.out(), 1, "IsPrimedForSelfDestruct", page.IsPrimedForSelfDestruct, true);
  w.out() += "}";
}

// About the length of the page file of `page`.
std::size_t EstimatedSize(const Page& page) {
  std::size_t deltas = 0;
  for (const auto& [key, delta] : page.Text.Diffs) deltas += delta.size() + 28;
  return 256 + page.Name.size() + page.Text.CurrentText.size() + page.Meta.size() +
         page.RenderedPage.size() + page.PassphraseToUnlock.size() + deltas;
}

Status ReadPageFile(std::string_view bytes, Page* page, PageSummary* summary,
                    PageParts parts = {}, StoredHistory* stored = nullptr) {
  internal::PageFileReader handler(page, summary, parts, stored);
  handler.set_base(bytes.data());
  internal::JsonReader<internal::PageFileReader> reader(bytes, handler);
  if (reader.Read()) return Status::Ok();
  if (!handler.error().empty()) return Error{handler.error()};
  return Error{"page file is not valid JSON: " + reader.error()};
}

}  // namespace

std::string EncodePageFile(const Page& page) {
  std::string out;
  out.reserve(EstimatedSize(page));
  Writer w(out, nullptr);
  WriteRecord(w, page, nullptr);
  return out;
}

Status WritePageFile(const Page& page, const StoredHistory* stored, const PageFileSink& sink) {
  std::string out;
  out.reserve(std::min(EstimatedSize(page), 2 * kPiece));
  Writer w(out, &sink);
  WriteRecord(w, page, stored);
  w.Flush(/*all=*/true);
  return w.status();
}

Status DecodePageFile(std::string_view bytes, Page* page) {
  return ReadPageFile(bytes, page, nullptr);
}

Status DecodePageFile(std::string_view bytes, Page* page, StoredHistory* stored) {
  Status read = ReadPageFile(bytes, page, nullptr, PageParts{}, stored);
  if (!read || stored->entries.empty()) {
    *stored = StoredHistory();
  } else {
    stored->bytes.assign(bytes.substr(stored->begin, stored->size));
    stored->begin = 0;
  }
  return read;
}

Status DecodePageFileKeeping(std::string&& bytes, Page* page, StoredHistory* stored) {
  Status read = ReadPageFile(bytes, page, nullptr, PageParts{}, stored);
  if (!read || stored->entries.empty()) {
    *stored = StoredHistory();
  } else if (stored->size * 2 >= bytes.size()) {
    stored->bytes = std::move(bytes);  // no copy: the history is most of the file
  } else {
    stored->bytes.assign(bytes, stored->begin, stored->size);
    stored->begin = 0;
  }
  return read;
}

Status DecodePageFileParts(std::string_view bytes, PageParts parts, Page* page) {
  return ReadPageFile(bytes, page, nullptr, parts);
}

Status SummarizePageFile(std::string_view bytes, PageSummary* summary) {
  return ReadPageFile(bytes, nullptr, summary);
}

}  // namespace velto::page

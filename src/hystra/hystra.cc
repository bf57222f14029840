#include "hystra/hystra.h"

#include <chrono>
#include <limits>

#include "base/utf8.h"

namespace velto::hystra {

namespace {

constexpr char kRebuildError[] = "Could not rebuild from Diffs";

// Signed 64-bit decimal with an optional sign; nullopt when empty, not a number or out of range.
std::optional<int64_t> ParseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

// Two's-complement arithmetic, as the stored keys and sums have always wrapped.
int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t WrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t WrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsAscii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Walks a delta's operations against the old text, calling on_segment(op, text) for each.
// Returns false when the delta does not decode. `old_is_ascii` says that old_text is all
// ASCII, so that counts of code points are counts of bytes; when `inserts_ascii` is given, it
// is cleared if an inserted text is not all ASCII.
template <class OnSegment>
bool WalkDelta(std::string_view old_text, std::string_view delta, OnSegment&& on_segment,
               bool old_is_ascii = false, bool* inserts_ascii = nullptr) {
  size_t byte_pos = 0;    // cursor over old_text, in bytes
  bool past_end = false;  // the cursor went beyond the end of old_text
  size_t start = 0;
  while (start <= delta.size()) {
    size_t tab = delta.find('\t', start);
    if (tab == std::string_view::npos) tab = delta.size();
    const std::string_view piece = delta.substr(start, tab - start);
    start = tab + 1;
    if (piece.empty()) continue;
    const char op = piece[0];
    if (op == '+') {
      auto text = DecodeInsert(piece.substr(1));
      if (!text) return false;
      if (inserts_ascii != nullptr && *inserts_ascii && !IsAscii(*text)) *inserts_ascii = false;
      on_segment(Operation::kInsert, std::string_view(*text));
    } else if (op == '=' || op == '-') {
      const auto count = ParseInt64(piece.substr(1));
      if (!count || *count < 0) return false;
      if (past_end) continue;
      const size_t from = byte_pos;
      const auto want = static_cast<uint64_t>(*count);
      if (old_is_ascii) {
        if (want > old_text.size() - byte_pos) {
          byte_pos = old_text.size();
          past_end = true;
          continue;
        }
        byte_pos += static_cast<size_t>(want);
      } else if (SkipCodePoints(old_text, byte_pos, want) < want) {
        past_end = true;
        continue;
      }
      on_segment(op == '=' ? Operation::kEqual : Operation::kDelete,
                 old_text.substr(from, byte_pos - from));
    } else {
      return false;
    }
  }
  return !past_end && byte_pos == old_text.size();
}

}  // namespace

int64_t WallClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------------------------------------
// Delta text

std::string EncodeInsert(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKept = "-._~!'();/?:@&=+$,#* ";
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        (c < 0x80 && kKept.find(ch) != std::string_view::npos)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::optional<std::string> DecodeInsert(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      out.push_back(encoded[i]);
      continue;
    }
    if (i + 2 >= encoded.size()) return std::nullopt;
    const int hi = HexValue(encoded[i + 1]);
    const int lo = HexValue(encoded[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (!IsValidUtf8(out)) return std::nullopt;
  return out;
}

std::string WriteDelta(const std::vector<CountedDiff>& diffs) {
  std::string out;
  // Empty segments are left out and neighbours of one kind joined, so that the delta has no
  // "=0" and no two operations of one kind in a row.
  for (size_t i = 0; i < diffs.size();) {
    const Operation op = diffs[i].op;
    size_t length = 0;
    std::u32string inserted;
    for (; i < diffs.size() && (diffs[i].op == op || diffs[i].length == 0); ++i) {
      length += diffs[i].length;
      if (diffs[i].op == Operation::kInsert) inserted += diffs[i].text;
    }
    if (length == 0) continue;
    if (!out.empty()) out.push_back('\t');
    switch (op) {
      case Operation::kInsert:
        out.push_back('+');
        out += EncodeInsert(EncodeUtf8(inserted));
        break;
      case Operation::kDelete:
        out.push_back('-');
        out += std::to_string(length);
        break;
      case Operation::kEqual:
        out.push_back('=');
        out += std::to_string(length);
        break;
    }
  }
  return out;
}

std::optional<std::vector<Segment>> ReadDelta(std::string_view old_text, std::string_view delta) {
  std::vector<Segment> segments;
  const bool ok = WalkDelta(old_text, delta, [&](Operation op, std::string_view text) {
    segments.push_back({op, std::string(text)});
  });
  if (!ok) return std::nullopt;
  return segments;
}

std::optional<std::string> ApplyDelta(std::string_view old_text, std::string_view delta) {
  std::string text;
  text.reserve(old_text.size());
  const bool ok = WalkDelta(old_text, delta, [&](Operation op, std::string_view piece) {
    if (op != Operation::kDelete) text.append(piece);
  });
  if (!ok) return std::nullopt;
  return text;
}

std::pair<std::string, std::string> diffRebuildtexts(const std::vector<Segment>& segments) {
  std::pair<std::string, std::string> texts;
  for (const Segment& s : segments) {
    if (s.op != Operation::kInsert) texts.first += s.text;
    if (s.op != Operation::kDelete) texts.second += s.text;
  }
  return texts;
}

// ---------------------------------------------------------------------------------------------
// Sorting

std::vector<int64_t> mergeInt64(const std::vector<int64_t>& left,
                                const std::vector<int64_t>& right) {
  std::vector<int64_t> out;
  out.reserve(left.size() + right.size());
  size_t i = 0, j = 0;
  while (i < left.size() && j < right.size()) {
    if (right[j] < left[i]) {
      out.push_back(right[j++]);
    } else {
      out.push_back(left[i++]);
    }
  }
  out.insert(out.end(), left.begin() + static_cast<ptrdiff_t>(i), left.end());
  out.insert(out.end(), right.begin() + static_cast<ptrdiff_t>(j), right.end());
  return out;
}

std::vector<int64_t> mergeSortInt64(const std::vector<int64_t>& keys) {
  if (keys.size() <= 1) return keys;
  const auto middle = keys.begin() + static_cast<ptrdiff_t>(keys.size() / 2);
  return mergeInt64(mergeSortInt64(std::vector<int64_t>(keys.begin(), middle)),
                    mergeSortInt64(std::vector<int64_t>(middle, keys.end())));
}

// ---------------------------------------------------------------------------------------------
// The record

Hystra NewHystra(std::string_view text) {
  Hystra h;
  h.Update(text);
  return h;
}

Hystra NewHystra(std::string_view text, int64_t now_ns) {
  Hystra h;
  h.Update(text, now_ns);
  return h;
}

void Hystra::Update(std::string_view new_text) { Update(new_text, WallClockNs()); }

void Hystra::Update(std::string_view new_text, int64_t now_ns, const DiffOptions& options) {
  if (new_text == CurrentText) return;
  int64_t key = now_ns;
  std::string_view old_text = CurrentText;
  std::optional<std::string> folded_base;
  if (!Diffs.empty()) {
    const int64_t last = Diffs.rbegin()->first;
    if (last < std::numeric_limits<int64_t>::max()) {
      key = std::max(now_ns, last + 1);
    } else {
      // No key is left above the last one (only a forged record gets here): fold this edit
      // into the last one, so that the chain of deltas stays whole.
      key = last;
      folded_base.emplace();
      if (Diffs.size() > 1) {
        const std::vector<int64_t> keys = GetSnapshots();
        auto before = rebuildTextsToDiffN(keys[keys.size() - 2], keys);
        if (before.ok()) *folded_base = std::move(before).value();
      }
      old_text = *folded_base;
    }
  }
  Diffs[key] = WriteDelta(DiffUtf8(old_text, new_text, options));
  CurrentText.assign(new_text);  // reuses the buffer, and new_text may point into it
}

int64_t Hystra::LastEditTime() const {
  // The largest key, or 0 when none is above 0: the map's last key holds the maximum.
  return Diffs.empty() ? 0 : std::max<int64_t>(0, Diffs.rbegin()->first);
}

std::vector<int64_t> Hystra::GetSnapshots() const {
  // The map keeps its keys in ascending order already: this is what mergeSortInt64 would give.
  std::vector<int64_t> keys;
  keys.reserve(Diffs.size());
  for (const auto& [key, delta] : Diffs) keys.push_back(key);
  return keys;
}

std::vector<int64_t> Hystra::GetChangeSums() const {
  std::vector<int64_t> sums;
  sums.reserve(Diffs.size());
  for (const auto& [key, stored] : Diffs) {
    const std::string_view delta = stored;
    int64_t sum = 0;
    size_t start = 0;
    while (start <= delta.size()) {
      size_t tab = delta.find('\t', start);
      if (tab == std::string_view::npos) tab = delta.size();
      const std::string_view piece = delta.substr(start, tab - start);
      start = tab + 1;
      if (piece.empty()) continue;
      if (piece[0] == '-') {
        sum = WrapSub(sum, ParseInt64(piece.substr(1)).value_or(0));
      } else if (piece[0] == '+') {
        sum = WrapAdd(sum, static_cast<int64_t>(piece.size() - 1));
      }
    }
    sums.push_back(sum);
  }
  return sums;
}

namespace {

// Whether the edit at position i of the ascending keys is major.
bool IsMajor(const std::vector<int64_t>& keys, size_t i, int64_t threshold_ns) {
  if (keys.size() == 1) return true;
  if (i == 0) return false;
  if (i == keys.size() - 1) return true;
  return WrapSub(keys[i], keys[i - 1]) > threshold_ns;
}

}  // namespace

std::vector<int64_t> Hystra::GetMajorSnapshots(int64_t threshold_seconds) const {
  const std::vector<int64_t> keys = GetSnapshots();
  const int64_t threshold_ns = WrapMul(threshold_seconds, 1'000'000'000);
  std::vector<int64_t> major;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (IsMajor(keys, i, threshold_ns)) major.push_back(keys[i]);
  }
  return major;
}

MajorSnapshotsAndChangeSums MajorSnapshotsOf(const std::vector<int64_t>& keys,
                                             const std::vector<int64_t>& change_sums,
                                             int64_t threshold_seconds) {
  const int64_t threshold_ns = WrapMul(threshold_seconds, 1'000'000'000);
  MajorSnapshotsAndChangeSums result;
  int64_t total = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    total = WrapAdd(total, change_sums[i]);
    if (IsMajor(keys, i, threshold_ns)) {
      result.snapshots.push_back(keys[i]);
      result.sums.push_back(total);
      total = 0;
    }
  }
  return result;
}

MajorSnapshotsAndChangeSums Hystra::GetMajorSnapshotsAndChangeSums(
    int64_t threshold_seconds) const {
  return MajorSnapshotsOf(GetSnapshots(), GetChangeSums(), threshold_seconds);
}

namespace {

// The text of a replay of deltas, one delta after the other: two buffers that trade places, so
// that a long history is replayed without an allocation per edit, and whether the text is all
// ASCII, so that its counts need no walk over its code points.
class Replay {
 public:
  // Applies `delta` to the text as ApplyDelta does; a delta that does not decode leaves the
  // empty text.
  void Apply(std::string_view delta) {
    next_.clear();
    bool inserts_ascii = true;
    const bool ok = WalkDelta(
        text_, delta,
        [&](Operation op, std::string_view piece) {
          if (op != Operation::kDelete) next_.append(piece);
        },
        ascii_, &inserts_ascii);
    if (ok) {
      text_.swap(next_);
      ascii_ = ascii_ && inserts_ascii;
    } else {
      text_.clear();
      ascii_ = true;
    }
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string next_;
  bool ascii_ = true;  // text_ is all ASCII (the empty text is)
};

}  // namespace

Result<std::string> Hystra::rebuildTextsToDiffN(int64_t target,
                                                const std::vector<int64_t>& keys) const {
  Replay replay;
  // Keys usually come ascending, as the map holds them: walk both together, so that the whole
  // rebuild stays linear in the number of edits.
  auto it = Diffs.begin();
  for (const int64_t key : keys) {
    if (it == Diffs.end() || it->first > key) it = Diffs.lower_bound(key);
    while (it != Diffs.end() && it->first < key) ++it;
    const bool found = it != Diffs.end() && it->first == key;
    const std::string_view delta = found ? std::string_view(it->second) : std::string_view();
    // The new text of the decoded segments, as diffRebuildtexts would give it, built directly.
    replay.Apply(delta);
    if (key == target) return replay.text();
  }
  return Error{kRebuildError};
}

void Hystra::ForEachVersion(const std::function<void(int64_t, const std::string&)>& fn) const {
  Replay replay;
  for (const auto& [key, delta] : Diffs) {
    replay.Apply(delta);
    fn(key, replay.text());
  }
}

Result<std::string> Hystra::GetPreviousByTimestamp(int64_t timestamp_ns) const {
  if (timestamp_ns < 0) return Error{"Timestamps most be positive integer"};
  if (Diffs.empty()) return CurrentText;
  const std::vector<int64_t> keys = GetSnapshots();
  int64_t target = keys.front();
  for (const int64_t key : keys) {
    if (key <= timestamp_ns) target = key;
  }
  return rebuildTextsToDiffN(target, keys);
}

Result<std::string> Hystra::GetPreviousByIndex(int64_t index) const {
  if (Diffs.empty()) return CurrentText;
  if (index < 0) return Error{"Index most be positive integer"};
  const std::vector<int64_t> keys = GetSnapshots();
  const size_t position = std::min(static_cast<size_t>(index), keys.size() - 1);
  return rebuildTextsToDiffN(keys[position], keys);
}

}  // namespace velto::hystra

// Versioned text: one text with its whole edit history.
//
// A Hystra holds the current text and, for every recorded edit, a delta that turns the text as
// it stood before that edit into the text after it, keyed by the time of the edit in Unix
// nanoseconds. Earlier versions are rebuilt by replaying the deltas from the first one.
//
// Delta text: operations joined by tabs. "=N" keeps and "-N" drops the next N code points of
// the old text (a byte that is not valid UTF-8 counts as one code point); "+T" inserts the text
// T, written with every byte other than ASCII letters, digits, the space and
// - . _ ~ ! ' ( ) ; / ? : @ & = + $ , # * as "%" and two upper-case hexadecimal digits. An
// inserted byte that is not valid UTF-8 is written as U+FFFD.
//
// Thread safety: a Hystra has no lock. Const member functions may run concurrently with each
// other; anything that changes the record must not run beside any other use of it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "hystra/diff.h"

namespace velto::hystra {

// One segment of a decoded delta, its text in UTF-8.
struct Segment {
  Operation op;
  std::string text;

  friend bool operator==(const Segment&, const Segment&) = default;
};

// The keys of the major edits and, for each, the sum of the change sums that it gathers.
struct MajorSnapshotsAndChangeSums {
  std::vector<int64_t> snapshots;
  std::vector<int64_t> sums;
};

// The keys of the major edits of a history given by its ascending `keys` and their change sums
// `sums` (Hystra::GetChangeSums, same length), as Hystra::GetMajorSnapshotsAndChangeSums gives
// them: for a reader that keeps only the keys and sums of a history.
MajorSnapshotsAndChangeSums MajorSnapshotsOf(const std::vector<int64_t>& keys,
                                             const std::vector<int64_t>& sums,
                                             int64_t threshold_seconds);

// The wall clock in nanoseconds since the Unix epoch.
int64_t WallClockNs();

struct Hystra {
  // The text after the latest edit. Read and written directly by the page-file layer.
  std::string CurrentText;
  // Edit time in Unix nanoseconds -> delta from the text before that edit to the text after it.
  std::map<int64_t, std::string> Diffs;

  // Records `new_text` as an edit when it differs from CurrentText byte for byte, keyed by the
  // wall clock (never at or below the largest key already there: max(now, largest key + 1), so
  // a clock that stands still or steps back cannot overwrite or reorder history; should the
  // largest key be INT64_MAX, the edit is folded into that entry). Never fails. The difference
  // computation settles for a coarser result after options.timeout_seconds.
  void Update(std::string_view new_text);
  // As above, with the clock reading `now_ns` supplied by the caller (tests, replay).
  void Update(std::string_view new_text, int64_t now_ns, const DiffOptions& options = {});

  // CurrentText.
  const std::string& GetCurrent() const { return CurrentText; }
  // The number of recorded edits.
  int64_t NumEdits() const { return static_cast<int64_t>(Diffs.size()); }
  // The largest key, or 0 when there are no edits (or every key is negative).
  int64_t LastEditTime() const;
  // All keys, ascending.
  std::vector<int64_t> GetSnapshots() const;
  // One signed sum per key (in the order of GetSnapshots): each "-N" subtracts N, each "+T"
  // adds the byte length of T as stored (encoded); unreadable pieces count 0. Never fails.
  std::vector<int64_t> GetChangeSums() const;
  // The keys of the edits that came more than `threshold_seconds` after the edit before them,
  // plus always the last key; the first key only when it is the only one. Ascending.
  std::vector<int64_t> GetMajorSnapshots(int64_t threshold_seconds) const;
  // The keys of GetMajorSnapshots, each paired with the sum of its own change sum and those of
  // the skipped edits before it (back to the previous major edit).
  MajorSnapshotsAndChangeSums GetMajorSnapshotsAndChangeSums(int64_t threshold_seconds) const;
  // The text as it stood at `timestamp_ns`: after the last edit at or before it, or after the
  // first edit when all are later. CurrentText when there are no edits. Errors: "Timestamps
  // most be positive integer" for a negative time, "Could not rebuild from Diffs".
  Result<std::string> GetPreviousByTimestamp(int64_t timestamp_ns) const;
  // The text after the edit at position `index` (0 = oldest; beyond the end = the last one).
  // CurrentText when there are no edits. Errors: "Index most be positive integer" for a
  // negative index, "Could not rebuild from Diffs".
  Result<std::string> GetPreviousByIndex(int64_t index) const;

  // Rebuilds the text after the edit keyed `target` by applying the deltas of `keys` (ascending)
  // from the empty text; a delta that does not decode yields the empty text and the walk goes
  // on. Error "Could not rebuild from Diffs" when `target` is not among `keys`.
  Result<std::string> rebuildTextsToDiffN(int64_t target, const std::vector<int64_t>& keys) const;

  // Calls fn(key, text after that edit) for every edit in ascending key order, in one pass over
  // the deltas (with the same handling of damaged deltas as rebuildTextsToDiffN).
  void ForEachVersion(const std::function<void(int64_t, const std::string&)>& fn) const;
};

// A new record: empty, then Update with `text` (so the empty text gives no edits).
Hystra NewHystra(std::string_view text);
Hystra NewHystra(std::string_view text, int64_t now_ns);

// The pair (old text, new text) of a decoded delta: old = equal + deleted segments, new = equal
// + inserted segments, each in order.
std::pair<std::string, std::string> diffRebuildtexts(const std::vector<Segment>& segments);

// Sorts keys ascending: top-down merge sort (the first n/2 keys and the rest).
std::vector<int64_t> mergeSortInt64(const std::vector<int64_t>& keys);
// Merges two ascending lists, taking from `right` only when its head is strictly smaller.
std::vector<int64_t> mergeInt64(const std::vector<int64_t>& left,
                                const std::vector<int64_t>& right);

// The delta text of `diffs` (see the top of this file). Empty segments are left out and
// neighbouring segments of one kind written as one operation.
std::string WriteDelta(const std::vector<CountedDiff>& diffs);
// Decodes `delta` against `old_text`; nullopt when it does not decode (a count that does not
// parse or is negative, an unknown operator, a bad "%" escape, an inserted text that is not
// valid UTF-8, or counts that do not cover the old text exactly).
std::optional<std::vector<Segment>> ReadDelta(std::string_view old_text, std::string_view delta);
// Applies `delta` to `old_text`: the new text, or nullopt as for ReadDelta.
std::optional<std::string> ApplyDelta(std::string_view old_text, std::string_view delta);

// The encoded form of an inserted text (UTF-8 bytes in, escaped bytes out).
std::string EncodeInsert(std::string_view bytes);
// Decodes an encoded insert ("+" stands for itself); nullopt on a "%" without two hexadecimal
// digits after it or when the result is not valid UTF-8.
std::optional<std::string> DecodeInsert(std::string_view encoded);

}  // namespace velto::hystra

// The file store's cache of page records read without their history (what views and raw texts
// need), so that a view of a page with a long history does not read and scan its whole file.
// Internal to the page module (FileStore uses it).
//
// Every use is checked against the file as it is now: an entry is found only under the file's
// identity (file_system.h FileIdentity: device, inode, size, modification and change times in
// nanoseconds) that the caller has just read with a stat, so a page file replaced, rewritten or
// touched by this process, another one or by hand is read again at the next request. A record
// is kept only when its file's change time lies at least `settle` before the moment the read
// began: within that time a second change could leave the file with the identity it had (the
// file system stamps changes with a clock of coarse ticks, some with whole seconds).
//
// Beside a record it keeps, under the same rules and within the same bound, what the history view
// and the views of earlier versions need of the same file: the history's keys and change sums,
// and the texts of the versions asked for (Erase drops them with the record).
//
// It also keeps which page files the data folder holds (for marking links to pages not yet
// written), checked against the identity of the folder, which changes with each entry added,
// removed or renamed in it.
//
// Memory: the entries (their texts, names and a fixed cost per entry, as Bytes counts them)
// and the answers of which files are held take at most `max_bytes`; the least recently used
// entries go first, and a record larger than an eighth of the bound is not kept. 0 turns the
// cache off.
//
// Thread-safe: one mutex, held for the look-up and the bookkeeping only (records are shared,
// never copied under it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "page/file_system.h"
#include "page/page.h"

namespace velto::page {

// The default bound of the page cache: a few hundred pages of views.
inline constexpr std::size_t kDefaultPageCacheBytes = std::size_t{32} << 20;

class PageCache {
 public:
  explicit PageCache(std::size_t max_bytes = 0,
                     std::chrono::nanoseconds settle = std::chrono::seconds(1))
      : max_bytes_(max_bytes), settle_(settle) {}

  // The time of the coarse clock that file systems stamp changes with, in Unix nanoseconds:
  // take it before the stat or read whose identity is handed to Insert.
  static int64_t Now();

  // The record kept for `file` under `identity`, or null (none kept, or kept under another
  // identity, which is then dropped).
  std::shared_ptr<const Page> Find(const std::string& file, const FileIdentity& identity);
  // Keeps `page` (read without its history from `file`, whose identity before the read was
  // `identity`, at the time `read_at` of Now) unless the file changed too recently to be told
  // apart from a later change (see the top) or the record is too large; replaces what was kept
  // for `file`.
  void Insert(const std::string& file, const FileIdentity& identity, int64_t read_at, Page page);
  // The keys and change sums of the history of `file` under `identity`, or null; as Find.
  std::shared_ptr<const HistorySums> FindHistory(const std::string& file,
                                                 const FileIdentity& identity);
  // Keeps them, as Insert keeps a record.
  void InsertHistory(const std::string& file, const FileIdentity& identity, int64_t read_at,
                     HistorySums sums);
  // The text of the version keyed `key` of `file` under `identity`, or null; as Find.
  std::shared_ptr<const std::string> FindVersion(const std::string& file,
                                                 const FileIdentity& identity, int64_t key);
  // Keeps it, as Insert keeps a record.
  void InsertVersion(const std::string& file, const FileIdentity& identity, int64_t read_at,
                     int64_t key, std::string text);

  // Drops what is kept for `file` (the record and what is kept beside it).
  void Erase(const std::string& file);

  // Whether a file or folder of this identity, taken after the time `read_at` of Now, changed
  // long enough before to be told apart from a later change (see the top); false while the
  // cache is off.
  bool Settled(const FileIdentity& identity, int64_t read_at) const {
    return max_bytes_ != 0 && identity.changed_ns <= read_at - settle_.count();
  }

  // Whether the data folder held a page file `file`, as seen while the folder had the identity
  // `folder` (an entry added, removed or renamed changes it), or nullopt when not known.
  std::optional<bool> FindHeld(const FileIdentity& folder, const std::string& file);
  // Keeps whether `file` is held, as seen after the folder's identity `folder` was taken at
  // the time `read_at` of Now, unless the folder changed too recently (see the top). What was kept
  // under another identity of the folder is dropped. These answers hold at most an eighth of the
  // bound; past that they are all dropped and kept anew.
  void InsertHeld(const FileIdentity& folder, int64_t read_at, const std::string& file, bool held);

  // The bound, and the bytes and entries held now (as counted against the bound).
  std::size_t max_bytes() const { return max_bytes_; }
  std::size_t bytes() const;
  std::size_t entries() const;

  // What an entry of `page` kept under the name `file` counts against the bound.
  static std::size_t Bytes(const std::string& file, const Page& page);

 private:
  // Under its file's name, a record (a Page); under the name and a suffix, HistorySums or the
  // text of one version.
  struct Entry {
    std::string file;
    FileIdentity identity;
    std::shared_ptr<const void> value;
    std::size_t bytes = 0;
  };
  using Order = std::list<Entry>;  // most recently used first

  std::shared_ptr<const void> FindEntry(const std::string& key, const FileIdentity& identity);
  void InsertEntry(const std::string& key, const FileIdentity& identity,
                   std::shared_ptr<const void> value, std::size_t bytes);
  // Whether a value of `bytes` read from a file of `identity` at `read_at` may be kept (see the
  // top).
  bool Keeps(const FileIdentity& identity, int64_t read_at, std::size_t bytes) const;
  void EraseLocked(Order::iterator it);
  void ClearHeldLocked();
  void Count(int64_t bytes, int64_t entries);

  const std::size_t max_bytes_;
  const std::chrono::nanoseconds settle_;
  mutable std::mutex mu_;  // guards the three below
  Order order_;
  // Ordered, so that what is kept beside a record (its name and a suffix) follows it.
  std::map<std::string, Order::iterator> index_;
  FileIdentity held_folder_;
  std::unordered_map<std::string, bool> held_;
  std::size_t held_bytes_ = 0;
  std::size_t bytes_ = 0;  // of the entries and of held_
};

}  // namespace velto::page

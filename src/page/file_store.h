// The file store: every wiki page is one JSON file (page_file.h) in the data folder, named by
// FileName (page.h); the session key is the file ".session-key" beside them. All file
// operations go through a FileSystem (file_system.h), so tests can put a fault-injecting one in.
// A read of a page without its history (a view, a raw text) is answered from the page cache
// (page_cache.h) when the file's identity, taken by a stat at that read, is the one it was read
// with; every other read opens the file afresh. The listing reads again only the page files that
// changed since the last listing, as the folder's watch tells or else each file's identity
// (directory_lister.h).
//
// Storage guarantees:
//  - A save or an erase is atomic and durable: the bytes go to a temporary file in the data
//    folder, which is fsynced and renamed over the page file, then the folder is fsynced. A
//    crash leaves the old or the new file, never a torn one. A new file gets mode 0644 (before
//    the umask); an existing file keeps its mode. Modify returns only after that folder fsync
//    has finished.
//  - Two fsyncs per save, each for a guarantee of its own that the other does not give: the
//    file's, before the rename, so that no crash can leave the new name on bytes that never
//    reached the disk (a torn page file instead of the old one); the folder's, after it, so that
//    the rename itself (the new name) outlives a crash once the save is acknowledged. Neither
//    implies the other on every file system (the crash model of fault_file_system.h is the
//    pessimistic one), so both stay. What can be shared is the folder's: one folder fsync makes
//    every rename done before it started durable, so saves of different pages that reach the
//    folder fsync while one is running wait for it to end and then share the next one (one
//    of them runs it), instead of each running its own. A save is acknowledged only after a
//    folder fsync that started after its rename has finished, and a failed one fails every save
//    that waited for it.
//  - A page file that exists but does not decode is never destroyed: before a save replaces it
//    (or an erase removes it) its bytes are kept beside it as "<file>.corrupt-<unix nanos>",
//    which is not a page file.
//  - A failed save or erase returns its error; nothing is retried.
//  - Errors are worded "<operation> <path>: <system reason>", e.g. for a name whose file name is
//    longer than the file system allows: "stat data/<...>.json: File name too long". A failure
//    before the rename leaves the old file (if any) as it was and no temporary file behind; a
//    failure of the final folder fsync is reported although the new file is already in place.
//  - Erasing a page without a file fails with "remove <path>: No such file or directory".
//  - The session key file is written completely under a temporary name, fsynced and then
//    linked into place, so a crash never leaves a short key, and two processes starting
//    together agree on one key. An existing key file is never overwritten. It gets mode 0600.
//
// Concurrency: Modify holds the page's lock (one per file name, so all spellings of a name
// share it) from its read to the end of its write. The lock lives in this object: it
// serialises the changes made through this store, so a process keeps one store per data folder.
// Readers take no lock (a reader sees the old or the new file).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "page/directory_lister.h"
#include "page/file_system.h"
#include "page/lock.h"
#include "page/page_cache.h"
#include "page/page_file.h"
#include "page/store.h"

namespace velto::page {

class FileStore final : public Store {
 public:
  // The name of the session key file inside the data folder (not a page file name).
  static constexpr const char* kSessionKeyFile = ".session-key";

  // A store of the page files in `folder` (which must exist before pages are saved), read and
  // written through `files`, which must outlive the store, with a page cache of
  // kDefaultPageCacheBytes. Touches nothing until it is used.
  FileStore(std::string folder, FileSystem& files);

  // Replaces the page cache by an empty one of at most `max_bytes` (0: none) that keeps only
  // records of files changed at least `settle` before they were read (page_cache.h). Call
  // before the store is shared between threads.
  void SetPageCache(std::size_t max_bytes,
                    std::chrono::nanoseconds settle = std::chrono::seconds(1));
  // The page cache (for its figures).
  const PageCache& page_cache() const { return *cache_; }

  using Store::Open;
  // Never fails. A file that cannot be read or does not decode gives the fresh page. Without
  // the history, a file whose identity is the one the cache holds it under is not read.
  Result<Page> Open(std::string_view name, PageParts parts) override;
  // Never fail. While the file keeps the identity it had when first read for them (and the
  // page cache holds them), the history's keys and change sums and each version built are
  // answered from the page cache without reading the file.
  Result<History> OpenHistory(std::string_view name) override;
  Result<Version> OpenVersion(std::string_view name, int64_t at) override;
  // Whether a page file of this name is there (a file, or a link to one: a folder is none);
  // one Stat. Never fails.
  Result<bool> Holds(std::string_view name) override;
  // One Stat of the data folder; then for each name not known from the page cache (page_cache.h
  // FindHeld) a Stat and an Lstat of its file. Never fails.
  Result<std::vector<bool>> HoldsEach(const std::vector<std::string>& names) override;
  // As HoldsEach; the stamp is the data folder's identity taken at its Stat, when the page
  // cache judges it settled (page_cache.h Settled) and no name's file is a link or failed to
  // be examined. Never fails.
  Result<StampedHoldings> HoldsEachStamped(const std::vector<std::string>& names) override;
  // One Stat of the data folder: its identity when settled, else empty.
  std::string HeldStamp() override;
  // Page files only (regular files named base-32 name + ".json"; temporary, damaged-copy and
  // other entries, and folders or dangling links with a page file's name, are skipped). An
  // unreadable folder gives empty lists. Never fails. Files that did not change since the last
  // listing are not read again (directory_lister.h says how that is checked).
  Result<DirectoryListing> List() override;
  // Stamped when taken wholly from the listing cache (directory_lister.h).
  Result<DirectoryListing> ListUnlessUnchanged(std::string_view stamp) override;
  // The bound of the listing cache's memory (directory_lister.h); 0 turns it off. Call before
  // the store is shared between threads.
  void SetListingCacheBytes(std::size_t bytes) { lister_.SetMaxBytes(bytes); }
  std::size_t ListingCacheBytes() const { return lister_.MaxBytes(); }
  // The read never fails (see Open). kErase of a page without a file fails as said at the top;
  // kSaveThenErase erases even when its save failed, and then returns the save's error (with
  // the erase's after "; " when both failed). Logs "Erasing <Name>" at trace level for each
  // erase.
  Status Modify(std::string_view name, const Modifier& fn) override;
  // Errors: "cannot read the session key file <path>: <reason>", "the session key file <path>
  // does not hold 32 bytes; remove it to make a new key".
  Result<std::optional<std::string>> LoadSessionKey() override;
  // Errors: "cannot create the session key file <path>: <reason>" (also for a data folder that
  // does not exist), "cannot write the session key file <temporary path>".
  Result<std::string> StoreSessionKey(std::string_view key) override;

  // The data folder as given, and the file system it is read and written through (for the
  // tools that work on the folder as a whole: check, backup, the health probe).
  const std::string& folder() const { return folder_; }
  FileSystem& files() const { return files_; }
  // The path of a page file: the data folder and FileName(name) joined by "/" and cleaned.
  std::string FilePath(std::string_view name) const;

  // Removes temporary files left in the data folder by saves that a crash interrupted. The app
  // calls it once at start, before serving. Returns the number removed; an unreadable folder
  // removes nothing.
  int RemoveTemporaryFiles();

 private:
  // Writes `page` to the file of its Name, counting the save (and a failure) in the process's
  // metrics. `good_file` is the path of the file the record was read from when that file
  // decoded (else empty); it is set to the page file once the new file is in place. `stored`
  // is that file's history as it held it (page_file.h), whose bytes are written through.
  Status Save(const Page& page, std::string& good_file, const StoredHistory& stored);
  // The steps of Save, without its counting.
  Status WriteFile(const Page& page, std::string& good_file, const StoredHistory& stored);
  // Removes the file of page.Name (a damaged file is moved aside); clears `good_file`.
  Status Erase(const Page& page, std::string& good_file);
  // Fsyncs `folder` after a save or an erase renamed or removed an entry in it: a shared
  // fsync (FolderSyncs) for the folder of the page files.
  Status SyncFolder(const std::string& folder);
  std::string SessionKeyPath() const;
  // The whole record of the page file `path` of page `name` (FreshPage(name) when it cannot be
  // read or does not decode), keeping in the page cache its record without the history; sets
  // `identity` to the file's identity before the read when it was read and decoded.
  Page ReadWhole(std::string_view name, const std::string& path, int64_t now,
                 std::optional<FileIdentity>* identity);
  // A name in `folder` for a temporary file that no other save, of this store or any other
  // (in this process or another), uses at the same time.
  std::string TempPath(const std::string& folder);

  // Folder fsyncs shared by the saves and erases that wait for one at the same time (see the
  // top). Thread-safe.
  class FolderSyncs {
   public:
    // Returns the result of a SyncDir(folder) through `files` that started after this call
    // began, running it or waiting for the one that another caller runs.
    Status Sync(FileSystem& files, const std::string& folder);

   private:
    struct Round {
      bool done = false;
      Status status;
    };
    std::mutex mutex_;
    std::condition_variable ended_;
    std::shared_ptr<Round> next_;  // the round that callers join, not started yet
    bool running_ = false;         // a round's SyncDir is running
  };

  std::string folder_;
  FileSystem& files_;
  PageLocks locks_;
  // The folder of every page file (FolderOf a page file's path), whose fsyncs are shared.
  const std::string page_folder_;
  FolderSyncs folder_syncs_;
  DirectoryLister lister_;
  std::unique_ptr<PageCache> cache_;
  const uint64_t temp_seed_;  // random, so that stores of one process differ
  std::atomic<uint64_t> temp_count_{0};
};

}  // namespace velto::page

// The directory listing of a file store's data folder (FileStore::List), with a cache of what
// was read from each page file, so that a listing reads only the files that changed since the
// last one.
//
// How a listing decides what it may take from the cache (every listing sees the folder as it is
// now, whoever changed it: this process, another one, or someone by hand):
//  - By the kernel's word, where it can be had: a FolderWatch on the folder (file_system.h;
//    inotify on a local file system). Each listing first drains what the watch queued, which
//    holds every change finished before the listing began; the page files it names are checked
//    (stat) and read again, the names it brings are added to the list of the folder, and the
//    ones whose stat finds nothing are dropped from it. Every other entry is taken from the
//    cache without a look at its file, if it was read while the same watch was on, and its
//    file had one name and was no symbolic link (a change through another name, or of a
//    link's target, is told to no watch on this folder). The limit of this: a second name
//    made later for a page file in another folder, and the file written through that name
//    (or through a shared memory map), is not seen until the watch names the file again or
//    the lister checks every file; --listing-cache 0 or a file system outside the local list
//    checks each file every time.
//  - By each file's identity everywhere else (file_system.h FileIdentity: device, inode, size,
//    modification and change times in nanoseconds), read again for each listing: without a
//    watch (a file system that other machines can change, FUSE, overlay, or unknown ones; no
//    inotify or no watches left; the fault-injecting file systems of the tests), for entries
//    that did not qualify above, in the first listing of a new watch, in the listing after the
//    kernel lost events (queue overflow: every file is checked once, then the watch is trusted
//    again), and when the folder was removed, moved or replaced (its device or inode differs
//    from the watched one: a new watch is taken). An entry added, removed or renamed changes
//    the folder's identity and makes the listing read the folder again; a page file replaced,
//    rewritten or touched changes its own and is read again. A folder or file whose change time
//    is not before the moment a listing began (on the coarse clock the file system stamps with)
//    is never trusted by identity: a change made in the same clock tick after it was read could
//    leave it with the same identity.
//
// A listing taken wholly from one state of the cache is stamped with it (DirectoryListing's
// Stamp), so that a caller may keep what it made of it (the view's rows) and ask List with the
// stamp: the lists are then not copied again (Unchanged).
//
// Memory: the cache holds at most `max_bytes` (names, figures and identities of the files, as
// counted by the lister); the files past that bound are read for every listing. 0 turns the
// cache off.
//
// Thread-safe: any number of listings may run at once; each works on its own copy of the list
// and publishes what it read when done (a listing that began before the one published last
// publishes nothing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "page/file_system.h"
#include "page/store.h"

namespace velto::page {

// The default bound of the listing cache's memory: about 60,000 pages.
inline constexpr std::size_t kDefaultListingCacheBytes = std::size_t{16} << 20;

class DirectoryLister {
 public:
  // Lists the page files of `folder`, read through `files` (which must outlive the lister).
  DirectoryLister(std::string folder, FileSystem& files,
                  std::size_t max_bytes = kDefaultListingCacheBytes);
  ~DirectoryLister();

  // The listing that FileStore::List gives (see file_store.h): page files only, in byte order
  // of their names, each with the figures of a whole read of it; an unreadable folder lists
  // nothing. Never fails.
  DirectoryListing List() { return List({}); }
  // As List, but a listing whose Stamp would be `stamp` (non-empty) comes Unchanged, without
  // its lists (see the top).
  DirectoryListing List(std::string_view stamp);

  // Sets the bound of the cache's memory (see the top); what is cached past it is dropped.
  void SetMaxBytes(std::size_t max_bytes);
  // The bound set.
  std::size_t MaxBytes() const;
  // The bytes the cache holds now, as counted against the bound.
  std::size_t CachedBytes() const;

 private:
  struct Snapshot;
  struct Start;

  // Drains the watch (taking one first where there is none, or a new one where the folder is
  // not the watched one), and gives the listing's cache, what may be trusted of it and what
  // the watch named since. `folder` is the folder's Stat, taken just before.
  Start Begin(const Result<FileInfo>& folder);

  const std::string folder_;
  FileSystem& files_;
  mutable std::mutex mu_;  // guards the members below
  std::size_t max_bytes_;
  std::shared_ptr<const Snapshot> snapshot_;
  std::unique_ptr<FolderWatch> watch_;  // nullptr: none could be had
  // Listings begun so far: each takes the next number (and drains the watch, where there is
  // one). A snapshot made by listing number N knows every change drained up to N.
  uint64_t begun_ = 0;
  // The first listing that may trust the watch (listings before it began under an older
  // watch, or before events were lost).
  uint64_t trusted_from_ = UINT64_MAX;
  // The names the watch told of, each with the number of the listing that drained it last
  // (dropped once a snapshot made at or after that listing is published).
  std::map<std::string, uint64_t, std::less<>> told_;
};

}  // namespace velto::page

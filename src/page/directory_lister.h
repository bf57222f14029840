// The directory listing of a file store's data folder (FileStore::List), with a cache of what
// was read from each page file, so that a listing reads only the files that changed since the
// last one.
//
// Every listing sees the folder as it is now: the cache is checked against the identity of the
// folder and of each page file (file_system.h FileIdentity: device, inode, size, modification
// and change times in nanoseconds), read again for each listing. An entry added, removed or
// renamed changes the folder's identity and makes the listing read the folder again; a page
// file replaced, rewritten or touched, by this process or another or by hand, changes its own
// and is read again. A folder or file whose change time is not before the moment a listing
// began (on the coarse clock the file system stamps with) is never trusted from the cache: a
// change made in the same clock tick after it was read could leave it with the same identity.
//
// Memory: the cache holds at most `max_bytes` (names, figures and identities of the files, as
// counted by the lister); the files past that bound are read for every listing. 0 turns the
// cache off.
//
// Thread-safe: any number of listings may run at once; each works on its own copy of the list
// and publishes what it read when done.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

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
  DirectoryListing List();

  // Sets the bound of the cache's memory (see the top); what is cached past it is dropped.
  void SetMaxBytes(std::size_t max_bytes);
  // The bound set.
  std::size_t MaxBytes() const;
  // The bytes the cache holds now, as counted against the bound.
  std::size_t CachedBytes() const;

 private:
  struct Snapshot;

  std::shared_ptr<const Snapshot> Current() const;

  const std::string folder_;
  FileSystem& files_;
  mutable std::mutex mu_;  // guards the two below
  std::size_t max_bytes_;
  std::shared_ptr<const Snapshot> snapshot_;
};

}  // namespace velto::page

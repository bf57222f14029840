// The page store: where the pages and the session key are kept, behind one interface, so that
// the handlers do not know whether pages are files in a data folder (FileStore, file_store.h)
// or rows of a database.
//
// The application makes one store at start and hands it to the handlers by reference (in the
// context each module's handlers receive); the store outlives them. Every function may be
// called from any number of threads at once.
//
// Pages are found by name without regard to case: a store keys a page by the simple lower case
// of its name (page.h), so "Notes" and "NOTES" are one page, whose record keeps the spelling of
// the name it was saved with.
//
// Consistency: a read sees each page as it stood before or after any change, never half of one.
// Read-modify-write goes through Modify only: the store reads the page, lets the caller change
// the record, and writes it (or removes the page) while no other Modify of that page can run in
// between, in this process or, for a store shared by several processes, in any of them. So no
// acknowledged change is lost to a concurrent one. A read outside Modify takes no lock and may
// be out of date by the time it is used; decide on it only what a later Modify checks again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "page/page.h"

namespace velto::page {

// What the function given to Modify wants done with the record it changed.
enum class Change {
  kLeave,          // nothing is written; the page stays as it was
  kSave,           // the record becomes the page's new state
  kErase,          // the page is removed: a later read gives a fresh page
  kSaveThenErase,  // the record is saved, then the page is removed (self-destruction records
                   // the notice as the page's last version before the page goes)
};

// The directory listing: four parallel lists, one entry per page, in byte order of the pages'
// file names (page.h FileName; not of the page names).
struct DirectoryListing {
  std::vector<std::string> Names;       // the page name as the file name gives it (DecodeFileName)
  std::vector<int64_t> Sizes;           // byte length of the page's current text
  std::vector<int64_t> NumChanges;      // number of edits in its history
  std::vector<std::string> LastEdited;  // last-edit time in whole seconds, server's local zone,
                                        // e.g. "Tue Mar 6 14:05:09 UTC 2018" (epoch when none)
  // What tells this listing from others of the store (Store::ListUnlessUnchanged): two
  // listings with the same non-empty stamp hold the same lists. Empty: the store cannot tell.
  std::string Stamp;
  // Set by ListUnlessUnchanged only: the listing is the one of the stamp given, and the four
  // lists are left empty.
  bool Unchanged = false;
};

// A last-edit time as the listing shows it (see DirectoryListing::LastEdited), from Unix seconds.
std::string ListingTime(int64_t seconds);

// The length of the session signing key, in bytes.
inline constexpr std::size_t kSessionKeyBytes = 32;

class Store {
 public:
  // Changes the record of one page; says what the store does with it afterwards.
  using Modifier = std::function<Change(Page& page)>;
  // Told of each change the store has made, once later reads see it: kSave after a save,
  // kErase after a removal (kSaveThenErase is told as the two), with the record as saved or as
  // it was when removed. (Modify may still fail afterwards when the change could not be made
  // durable, as the file store's final folder fsync.)
  using Observer = std::function<void(const Page& page, Change change)>;

  virtual ~Store() = default;

  // The page of this name as stored, keeping only `parts` (the rest is left empty); a page the
  // store does not hold (or holds in a form that does not decode) gives FreshPage(name). A
  // stored record keeps its stored Name, whose case may differ from `name`'s. Writes nothing.
  // Fails only when the store cannot be read at all (the file store never fails).
  virtual Result<Page> Open(std::string_view name, PageParts parts) = 0;
  Result<Page> Open(std::string_view name) { return Open(name, PageParts{}); }

  // What the history view needs of a page, read from one state of it: `page` as Open(name,
  // {.history = false}) gives it and `sums` its history's keys and change sums. Fails as Open.
  // The default reads the whole record; the file store answers from its page cache while the
  // file keeps its identity.
  struct History {
    Page page;
    HistorySums sums;
  };
  virtual Result<History> OpenHistory(std::string_view name) {
    Result<Page> whole = Open(name);
    if (!whole.ok()) return whole.error();
    History out{.page = {}, .sums = SumsOf(whole->Text)};
    out.page = WithoutHistory(std::move(*whole));
    return out;
  }

  // What a view of the version of a page at the time `at` needs, read from one state of it:
  // `page` as Open(name, {.history = false}) gives it and `version` = VersionAt(history, at).
  // Fails as Open. The default reads the whole record; the file store keeps the versions built
  // in its page cache while the file keeps its identity.
  struct Version {
    Page page;
    VersionText version;
  };
  virtual Result<Version> OpenVersion(std::string_view name, int64_t at) {
    Result<Page> whole = Open(name);
    if (!whole.ok()) return whole.error();
    Version out{.page = {}, .version = VersionAt(whole->Text, at)};
    out.page = WithoutHistory(std::move(*whole));
    return out;
  }

  // `whole` as Open(name, {.history = false}) would have given it.
  static Page WithoutHistory(Page whole) {
    whole.omitted_last_edit_ = whole.Version();
    whole.Text.Diffs.clear();
    return whole;
  }

  // Whether the store holds a page of this name (saved, and not erased since), found without
  // reading the page and as cheaply as the store can: for marking links to pages that are not
  // written yet. Fails only when the store cannot be read at all (the file store never fails:
  // one file-status look-up, and a page file that cannot be examined counts as none).
  virtual Result<bool> Holds(std::string_view name) = 0;

  // Holds of each of `names`, the answers in their order, found together as cheaply as the
  // store can (the file store looks at its data folder once for all of them and answers from
  // what it saw of each entry while the folder has not changed since). Fails only when the
  // store cannot be read at all. The default asks Holds for each.
  virtual Result<std::vector<bool>> HoldsEach(const std::vector<std::string>& names) {
    std::vector<bool> out;
    out.reserve(names.size());
    for (const std::string& name : names) {
      Result<bool> held = Holds(name);
      if (!held.ok()) return held.error();
      out.push_back(*held);
    }
    return out;
  }

  // HoldsEach, and what its answers rest on when the store can tell: `stamp`, when not empty,
  // is what HeldStamp() gave before the look-up, and every answer would be given again for the
  // same name while HeldStamp() gives that stamp (the file store: the identity of the data
  // folder, when it changed long enough ago and no answer came through a symbolic link). So
  // what is made of the answers may be kept and used again under the stamp. The default
  // stamps nothing.
  struct StampedHoldings {
    std::vector<bool> held;
    std::string stamp;
  };
  virtual Result<StampedHoldings> HoldsEachStamped(const std::vector<std::string>& names) {
    Result<std::vector<bool>> held = HoldsEach(names);
    if (!held.ok()) return held.error();
    return StampedHoldings{std::move(*held), {}};
  }
  // The stamp of what HoldsEach would answer now (see HoldsEachStamped), or empty when the
  // store cannot give one now (nothing is to be used again then). The default gives none.
  virtual std::string HeldStamp() { return {}; }

  // Every page, with what a whole Open of it would give. Fails only when the store cannot be
  // read at all (the file store never fails: an unreadable folder lists nothing).
  virtual Result<DirectoryListing> List() = 0;
  // As List, but when the listing now is the one a listing stamped `stamp` gave (its Stamp,
  // non-empty), only that is said (Unchanged, with the stamp and no lists), so that a caller
  // holding what it made of that listing need not take the lists again. The default is List.
  virtual Result<DirectoryListing> ListUnlessUnchanged(std::string_view stamp) {
    (void)stamp;
    return List();
  }

  // Read-modify-write of one page: reads the whole record as Open(name) does, calls `fn` once
  // with it, then does what `fn` returned, all while holding the page against every other
  // Modify of it (see the top). Returns Ok for kLeave; otherwise Ok once the change is durable,
  // or the error of the write or removal that failed (worded by the store, e.g. "rename
  // <path>: No space left on device"), after which the page is as it was before (a failed
  // removal of kSaveThenErase leaves the saved record). When the page cannot be read at all,
  // `fn` is not called and the read's error is returned. A save writes the record under the
  // name it holds (`page.Name`); `fn` keeps that name's lower case. `fn` runs on the calling
  // thread, may take long (it holds only this page) and must not call the store itself.
  virtual Status Modify(std::string_view name, const Modifier& fn) = 0;

  // The session signing key as stored, or nullopt when none is stored yet. Fails with a message
  // that says where the key is kept when it cannot be read, or when the stored key does not
  // hold kSessionKeyBytes bytes (it is then left as it is).
  virtual Result<std::optional<std::string>> LoadSessionKey() = 0;

  // Stores `key` as the session signing key unless one is stored already, durably and so that
  // no reader ever sees a part of it; returns the key that is stored now: `key`, or the one that
  // was there first (of several processes starting together, all end with the same key). Fails
  // with a message naming where the key is kept; nothing half-written is left as the key.
  virtual Result<std::string> StoreSessionKey(std::string_view key) = 0;

  // Sets the observer told of each change (see Observer), or clears it. It is called on
  // the thread that made the change, while that page is still held, in the order of the page's
  // changes; it must be quick (hand the work to another thread) and must not call the store.
  // Call before the store is shared between threads.
  void SetObserver(Observer observer) { observer_ = std::move(observer); }

 protected:
  // Tells the observer, if any, of a change that reads now see (kSave or kErase).
  void Notify(const Page& page, Change change) const {
    if (observer_) observer_(page, change);
  }

 private:
  Observer observer_;
};

}  // namespace velto::page

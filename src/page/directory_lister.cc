#include "page/directory_lister.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <span>
#include <thread>
#include <vector>

#include "page/page.h"
#include "page/page_file.h"
#include "page/path.h"

namespace velto::page {
namespace {

// What a listing shows of one page file, with the identity of the file it was read from.
struct Entry {
  FileIdentity identity;
  bool cached = false;   // trusted while the file keeps `identity`
  bool watched = false;  // trusted, while the watch it was read under holds, until it names it
  std::string name;
  int64_t size = 0;
  int64_t edits = 0;
  std::string last_edited;
};

// The heap bytes of a string beyond its own object (none while it fits in the object).
std::size_t HeapBytes(const std::string& s) {
  return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}

// The time on the clock that the file system stamps files with, which lags the fine clock by
// up to one tick.
int64_t CoarseNowNs() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Whether an identity seen no later than `started` may be trusted while it holds: it was last
// changed before then, so any later change gets a later change time.
bool Settled(const FileIdentity& id, int64_t started) {
  return id.changed_ns < started && id.modified_ns < started;
}

// What the last-edit times are written in: the local time zone's offset and abbreviation at a
// winter and a summer instant of 1970 and of today and half a year on (the cached times are
// written again when any of them changes). Only localtime_r looks at the zone: the tzname and
// timezone variables are rewritten by another thread's tzset while they are read.
std::string ZoneKey() {
  const time_t now = ::time(nullptr);
  std::string key;
  for (const time_t t : {time_t{0}, time_t{15'638'400}, now, now + 15'724'800}) {
    struct tm tm {};
    if (localtime_r(&t, &tm) == nullptr) continue;
    key += std::to_string(tm.tm_gmtoff);
    key += ' ';
    if (tm.tm_zone != nullptr) key += tm.tm_zone;
    key += '\n';
  }
  return key;
}

// Listings in progress in the process: they share the cores they may spread over.
std::atomic<int> listings{0};

// The most names the lister keeps of what the watch told, waiting for a listing to take them in.
constexpr std::size_t kMaxTold = 4096;

// The stamps of the listings' snapshots, unique in the process.
std::atomic<uint64_t> generations{0};

}  // namespace

struct DirectoryLister::Snapshot {
  FileIdentity folder;
  bool folder_cached = false;  // `files` may stand for the folder while it keeps `folder`
  std::string zone;            // ZoneKey() of the entries' times
  // The page-file names of the folder in byte order (before the regular-file check).
  std::shared_ptr<const std::vector<std::string>> files;
  std::vector<Entry> entries;  // one per file
  std::size_t bytes = 0;
  uint64_t made_by = 0;     // the number of the listing that made it (Begin)
  uint64_t generation = 0;  // what stamps the listings taken wholly from it
  // Every file is listed and its entry trusted by the watch: while the watch names none, the
  // listing is this one, with nothing to check.
  bool all_watched = false;
};

namespace {

// The listing of a snapshot whose entries are all listed.
DirectoryListing ListingOf(const std::vector<Entry>& entries) {
  DirectoryListing out;
  out.Names.reserve(entries.size());
  out.Sizes.reserve(entries.size());
  out.NumChanges.reserve(entries.size());
  out.LastEdited.reserve(entries.size());
  for (const Entry& e : entries) {
    out.Names.push_back(e.name);
    out.Sizes.push_back(e.size);
    out.NumChanges.push_back(e.edits);
    out.LastEdited.push_back(e.last_edited);
  }
  return out;
}

}  // namespace

struct DirectoryLister::Start {
  std::shared_ptr<const Snapshot> old;  // the cache as the listing began
  uint64_t number = 0;                  // of the listing
  // A watch was on before the listing's first check, so what it reads may be trusted by it.
  bool watched = false;
  // `old` may be trusted by the watch: only the files named in `told` (sorted) need a check.
  bool trusted = false;
  std::vector<std::string> told;
};

DirectoryLister::DirectoryLister(std::string folder, FileSystem& files, std::size_t max_bytes)
    : folder_(std::move(folder)), files_(files), max_bytes_(max_bytes) {}

DirectoryLister::~DirectoryLister() = default;

void DirectoryLister::SetMaxBytes(std::size_t max_bytes) {
  std::lock_guard lock(mu_);
  max_bytes_ = max_bytes;
  if (snapshot_ && snapshot_->bytes > max_bytes) snapshot_.reset();
}

std::size_t DirectoryLister::MaxBytes() const {
  std::lock_guard lock(mu_);
  return max_bytes_;
}

std::size_t DirectoryLister::CachedBytes() const {
  std::lock_guard lock(mu_);
  return snapshot_ ? snapshot_->bytes : 0;
}

DirectoryLister::Start DirectoryLister::Begin(const Result<FileInfo>& folder) {
  const bool is_folder = folder.ok() && folder->exists && folder->is_directory;
  const auto watching = [&](const FolderWatch& watch) {
    return is_folder && watch.device() == folder->identity.device &&
           watch.inode() == folder->identity.inode;
  };
  std::lock_guard lock(mu_);
  Start start;
  start.number = ++begun_;
  // A folder removed, moved or replaced (also by renaming a folder above it, which the watch
  // is not told of) ends the watch; so does one the kernel says is gone.
  if (watch_ != nullptr && !watching(*watch_)) watch_.reset();
  if (watch_ != nullptr) {
    FolderChanges changes = watch_->Drain();
    if (changes.gone) {
      watch_.reset();
    } else {
      // Only page files are listed: other names (the temporary files of saves) are no news.
      for (std::string& name : changes.names) {
        if (IsPageFileName(name)) told_[std::move(name)] = start.number;
      }
      // As many names as no listing took in (none publishes while the cache is off) are
      // forgotten the way lost events are: every file is checked once.
      if (changes.lost || told_.size() > kMaxTold) {
        trusted_from_ = start.number;
        told_.clear();
      }
    }
  }
  if (watch_ == nullptr) {
    told_.clear();
    trusted_from_ = UINT64_MAX;
    if (is_folder) {
      watch_ = files_.WatchFolder(folder_);
      // The path may have named another folder by the time the watch was taken.
      if (watch_ != nullptr && !watching(*watch_)) watch_.reset();
      if (watch_ != nullptr) trusted_from_ = start.number;
    }
  }
  start.watched = watch_ != nullptr;
  start.old = snapshot_;
  start.trusted = start.watched && start.old && start.old->made_by >= trusted_from_;
  if (start.trusted) {
    for (const auto& [name, number] : told_) {
      if (number > start.old->made_by) start.told.push_back(name);
    }
  }
  return start;
}

DirectoryListing DirectoryLister::List(std::string_view stamp) {
  const int64_t started = CoarseNowNs();
  const std::string zone = ZoneKey();
  const Result<FileInfo> folder = files_.Stat(folder_);
  Start start = Begin(folder);
  std::shared_ptr<const Snapshot> old = std::move(start.old);
  if (old && old->zone != zone) {
    old.reset();
    start.trusted = false;
  }
  if (start.trusted && start.told.empty() && old->all_watched) {
    // Nothing changed since the cache was made, and it vouches for every file.
    std::string stamp_now = std::to_string(old->generation);
    DirectoryListing out;
    if (!stamp.empty() && stamp_now == stamp) {
      out.Unchanged = true;
    } else {
      out = ListingOf(old->entries);
    }
    out.Stamp = std::move(stamp_now);
    return out;
  }
  const auto told = [&start](const std::string& name) {
    return std::binary_search(start.told.begin(), start.told.end(), name);
  };
  std::shared_ptr<const std::vector<std::string>> files;
  bool same_files = false;
  if (start.trusted) {
    // The entries of the cache, with the page files the watch named that it does not hold
    // (`told` is sorted); whether each is there, the check of its file says.
    std::vector<std::string> added;
    for (const std::string& name : start.told) {
      if (IsPageFileName(name) &&
          !std::binary_search(old->files->begin(), old->files->end(), name)) {
        added.push_back(name);
      }
    }
    same_files = added.empty();
    if (same_files) {
      files = old->files;
    } else {
      auto names = std::make_shared<std::vector<std::string>>();
      names->reserve(old->files->size() + added.size());
      std::merge(old->files->begin(), old->files->end(), added.begin(), added.end(),
                 std::back_inserter(*names));
      files = std::move(names);
    }
  } else {
    same_files = old && old->folder_cached && folder.ok() && folder->exists &&
                 old->folder == folder->identity;
    if (same_files) {
      files = old->files;
    } else {
      auto names = files_.ListDir(folder_);
      if (!names.ok()) return {};
      std::sort(names->begin(), names->end());
      std::erase_if(*names, [](const std::string& file) { return !IsPageFileName(file); });
      files = std::make_shared<const std::vector<std::string>>(std::move(*names));
    }
  }
  const std::vector<std::string>& names = *files;
  const std::size_t n = names.size();

  // Per file, the cached entry that still holds, or else what was read now in `fresh`.
  std::vector<const Entry*> reused(n, nullptr);
  // Per file, the entry of the cache for its name, if any (both lists are in byte order).
  std::vector<const Entry*> was(n, nullptr);
  // The files to check (stat), in order: every file but those the watch vouches for.
  std::vector<std::size_t> todo;
  todo.reserve(start.trusted ? start.told.size() : n);
  for (std::size_t i = 0, j = 0; i < n; ++i) {
    if (same_files) {
      was[i] = &old->entries[i];
    } else if (old) {
      const auto& before = *old->files;
      while (j < before.size() && before[j] < names[i]) ++j;
      if (j < before.size() && before[j] == names[i]) was[i] = &old->entries[j];
    }
    if (start.trusted && was[i] != nullptr && was[i]->watched && !told(names[i])) {
      reused[i] = was[i];
    } else {
      todo.push_back(i);
    }
  }
  // Page files are regular files: a folder (or a dangling link) named like one is no page;
  // `missing` are those the check found nothing at.
  std::vector<char> listed(n, 1), missing(n, 0);
  // What was read now, one per file checked (todo's order); `shown` points at the entry each
  // file is listed with, reused or fresh.
  std::vector<Entry> fresh(todo.size());
  std::vector<const Entry*> shown(reused);
  std::atomic<bool> changed{!same_files};

  // Checks todo[begin, end) and reads again the files that changed.
  const auto check = [&](std::size_t begin, std::size_t end) {
    std::vector<std::string> some;
    std::span<const std::string> asked;
    if (todo.size() == n) {
      asked = std::span(names).subspan(begin, end - begin);
    } else {
      for (std::size_t k = begin; k < end; ++k) some.push_back(names[todo[k]]);
      asked = some;
    }
    const std::vector<Result<FileInfo>> infos = files_.StatAll(folder_, asked);
    for (std::size_t k = begin; k < end; ++k) {
      const std::size_t i = todo[k];
      const Result<FileInfo>& info = infos[k - begin];
      if (info.ok() && (!info->exists || info->is_directory)) {
        listed[i] = 0;
        missing[i] = !info->exists;
        if (was[i] != nullptr && (was[i]->cached || was[i]->watched)) changed = true;
        continue;
      }
      if (was[i] != nullptr && was[i]->cached && info.ok() && was[i]->identity == info->identity) {
        reused[i] = shown[i] = was[i];
        continue;
      }
      Entry& e = fresh[k];
      shown[i] = &e;
      e.name = DecodeFileName(names[i]);
      // The figures a whole read gives, from the file of the decoded name, without keeping
      // the texts: a file that cannot be read or does not decode gives those of a fresh page.
      // Only a file that is the entry itself is checked by the entry's identity.
      const std::string file = FileName(e.name);
      PageSummary summary;
      auto bytes = files_.ReadFile(JoinPath(folder_, file));
      if (!bytes.ok() || !SummarizePageFile(*bytes, &summary).ok()) summary = PageSummary{};
      e.size = summary.text_bytes;
      e.edits = summary.num_edits;
      e.last_edited = ListingTime(summary.last_edit / 1'000'000'000);
      const bool itself = info.ok() && file == names[i];
      e.cached = itself && Settled(info->identity, started);
      e.watched = itself && start.watched && !info->is_symlink && info->links == 1;
      if (info.ok()) e.identity = info->identity;
      // The cache changes when it gains an entry or loses one it trusted.
      if (e.cached || e.watched || (was[i] != nullptr && (was[i]->cached || was[i]->watched))) {
        changed = true;
      }
    }
  };
  // Many files to check are split among a few threads (one per kFilesPerThread files, at most
  // kListingThreads and half the cores shared by the listings running at once), each checking
  // its own range of them.
  constexpr std::size_t kFilesPerThread = 512;
  constexpr std::size_t kListingThreads = 8;
  const std::size_t m = todo.size();
  const std::size_t active = static_cast<std::size_t>(++listings);
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency() / 2);
  const std::size_t threads =
      std::min({kListingThreads, std::max<std::size_t>(1, cores / active), m / kFilesPerThread + 1});
  if (threads <= 1) {
    if (m > 0) check(0, m);
  } else {
    std::vector<std::thread> helpers;
    const std::size_t chunk = (m + threads - 1) / threads;
    for (std::size_t t = 1; t < threads; ++t) {
      helpers.emplace_back(check, std::min(m, t * chunk), std::min(m, (t + 1) * chunk));
    }
    check(0, std::min(m, chunk));
    for (std::thread& helper : helpers) helper.join();
  }
  --listings;

  // Taken wholly from the cache: the listing is the one of its stamp.
  const bool whole = old && same_files &&
                     std::all_of(reused.begin(), reused.end(), [](const Entry* e) { return e; });
  std::string stamp_now = whole ? std::to_string(old->generation) : std::string();

  // A listing under a watch publishes what it checked even when nothing changed: the cache
  // then knows the changes up to this listing.
  if (changed || (start.watched && (!start.trusted || !start.told.empty()))) {
    // What this listing read becomes the cache, up to the bound.
    auto next = std::make_shared<Snapshot>();
    next->zone = zone;
    next->made_by = start.number;
    next->generation = whole ? old->generation : ++generations;
    next->folder_cached = folder.ok() && folder->exists && Settled(folder->identity, started);
    if (folder.ok()) next->folder = folder->identity;
    if (std::find(missing.begin(), missing.end(), 1) == missing.end()) {
      next->files = files;
    } else {
      auto there = std::make_shared<std::vector<std::string>>();
      for (std::size_t i = 0; i < n; ++i) {
        if (!missing[i]) there->push_back(names[i]);
      }
      next->files = std::move(there);
    }
    next->entries.resize(next->files->size());
    std::size_t bytes = sizeof(Snapshot) + next->files->size() * (sizeof(Entry) + sizeof(std::string));
    for (const std::string& file : *next->files) bytes += HeapBytes(file);
    std::size_t limit;
    {
      std::lock_guard lock(mu_);
      limit = max_bytes_;
    }
    if (bytes <= limit) {
      bool all_watched = true;
      for (std::size_t i = 0, at = 0; i < n; ++i) {
        if (missing[i]) continue;
        const std::size_t slot = at++;
        const Entry* e = shown[i];
        if (e == nullptr || !e->watched) all_watched = false;
        if (e == nullptr || (!e->cached && !e->watched)) continue;
        const std::size_t more = HeapBytes(e->name) + HeapBytes(e->last_edited);
        if (bytes + more > limit) {
          all_watched = false;
          break;
        }
        bytes += more;
        next->entries[slot] = *e;
      }
      next->bytes = bytes;
      next->all_watched = all_watched && start.watched;
      std::lock_guard lock(mu_);
      // A listing that began before the one published last knows less than it did.
      if (next->bytes <= max_bytes_ && (!snapshot_ || snapshot_->made_by < start.number)) {
        snapshot_ = std::move(next);
        std::erase_if(told_, [&](const auto& entry) { return entry.second <= start.number; });
      }
    } else {
      std::lock_guard lock(mu_);
      snapshot_.reset();
    }
  }

  DirectoryListing out;
  out.Stamp = std::move(stamp_now);
  if (!stamp.empty() && out.Stamp == stamp) {
    out.Unchanged = true;
    return out;
  }
  const std::size_t kept = static_cast<std::size_t>(std::count(listed.begin(), listed.end(), 1));
  out.Names.reserve(kept);
  out.Sizes.reserve(kept);
  out.NumChanges.reserve(kept);
  out.LastEdited.reserve(kept);
  for (std::size_t i = 0; i < n; ++i) {
    if (!listed[i]) continue;
    const Entry& e = *shown[i];
    out.Names.push_back(e.name);
    out.Sizes.push_back(e.size);
    out.NumChanges.push_back(e.edits);
    out.LastEdited.push_back(e.last_edited);
  }
  return out;
}

}  // namespace velto::page

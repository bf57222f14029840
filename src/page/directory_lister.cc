#include "page/directory_lister.h"

#include <time.h>

#include <algorithm>
#include <atomic>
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
  bool cached = false;  // trusted while the file keeps `identity`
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

}  // namespace

struct DirectoryLister::Snapshot {
  FileIdentity folder;
  bool folder_cached = false;  // `files` may stand for the folder while it keeps `folder`
  std::string zone;            // ZoneKey() of the entries' times
  // The page-file names of the folder in byte order (before the regular-file check).
  std::shared_ptr<const std::vector<std::string>> files;
  std::vector<Entry> entries;  // one per file
  std::size_t bytes = 0;
};

DirectoryLister::DirectoryLister(std::string folder, FileSystem& files, std::size_t max_bytes)
    : folder_(std::move(folder)), files_(files), max_bytes_(max_bytes) {}

DirectoryLister::~DirectoryLister() = default;

std::shared_ptr<const DirectoryLister::Snapshot> DirectoryLister::Current() const {
  std::lock_guard lock(mu_);
  return snapshot_;
}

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

DirectoryListing DirectoryLister::List() {
  const int64_t started = CoarseNowNs();
  const std::string zone = ZoneKey();
  std::shared_ptr<const Snapshot> old = Current();
  if (old && old->zone != zone) old.reset();
  const Result<FileInfo> folder = files_.Stat(folder_);
  std::shared_ptr<const std::vector<std::string>> files;
  const bool same_files = old && old->folder_cached && folder.ok() && folder->exists &&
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
  const std::vector<std::string>& names = *files;
  const std::size_t n = names.size();

  DirectoryListing out;
  out.Names.resize(n);
  out.Sizes.resize(n);
  out.NumChanges.resize(n);
  out.LastEdited.resize(n);
  // Page files are regular files: a folder (or a dangling link) named like one is no page.
  std::vector<char> listed(n, 1);
  // Per file, the cached entry that still holds, or else what was read now in `fresh`.
  std::vector<const Entry*> reused(n, nullptr);
  std::vector<Entry> fresh(n);
  std::atomic<bool> changed{!same_files};

  const auto list = [&](std::size_t begin, std::size_t end) {
    const std::vector<Result<FileInfo>> infos =
        files_.StatAll(folder_, std::span(names).subspan(begin, end - begin));
    for (std::size_t i = begin; i < end; ++i) {
      const Result<FileInfo>& info = infos[i - begin];
      if (info.ok() && (!info->exists || info->is_directory)) {
        listed[i] = 0;
        continue;
      }
      const Entry* was = nullptr;
      if (same_files) {
        was = &old->entries[i];
      } else if (old) {
        const auto& before = *old->files;
        auto at = std::lower_bound(before.begin(), before.end(), names[i]);
        if (at != before.end() && *at == names[i]) was = &old->entries[at - before.begin()];
      }
      if (was != nullptr && was->cached && info.ok() && was->identity == info->identity) {
        reused[i] = was;
      } else {
        Entry& e = fresh[i];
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
        e.cached = info.ok() && file == names[i] && Settled(info->identity, started);
        if (info.ok()) e.identity = info->identity;
        // The cache changes when it gains an entry or loses one it trusted.
        if (e.cached || (was != nullptr && was->cached)) changed = true;
      }
      const Entry& e = reused[i] != nullptr ? *reused[i] : fresh[i];
      out.Names[i] = e.name;
      out.Sizes[i] = e.size;
      out.NumChanges[i] = e.edits;
      out.LastEdited[i] = e.last_edited;
    }
  };
  // A big folder is split among a few threads (one per kFilesPerThread files, at most
  // kListingThreads and half the cores shared by the listings running at once), each filling
  // its own range of the lists.
  constexpr std::size_t kFilesPerThread = 512;
  constexpr std::size_t kListingThreads = 8;
  const std::size_t active = static_cast<std::size_t>(++listings);
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency() / 2);
  const std::size_t threads =
      std::min({kListingThreads, std::max<std::size_t>(1, cores / active), n / kFilesPerThread + 1});
  if (threads <= 1) {
    list(0, n);
  } else {
    std::vector<std::thread> helpers;
    const std::size_t chunk = (n + threads - 1) / threads;
    for (std::size_t t = 1; t < threads; ++t) {
      helpers.emplace_back(list, std::min(n, t * chunk), std::min(n, (t + 1) * chunk));
    }
    list(0, std::min(n, chunk));
    for (std::thread& helper : helpers) helper.join();
  }
  --listings;

  if (changed) {
    // What this listing read becomes the cache, up to the bound.
    auto next = std::make_shared<Snapshot>();
    next->zone = zone;
    next->folder_cached = folder.ok() && folder->exists && Settled(folder->identity, started);
    if (folder.ok()) next->folder = folder->identity;
    next->files = files;
    next->entries.resize(n);
    std::size_t bytes = sizeof(Snapshot) + n * (sizeof(Entry) + sizeof(std::string));
    for (const std::string& file : names) bytes += HeapBytes(file);
    std::size_t limit;
    {
      std::lock_guard lock(mu_);
      limit = max_bytes_;
    }
    if (bytes <= limit) {
      for (std::size_t i = 0; i < n; ++i) {
        if (!listed[i]) continue;
        Entry e = reused[i] != nullptr ? *reused[i] : std::move(fresh[i]);
        if (!e.cached) continue;
        const std::size_t more = HeapBytes(e.name) + HeapBytes(e.last_edited);
        if (bytes + more > limit) break;
        bytes += more;
        next->entries[i] = std::move(e);
      }
      next->bytes = bytes;
      std::lock_guard lock(mu_);
      if (next->bytes <= max_bytes_) snapshot_ = std::move(next);
    } else {
      std::lock_guard lock(mu_);
      snapshot_.reset();
    }
  }

  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!listed[i]) continue;
    if (kept != i) {
      out.Names[kept] = std::move(out.Names[i]);
      out.Sizes[kept] = out.Sizes[i];
      out.NumChanges[kept] = out.NumChanges[i];
      out.LastEdited[kept] = std::move(out.LastEdited[i]);
    }
    ++kept;
  }
  out.Names.resize(kept);
  out.Sizes.resize(kept);
  out.NumChanges.resize(kept);
  out.LastEdited.resize(kept);
  return out;
}

}  // namespace velto::page

#include "page/file_store.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <type_traits>

#include "base/local_time.h"
#include "base/log.h"
#include "metrics/metrics.h"
#include "page/page_file.h"
#include "page/path.h"

namespace velto::page {
namespace {

constexpr std::size_t kMaxFileName = 255;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The name under which the bytes of a damaged page file are kept: "<file>.corrupt-<nanos>",
// cut so that it fits a file-name limit of 255 bytes. It never ends in ".json".
std::string DamagedPath(const std::string& path, int64_t stamp) {
  const std::string folder = FolderOf(path);
  std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  const std::string suffix = std::string(kDamagedInfix) + std::to_string(stamp);
  if (base.size() + suffix.size() > kMaxFileName) base.resize(kMaxFileName - suffix.size());
  return JoinPath(folder, base + suffix);
}

// Whether the file at `path` holds a page record that decodes. A file that cannot be read
// counts as damaged: its bytes are unknown, so they are kept.
bool Decodes(FileSystem& fs, const std::string& path) {
  auto bytes = fs.ReadFile(path);
  if (!bytes.ok()) return false;
  Page scratch;
  return DecodePageFile(*bytes, &scratch).ok();
}

// Gives the damaged file at `path` a second name that is not a page file, so that replacing
// or removing the page file keeps its bytes. `move` renames instead of linking (for Erase).
Status KeepDamaged(FileSystem& fs, const std::string& path, bool move) {
  int64_t stamp = NowNs();
  Status s;
  for (int attempt = 0; attempt < 8; ++attempt, ++stamp) {
    const std::string kept = DamagedPath(path, stamp);
    if (move) {
      auto there = fs.Stat(kept);
      if (there.ok() && there->exists) continue;
      return fs.Rename(path, kept);
    }
    s = fs.Link(path, kept);
    if (s) return s;
  }
  return s;
}

// The reason of a file-system error about `path` ("<operation> <path>: <reason>"), for the
// session key's messages, which name the file their own way.
std::string Reason(const Error& error, const std::string& path) {
  const std::string prefix = path + ": ";
  const std::size_t at = error.message.find(prefix);
  return at == std::string::npos ? error.message : error.message.substr(at + prefix.size());
}

// The name the page cache keeps for a file without one: not UTF-8, so no decoded text is it.
constexpr std::string_view kNoName = "\xff";

// The `parts` of a record kept by the page cache, for a read of the page `name`.
Page PartsOf(const Page& kept, std::string_view name, PageParts parts) {
  Page out;
  out.Name = kept.Name == kNoName ? std::string(name) : kept.Name;
  if (parts.text) out.Text.CurrentText = kept.Text.CurrentText;
  out.Meta = kept.Meta;
  if (parts.rendering) out.RenderedPage = kept.RenderedPage;
  out.IsLocked = kept.IsLocked;
  out.PassphraseToUnlock = kept.PassphraseToUnlock;
  out.IsEncrypted = kept.IsEncrypted;
  out.IsPrimedForSelfDestruct = kept.IsPrimedForSelfDestruct;
  out.omitted_last_edit_ = kept.omitted_last_edit_;
  return out;
}

}  // namespace

std::string ListingTime(int64_t seconds) { return FormatLocalTime(seconds); }

FileStore::FileStore(std::string folder, FileSystem& files)
    : folder_(std::move(folder)),
      files_(files),
      page_folder_(FolderOf(FilePath("a"))),
      lister_(folder_, files_),
      cache_(std::make_unique<PageCache>(kDefaultPageCacheBytes)),
      temp_seed_([] {
        std::random_device rd;
        return uint64_t{rd()} << 32 | rd();
      }()) {}

void FileStore::SetPageCache(std::size_t max_bytes, std::chrono::nanoseconds settle) {
  cache_ = std::make_unique<PageCache>(max_bytes, settle);
}

std::string FileStore::TempPath(const std::string& folder) {
  return JoinPath(folder, std::string(kTemporaryPrefix) + std::to_string(::getpid()) + "-" +
                              std::to_string(temp_seed_) + "-" + std::to_string(++temp_count_));
}

std::string FileStore::FilePath(std::string_view name) const {
  return JoinPath(folder_, FileName(name));
}

Result<Page> FileStore::Open(std::string_view name, PageParts parts) {
  const std::string path = FilePath(name);
  if (parts.history || cache_->max_bytes() == 0) {
    auto bytes = files_.ReadFile(path);
    if (!bytes.ok()) return FreshPage(name);
    Page stored = FreshPage(name);
    if (!DecodePageFileParts(*bytes, parts, &stored).ok()) return FreshPage(name);
    return stored;
  }
  const int64_t now = PageCache::Now();
  if (auto info = files_.Stat(path); info.ok()) {
    if (!info->exists || info->is_directory) return FreshPage(name);
    if (auto kept = cache_->Find(path, info->identity)) return PartsOf(*kept, name, parts);
  }
  FileIdentity identity;
  auto bytes = files_.ReadIdentifiedFile(path, &identity);
  if (!bytes.ok()) return FreshPage(name);
  // The record as the cache keeps it: everything but the history, and a name that no file can
  // hold where the file has none, so that each read gives the name it asked for there.
  Page stored = FreshPage(kNoName);
  if (!DecodePageFileParts(*bytes, PageParts{.history = false}, &stored).ok()) {
    return FreshPage(name);
  }
  // The file's bytes go before the copies below are made (a big page's would be held beside them).
  std::string().swap(*bytes);
  Page out = PartsOf(stored, name, parts);
  cache_->Insert(path, identity, now, std::move(stored));
  return out;
}

Status FileStore::Modify(std::string_view name, const Modifier& fn) {
  auto guard = locks_.Lock(FileName(name));
  const std::string path = FilePath(name);
  // The path of the file the record was read from when it decoded: only that file is known to
  // be a good page file, which a save or an erase may replace without keeping a copy.
  std::string good_file;
  Page page = FreshPage(name);
  // The history as the file holds it, written through again by the save.
  StoredHistory history;
  if (auto bytes = files_.ReadFile(path); bytes.ok()) {
    Page stored = page;
    if (DecodePageFileKeeping(std::move(*bytes), &stored, &history).ok()) {
      page = std::move(stored);
      good_file = path;
    }
  }
  const Change change = fn(page);
  switch (change) {
    case Change::kLeave:
      return Status::Ok();
    case Change::kSave:
      return Save(page, good_file, history);
    case Change::kErase:
      return Erase(page, good_file);
    case Change::kSaveThenErase: {
      Status saved = Save(page, good_file, history);
      Status erased = Erase(page, good_file);
      if (saved.ok()) return erased;
      if (erased.ok()) return saved;
      return Error{saved.message() + "; " + erased.message()};
    }
  }
  return Status::Ok();
}

Status FileStore::Save(const Page& page, std::string& good_file, const StoredHistory& stored) {
  Status saved = WriteFile(page, good_file, stored);
  metrics::Store().saves.Add();
  if (!saved) metrics::Store().failed_saves.Add();
  return saved;
}

Status FileStore::WriteFile(const Page& page, std::string& good_file,
                            const StoredHistory& stored) {
  const std::string path = FilePath(page.Name);
  const std::string folder = FolderOf(path);
  auto info = files_.Stat(path);
  if (!info.ok()) return info.error();
  if (info->is_directory) return Error{"write " + path + ": Is a directory"};
  // Only a file that this record was read from is known to be a good page file.
  if (info->exists && good_file != path && !Decodes(files_, path)) {
    if (Status s = KeepDamaged(files_, path, /*move=*/false); !s) return s;
  }
  const std::string temp = TempPath(folder);
  auto file = files_.NewFile(temp, 0644);
  if (!file.ok()) return file.error();
  Status s = info->exists ? files_.Chmod(temp, info->mode) : Status::Ok();
  // Straight into the file, a piece at a time: a big page's bytes are not held whole.
  if (s) {
    s = WritePageFile(page, &stored,
                      [&](std::string_view piece) { return (*file)->Append(piece); });
  }
  if (s) s = (*file)->Sync();
  const Status closed = (*file)->Close();
  if (s) s = closed;
  if (s) s = files_.Rename(temp, path);
  if (!s) {
    (void)files_.Remove(temp);
    return s;
  }
  good_file = path;
  cache_->Erase(path);  // its identity has changed: only frees the memory early
  Notify(page, Change::kSave);
  return SyncFolder(folder);
}

Status FileStore::Erase(const Page& page, std::string& good_file) {
  log::Trace("Erasing {}", page.Name);
  const std::string path = FilePath(page.Name);
  Status s;
  if (good_file == path) {
    s = files_.Remove(path);
  } else {
    auto info = files_.Stat(path);
    if (!info.ok()) return info.error();
    if (info->exists && !info->is_directory && !Decodes(files_, path)) {
      s = KeepDamaged(files_, path, /*move=*/true);
    } else {
      s = files_.Remove(path);
    }
  }
  if (!s) return s;
  good_file.clear();
  cache_->Erase(path);
  Notify(page, Change::kErase);
  return SyncFolder(FolderOf(path));
}

Status FileStore::SyncFolder(const std::string& folder) {
  if (folder != page_folder_) return files_.SyncDir(folder);
  return folder_syncs_.Sync(files_, folder);
}

Status FileStore::FolderSyncs::Sync(FileSystem& files, const std::string& folder) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!next_) next_ = std::make_shared<Round>();
  // The round joined here starts only after every caller in it has joined, so its SyncDir
  // covers what each of them did before calling.
  const std::shared_ptr<Round> mine = next_;
  while (!mine->done) {
    if (running_) {
      ended_.wait(lock);
      continue;
    }
    // No round running: this caller runs the one it joined (still next_: a round leaves
    // next_ only when it starts).
    running_ = true;
    next_.reset();
    lock.unlock();
    Status status = files.SyncDir(folder);
    lock.lock();
    mine->status = std::move(status);
    mine->done = true;
    running_ = false;
    ended_.notify_all();
  }
  return mine->status;
}

Page FileStore::ReadWhole(std::string_view name, const std::string& path, int64_t now,
                         std::optional<FileIdentity>* identity) {
  FileIdentity read;
  auto bytes = files_.ReadIdentifiedFile(path, &read);
  if (!bytes.ok()) return FreshPage(name);
  Page whole = FreshPage(kNoName);
  if (!DecodePageFile(*bytes, &whole).ok()) return FreshPage(name);
  std::string().swap(*bytes);  // as in Open
  Page kept = PartsOf(whole, kNoName, PageParts{.history = false});
  kept.omitted_last_edit_ = whole.Version();
  cache_->Insert(path, read, now, std::move(kept));
  if (whole.Name == kNoName) whole.Name = std::string(name);
  *identity = read;
  return whole;
}

Result<Store::History> FileStore::OpenHistory(std::string_view name) {
  if (cache_->max_bytes() == 0) return Store::OpenHistory(name);
  const std::string path = FilePath(name);
  const int64_t now = PageCache::Now();
  if (auto info = files_.Stat(path); info.ok()) {
    if (!info->exists || info->is_directory) return History{FreshPage(name), {}};
    if (auto kept = cache_->Find(path, info->identity)) {
      if (auto sums = cache_->FindHistory(path, info->identity)) {
        return History{PartsOf(*kept, name, PageParts{.history = false}), *sums};
      }
    }
  }
  std::optional<FileIdentity> identity;
  Page whole = ReadWhole(name, path, now, &identity);
  History out{.page = {}, .sums = SumsOf(whole.Text)};
  if (identity) cache_->InsertHistory(path, *identity, now, out.sums);
  out.page = WithoutHistory(std::move(whole));
  return out;
}

Result<Store::Version> FileStore::OpenVersion(std::string_view name, int64_t at) {
  if (cache_->max_bytes() == 0 || at < 0) return Store::OpenVersion(name, at);
  const std::string path = FilePath(name);
  const int64_t now = PageCache::Now();
  if (auto info = files_.Stat(path); info.ok()) {
    if (!info->exists || info->is_directory) {
      Page fresh = FreshPage(name);
      VersionText version = VersionAt(fresh.Text, at);
      return Version{std::move(fresh), std::move(version)};
    }
    auto kept = cache_->Find(path, info->identity);
    auto sums = kept ? cache_->FindHistory(path, info->identity) : nullptr;
    if (sums) {
      Page page = PartsOf(*kept, name, PageParts{.history = false});
      // As VersionAt: the last key at or before `at`, else the first; no edits, the text.
      if (sums->keys.empty()) {
        VersionText version{.key = 0, .text = page.Text.CurrentText};
        return Version{std::move(page), std::move(version)};
      }
      auto after = std::upper_bound(sums->keys.begin(), sums->keys.end(), at);
      const int64_t key = after == sums->keys.begin() ? *after : *std::prev(after);
      if (auto text = cache_->FindVersion(path, info->identity, key)) {
        return Version{std::move(page), VersionText{.key = key, .text = *text}};
      }
    }
  }
  std::optional<FileIdentity> identity;
  Page whole = ReadWhole(name, path, now, &identity);
  Version out{.page = {}, .version = VersionAt(whole.Text, at)};
  if (identity) {
    cache_->InsertHistory(path, *identity, now, SumsOf(whole.Text));
    if (!whole.Text.Diffs.empty() && out.version.text) {
      cache_->InsertVersion(path, *identity, now, out.version.key, *out.version.text);
    }
  }
  out.page = WithoutHistory(std::move(whole));
  return out;
}

Result<bool> FileStore::Holds(std::string_view name) {
  const Result<FileInfo> info = files_.Stat(FilePath(name));
  return info.ok() && info->exists && !info->is_directory;
}

namespace {

// The stamp of a folder of this identity (HeldStamp): its bytes.
std::string StampOf(const FileIdentity& identity) {
  static_assert(std::is_trivially_copyable_v<FileIdentity>);
  return std::string(reinterpret_cast<const char*>(&identity), sizeof identity);
}

}  // namespace

Result<std::vector<bool>> FileStore::HoldsEach(const std::vector<std::string>& names) {
  Result<StampedHoldings> stamped = HoldsEachStamped(names);
  if (!stamped.ok()) return stamped.error();
  return std::move(stamped->held);
}

Result<Store::StampedHoldings> FileStore::HoldsEachStamped(const std::vector<std::string>& names) {
  StampedHoldings out;
  out.held.reserve(names.size());
  const int64_t now = PageCache::Now();
  const Result<FileInfo> folder = files_.Stat(folder_);
  const bool known = folder.ok() && folder->exists && folder->is_directory;
  bool stamped = known && cache_->Settled(folder->identity, now);
  for (const std::string& name : names) {
    const std::string file = FileName(name);
    if (known) {
      if (const std::optional<bool> held = cache_->FindHeld(folder->identity, file)) {
        out.held.push_back(*held);
        continue;
      }
    }
    const std::string path = JoinPath(folder_, file);
    const Result<FileInfo> info = files_.Stat(path);
    const bool held = info.ok() && info->exists && !info->is_directory;
    out.held.push_back(held);
    // Only what the folder's own entry says is kept: the target of a symbolic link can change
    // while the folder stays as it was.
    bool own_entry = false;
    if (known && info.ok()) {
      const Result<FileInfo> entry = files_.Lstat(path);
      own_entry = entry.ok() && entry->exists == info->exists && entry->identity == info->identity;
      if (own_entry) cache_->InsertHeld(folder->identity, now, file, held);
    }
    stamped = stamped && own_entry;
  }
  if (stamped) out.stamp = StampOf(folder->identity);
  return out;
}

std::string FileStore::HeldStamp() {
  const int64_t now = PageCache::Now();
  const Result<FileInfo> folder = files_.Stat(folder_);
  if (!folder.ok() || !folder->exists || !folder->is_directory ||
      !cache_->Settled(folder->identity, now)) {
    return {};
  }
  return StampOf(folder->identity);
}

Result<DirectoryListing> FileStore::List() { return lister_.List(); }

Result<DirectoryListing> FileStore::ListUnlessUnchanged(std::string_view stamp) {
  return lister_.List(stamp);
}

int FileStore::RemoveTemporaryFiles() {
  auto names = files_.ListDir(folder_);
  if (!names.ok()) return 0;
  int removed = 0;
  for (const std::string& name : *names) {
    if (name.starts_with(kTemporaryPrefix) && files_.Remove(JoinPath(folder_, name)).ok()) {
      ++removed;
    }
  }
  if (removed > 0) (void)files_.SyncDir(CleanPath(folder_));
  return removed;
}

std::string FileStore::SessionKeyPath() const { return folder_ + "/" + kSessionKeyFile; }

Result<std::optional<std::string>> FileStore::LoadSessionKey() {
  const std::string path = SessionKeyPath();
  auto info = files_.Stat(path);
  if (!info.ok()) {
    return Error{"cannot read the session key file " + path + ": " + Reason(info.error(), path)};
  }
  if (!info->exists) return std::optional<std::string>();
  auto key = files_.ReadFile(path);
  if (!key.ok()) {
    return Error{"cannot read the session key file " + path + ": " + Reason(key.error(), path)};
  }
  if (key->size() != kSessionKeyBytes) {
    return Error{"the session key file " + path +
                 " does not hold 32 bytes; remove it to make a new key"};
  }
  return std::optional<std::string>(std::move(*key));
}

Result<std::string> FileStore::StoreSessionKey(std::string_view key) {
  const std::string path = SessionKeyPath();
  const std::string temp = path + ".tmp-" + std::to_string(::getpid());
  // A temporary file of an earlier process with the same number is left over from a crash.
  if (auto stale = files_.Stat(temp); stale.ok() && stale->exists) (void)files_.Remove(temp);
  auto file = files_.NewFile(temp, 0600);
  if (!file.ok()) {
    return Error{"cannot create the session key file " + temp + ": " + Reason(file.error(), temp)};
  }
  Status written = (*file)->Append(key);
  if (written) written = (*file)->Sync();
  const Status closed = (*file)->Close();
  if (!written || !closed) {
    (void)files_.Remove(temp);
    return Error{"cannot write the session key file " + temp};
  }
  // Link refuses to replace an existing file, so of two starting processes one key wins.
  const Status linked = files_.Link(temp, path);
  (void)files_.Remove(temp);
  if (!linked) {
    if (auto there = files_.Stat(path); there.ok() && there->exists) {
      auto stored = LoadSessionKey();
      if (!stored.ok()) return stored.error();
      if (stored->has_value()) return std::move(**stored);
    }
    return Error{"cannot create the session key file " + path + ": " +
                 Reason(linked.error(), path)};
  }
  (void)files_.SyncDir(folder_);
  return std::string(key);
}

}  // namespace velto::page

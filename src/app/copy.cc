/*
 * Copies pages byte for byte, and then the session key, between two stores, each of them a folder
 * or a PostgreSQL database. CopyPages opens both sides through OpenEnd and from there on uses only
 * the End interface: list the source's keys, put each page into the target, finish, and store the
 * key last. The first error ends the copy and is returned; pages already put stay in the target.
 */
#include "app/copy.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "app/startup.h"
#include "page/file_store.h"
#include "page/file_system.h"
#include "page/page.h"
#include "page/path.h"
#include "page/pg_store.h"

namespace velto::app {
namespace {

// One end of a copy: its page file names and their bytes, raw.
class End {
 public:
  virtual ~End() = default;
  virtual Result<std::vector<std::string>> Keys() = 0;
  virtual Result<std::string> Get(const std::string& key) = 0;
  virtual Status Put(const std::string& key, const std::string& bytes) = 0;
  virtual Result<std::optional<std::string>> LoadKey() = 0;
  virtual Status StoreKey(const std::string& key) = 0;
  // Runs once after the last Put. A folder syncs its directory here so that the renames survive a
  // crash; a database end keeps this empty default.
  virtual Status Finish() { return Status::Ok(); }
};

class FolderEnd final : public End {
 public:
  explicit FolderEnd(std::string folder) : folder_(std::move(folder)), store_(folder_, files_) {}

  Result<std::vector<std::string>> Keys() override {
    auto names = files_.ListDir(folder_);
    if (!names.ok()) return std::vector<std::string>();
    // Whatever else lies in the folder is left out, so it is neither copied as a page nor counted
    // as one in the target.
    std::erase_if(*names, [](const std::string& f) { return !page::IsPageFileName(f); });
    std::sort(names->begin(), names->end());
    return std::move(*names);
  }
  Result<std::string> Get(const std::string& key) override {
    return files_.ReadFile(page::JoinPath(folder_, key));
  }
  Status Put(const std::string& key, const std::string& bytes) override {
    // As a save writes a page file: whole under a temporary name, synced, renamed into place.
    const std::string path = page::JoinPath(folder_, key);
    // The temporary file sits in the target folder itself because a rename replaces a file in one
    // step only within a single file system.
    const std::string temp = page::JoinPath(folder_, ".velto-tmp-copy-" + key);
    auto file = files_.NewFile(temp, 0644);
    if (!file.ok()) return file.error();
    Status s = (*file)->Append(bytes);
    if (s) s = (*file)->Sync();
    // Closes even after a failed write, so the descriptor is released; an error from closing
    // counts only if nothing failed earlier.
    const Status closed = (*file)->Close();
    if (s) s = closed;
    if (s) s = files_.Rename(temp, path);
    // The result is dropped on purpose, so the caller sees the error that caused the cleanup.
    if (!s) (void)files_.Remove(temp);
    return s;
  }
  Result<std::optional<std::string>> LoadKey() override { return store_.LoadSessionKey(); }
  Status StoreKey(const std::string& key) override {
    auto stored = store_.StoreSessionKey(key);
    if (!stored) return stored.error();
    return Status::Ok();
  }
  Status Finish() override { return files_.SyncDir(folder_); }
  Status Create() { return CreateDataFolder(folder_); }

 private:
  // The order of these members matters: store_ is built from the two above it, and members are
  // initialised in the order they are declared.
  std::string folder_;
  page::PosixFileSystem files_;
  page::FileStore store_;
};

class DatabaseEnd final : public End {
 public:
  explicit DatabaseEnd(std::unique_ptr<page::PgStore> store) : store_(std::move(store)) {}

  Result<std::vector<std::string>> Keys() override { return store_->Keys(); }
  Result<std::string> Get(const std::string& key) override {
    auto record = store_->GetRecord(key);
    if (!record) return record.error();
    // The keys were listed before the first page was read, so a page can be deleted in between;
    // this ends the copy rather than skipping the page.
    if (!record->has_value()) return Error{"page " + key + " vanished during the copy"};
    return std::move(**record);
  }
  Status Put(const std::string& key, const std::string& bytes) override {
    return store_->PutRecord(key, bytes);
  }
  Result<std::optional<std::string>> LoadKey() override { return store_->LoadSessionKey(); }
  Status StoreKey(const std::string& key) override {
    auto stored = store_->StoreSessionKey(key);
    if (!stored) return stored.error();
    return Status::Ok();
  }

 private:
  std::unique_ptr<page::PgStore> store_;
};

Result<std::unique_ptr<End>> OpenEnd(const std::string& where, bool create) {
  if (page::IsStoreUrl(where)) {
    auto store = page::PgStore::Connect(where, 2);
    if (!store) return store.error();
    return std::unique_ptr<End>(new DatabaseEnd(std::move(*store)));
  }
  auto folder = std::make_unique<FolderEnd>(where);
  // Only a target folder is created. A missing source is an error, since creating it would turn a
  // mistyped path into an empty copy that succeeds.
  if (create) {
    if (Status s = folder->Create(); !s) return s.error();
  } else if (!exists(where)) {
    return Error{"Can not find '" + where + "', does it exist?"};
  }
  return std::unique_ptr<End>(std::move(folder));
}

}  // namespace

Result<int> CopyPages(const CopySettings& settings, std::ostream& progress_out) {
  if (settings.from == settings.to) return Error{"the source and the target are the same"};
  auto from = OpenEnd(settings.from, /*create=*/false);
  if (!from) return from.error();
  auto to = OpenEnd(settings.to, /*create=*/true);
  if (!to) return to.error();
  auto there = (*to)->Keys();
  if (!there) return there.error();
  if (!there->empty() && !settings.force) {
    return Error{"the target " + settings.to + " already holds pages (" +
                 std::to_string(there->size()) + "); give --force to copy into it anyway"};
  }
  auto keys = (*from)->Keys();
  if (!keys) return keys.error();
  const std::size_t total = keys->size();
  std::size_t done = 0;
  const auto show = [&] {
    if (!settings.progress) return;
    progress_out << "\rcopied " << done << " / " << total << " pages" << std::flush;
  };
  show();
  for (const std::string& key : *keys) {
    auto bytes = (*from)->Get(key);
    if (!bytes) return bytes.error();
    if (Status s = (*to)->Put(key, *bytes); !s) return s.error();
    ++done;
    // Reports every 50 pages and at the end: with 120 pages, and the call before the loop, it
    // shows 0, 50, 100 and 120.
    if (done % 50 == 0 || done == total) show();
  }
  if (settings.progress) progress_out << "\n";
  if (Status s = (*to)->Finish(); !s) return s.error();
  auto key = (*from)->LoadKey();
  if (!key) return key.error();
  // A source without a session key leaves the target's key as it is.
  if (key->has_value()) {
    if (Status s = (*to)->StoreKey(**key); !s) return s.error();
  }
  return static_cast<int>(done);
}

}  // namespace velto::app

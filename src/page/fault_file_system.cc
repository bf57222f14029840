/*
 * Each write call takes the mutex, asks Step whether it may proceed, and only then runs on the
 * real file system. When the real call succeeds, the same change is made to a model in memory:
 * numbered nodes hold file contents, and two maps tie paths to nodes, one for the present and one
 * for the last directory sync. SimulateCrash rebuilds the folder from that model, then starts a
 * new baseline from what is on disk.
 */
#include "page/fault_file_system.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "page/path.h"

namespace velto::page {
namespace {

const Error kInjected{"injected fault"};

}  // namespace

class FaultFileSystem::File final : public WritableFile {
 public:
  File(FaultFileSystem* fs, std::unique_ptr<WritableFile> real, int node)
      : fs_(fs), real_(std::move(real)), node_(node) {}

  Status Append(std::string_view data) override {
    std::lock_guard<std::mutex> hold(fs_->mutex_);
    // Asked before the real call, so an injected failure leaves both the disk and the model as
    // they were.
    if (!fs_->Step()) return kInjected;
    Status s = real_->Append(data);
    if (s) fs_->nodes_[node_].written += data;
    return s;
  }
  Status Sync() override {
    std::lock_guard<std::mutex> hold(fs_->mutex_);
    if (!fs_->Step()) return kInjected;
    Status s = real_->Sync();
    if (s) fs_->nodes_[node_].synced = fs_->nodes_[node_].written;
    return s;
  }
  Status Close() override {
    std::lock_guard<std::mutex> hold(fs_->mutex_);
    if (!fs_->Step()) return kInjected;
    return real_->Close();
  }

 private:
  FaultFileSystem* fs_;
  std::unique_ptr<WritableFile> real_;
  // A node number, not a path: after a Rename or Remove, writes through this handle still reach
  // the same content.
  int node_;
};

FaultFileSystem::FaultFileSystem(std::string folder) : folder_(CleanPath(folder)) { Reset(); }

void FaultFileSystem::Reset() {
  std::lock_guard<std::mutex> hold(mutex_);
  ResetLocked();
}

// The caller must hold mutex_, which is not recursive; that is why SimulateCrash calls this and
// not Reset.
void FaultFileSystem::ResetLocked() {
  steps_ = fail_at_ = crash_at_ = 0;
  nodes_.clear();
  live_.clear();
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder_, ec)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = JoinPath(folder_, entry.path().filename().string());
    auto bytes = real_.ReadFile(path);
    // Numbering continues across resets, so a handle opened before one cannot change the node of a
    // file found here.
    const int id = ++next_node_;
    nodes_[id] = Node{bytes.ok() ? *bytes : "", bytes.ok() ? *bytes : ""};
    live_[path] = id;
  }
  durable_ = live_;
}

void FaultFileSystem::FailAt(int n) {
  std::lock_guard<std::mutex> hold(mutex_);
  // With steps_ at 3, FailAt(1) gives 4, the value Step reaches on the next write.
  fail_at_ = steps_ + n;
}

void FaultFileSystem::CrashAt(int n) {
  std::lock_guard<std::mutex> hold(mutex_);
  crash_at_ = steps_ + n;
}

int FaultFileSystem::steps() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return steps_;
}

bool FaultFileSystem::Step() {
  ++steps_;
  if (crash_at_ > 0 && steps_ >= crash_at_) return false;
  return steps_ != fail_at_;
}

void FaultFileSystem::SimulateCrash(Crash kind) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Picks names only: both kinds restore synced content, so "ab" synced and then "c" appended
  // comes back as "ab".
  const std::map<std::string, int>& names = kind == Crash::kNamesLost ? durable_ : live_;
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder_, ec)) {
    if (entry.is_regular_file()) fs::remove(entry.path(), ec);
  }
  for (const auto& [path, node] : names) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Written around Step, since a crash point set by CrashAt would still refuse every write here.
    out << nodes_[node].synced;
  }
  // Must come last: it clears the map that `names` refers to.
  ResetLocked();
}

Result<std::string> FaultFileSystem::ReadFile(const std::string& path) {
  return real_.ReadFile(path);
}

Result<FileInfo> FaultFileSystem::Stat(const std::string& path) { return real_.Stat(path); }

Result<FileInfo> FaultFileSystem::Lstat(const std::string& path) { return real_.Lstat(path); }

Result<std::unique_ptr<WritableFile>> FaultFileSystem::NewFile(const std::string& path,
                                                               uint32_t mode) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!Step()) return kInjected;
  auto file = real_.NewFile(path, mode);
  if (!file.ok()) return file.error();
  const int id = ++next_node_;
  nodes_[id] = Node{};
  live_[path] = id;
  return std::unique_ptr<WritableFile>(new File(this, std::move(*file), id));
}

Status FaultFileSystem::Chmod(const std::string& path, uint32_t mode) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!Step()) return kInjected;
  return real_.Chmod(path, mode);
}

Status FaultFileSystem::Rename(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!Step()) return kInjected;
  Status s = real_.Rename(from, to);
  if (s && live_.count(from) > 0) {
    // durable_ still ties `to` to its earlier node, so losing names brings the replaced file back.
    live_[to] = live_[from];
    live_.erase(from);
  }
  return s;
}

Status FaultFileSystem::Link(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!Step()) return kInjected;
  Status s = real_.Link(from, to);
  // Both names share one node, so later appends and syncs show under each.
  if (s && live_.count(from) > 0) live_[to] = live_[from];
  return s;
}

Status FaultFileSystem::Remove(const std::string& path) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!Step()) return kInjected;
  Status s = real_.Remove(path);
  // The node itself stays in nodes_, because durable_ may still need its content.
  if (s) live_.erase(path);
  return s;
}

Status FaultFileSystem::SyncDir(const std::string& folder) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!Step()) return kInjected;
  Status s = real_.SyncDir(folder);
  // Syncing another folder counts as a step but makes no tracked name durable.
  if (s && CleanPath(folder) == folder_) durable_ = live_;
  return s;
}

Result<std::vector<std::string>> FaultFileSystem::ListDir(const std::string& folder) {
  return real_.ListDir(folder);
}

std::vector<Result<FileInfo>> FaultFileSystem::StatAll(const std::string& folder,
                                                       std::span<const std::string> names) {
  return real_.StatAll(folder, names);
}

}  // namespace velto::page

// Test support: a file system over the real one that fails chosen write steps and simulates a
// crash of the machine, for testing that page files survive failures and crashes.
//
// Write steps are the calls that change something: NewFile, Append, Sync, Close, Chmod, Rename,
// Link, Remove and SyncDir, counted from 1 since the last Reset. Reads pass straight through.
//
// Crash model, for the one folder given to the constructor: a file's content is durable up to
// its last Sync; the folder's entries (names and which file each names) are durable as of its
// last SyncDir. SimulateCrash rewrites the real folder to what a crash would leave, in one of
// two pessimistic forms: kNamesLost (every entry change since the last SyncDir is undone) or
// kDataLost (entry changes are kept but every file loses what was not synced).
//
// Thread-safe (one mutex), but meant for single-threaded tests.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "page/file_system.h"

namespace velto::page {

class FaultFileSystem final : public FileSystem {
 public:
  enum class Crash { kNamesLost, kDataLost };

  // Tracks `folder` over the real file system; its present files are taken as durable.
  explicit FaultFileSystem(std::string folder);

  // Forgets faults and counts, and takes the folder's present files as durable.
  void Reset();
  // The n-th write step from now fails once, with "injected fault"; later ones succeed.
  void FailAt(int n);
  // The n-th write step and every later one fail with "injected fault" and change nothing:
  // the process has died at that point.
  void CrashAt(int n);
  // Write steps counted since the last Reset.
  int steps() const;
  // Rewrites the folder to what the crash of `kind` leaves, then Reset.
  void SimulateCrash(Crash kind);

  Result<std::string> ReadFile(const std::string& path) override;
  Result<FileInfo> Stat(const std::string& path) override;
  Result<FileInfo> Lstat(const std::string& path) override;
  Result<std::unique_ptr<WritableFile>> NewFile(const std::string& path, uint32_t mode) override;
  Status Chmod(const std::string& path, uint32_t mode) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status Link(const std::string& from, const std::string& to) override;
  Status Remove(const std::string& path) override;
  Status SyncDir(const std::string& folder) override;
  Result<std::vector<std::string>> ListDir(const std::string& folder) override;
  std::vector<Result<FileInfo>> StatAll(const std::string& folder,
                                        std::span<const std::string> names) override;

 private:
  class File;
  struct Node {
    std::string written;
    std::string synced;
  };

  // Counts a write step; false when it must fail.
  bool Step();
  void ResetLocked();

  mutable std::mutex mutex_;
  std::string folder_;
  PosixFileSystem real_;
  int steps_ = 0;
  int fail_at_ = 0;
  int crash_at_ = 0;
  int next_node_ = 0;
  std::map<int, Node> nodes_;
  std::map<std::string, int> live_;     // path -> node, as the folder is now
  std::map<std::string, int> durable_;  // path -> node, as of the last SyncDir
};

}  // namespace velto::page

// The thin file-system seam beneath the page files: every file operation of the file store
// (file_store.h: pages, listing, the session key) and of migration goes through a FileSystem,
// so tests can put a fault-injecting one in (fault_file_system.h) and benchmarks one without
// fsync. The application makes the real one (PosixFileSystem) and hands it to what needs it.
//
// Errors are worded "<operation> <path>: <system reason>", e.g.
// "open data/NBUQ====.json: No such file or directory". Implementations are safe to use from
// any number of threads at once; one WritableFile is used by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace velto::page {

// A file being written. Close (or the destructor) releases it.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Appends all of `data`; returns the write error, if any.
  virtual Status Append(std::string_view data) = 0;
  // Makes everything appended so far durable (fsync).
  virtual Status Sync() = 0;
  // Closes the file; further calls are errors.
  virtual Status Close() = 0;
};

// What tells one state of a file from another, for caches of what was read from it: a file
// replaced (another device or inode), rewritten (size, modification time) or changed in any
// other way (change time, which no one can set) gets another identity. Times in nanoseconds
// since the Unix epoch.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;

  bool operator==(const FileIdentity&) const = default;
};

struct FileInfo {
  bool exists = false;
  bool is_directory = false;
  uint32_t mode = 0;      // permission bits (07777)
  FileIdentity identity;  // of what is there (zero when nothing is)
  uint64_t links = 0;     // names of the file (hard links), where it exists
  // Set by StatAll only: the entry is a symbolic link (the rest describes its target).
  bool is_symlink = false;
};

// What the kernel told of the entries of a watched folder since the last Drain (FolderWatch).
struct FolderChanges {
  // Changes were lost (the kernel's queue overflowed): any entry may have changed.
  bool lost = false;
  // The folder itself was removed, moved, replaced or unmounted: the watch tells nothing more.
  bool gone = false;
  // The entries created, removed, renamed from or to, written, truncated or whose attributes
  // changed, each once, in no particular order.
  std::vector<std::string> names;
};

// A watch on the entries of one folder (FileSystem::WatchFolder). Every change to an entry of
// the folder made through this machine's kernel is queued by the kernel inside the system call
// that makes it, so a Drain that begins after that call has returned reports it. Changes of a
// file through a name in another folder (a second hard link) or of a symbolic link's target
// are not reported; nor are writes through a shared memory map. Safe from one thread at a time.
class FolderWatch {
 public:
  virtual ~FolderWatch() = default;
  // What was queued since the last Drain (since the watch began for the first). Never blocks.
  virtual FolderChanges Drain() = 0;
  // The device and inode of the folder watched (the one the path named when the watch began).
  virtual uint64_t device() const = 0;
  virtual uint64_t inode() const = 0;
};

// Whether a file system of this statfs f_type is changed only through this machine's kernel
// (ext2/3/4, xfs, btrfs, tmpfs, f2fs), so that a FolderWatch on it sees every change. Network,
// FUSE, overlay and unknown file systems are not.
bool IsLocalFileSystemType(int64_t type);

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The whole content of the file at `path`.
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  // As ReadFile, and sets *identity to the identity of the file read as it was before the read
  // began (a change made during the read gives the file another identity afterwards). The
  // default is Stat, then ReadFile.
  virtual Result<std::string> ReadIdentifiedFile(const std::string& path, FileIdentity* identity);
  // What is at `path` (following symbolic links). A missing path (or one running through a
  // plain file) gives exists = false, not an error; other failures are errors.
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  // As Stat, but a symbolic link at `path` is described itself (neither a folder nor followed).
  virtual Result<FileInfo> Lstat(const std::string& path) = 0;
  // Creates a file that must not exist yet, with `mode` before the process's umask.
  virtual Result<std::unique_ptr<WritableFile>> NewFile(const std::string& path, uint32_t mode) = 0;
  // Sets the permission bits of `path` exactly (no umask).
  virtual Status Chmod(const std::string& path, uint32_t mode) = 0;
  // Renames `from` to `to`, atomically replacing a file at `to`.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // Makes `to` a second name of the file `from`; fails when `to` exists.
  virtual Status Link(const std::string& from, const std::string& to) = 0;
  // Removes the file `path`.
  virtual Status Remove(const std::string& path) = 0;
  // Makes the entries of the folder durable (fsync of the folder).
  virtual Status SyncDir(const std::string& folder) = 0;
  // The entry names of a folder ("." and ".." excluded), in no particular order.
  virtual Result<std::vector<std::string>> ListDir(const std::string& folder) = 0;
  // Stat of each of `names` (entries of `folder`), in their order: what Stat of the path
  // folder + "/" + name gives, found more cheaply. A folder that cannot be opened gives its
  // error for every name.
  virtual std::vector<Result<FileInfo>> StatAll(const std::string& folder,
                                                std::span<const std::string> names) = 0;
  // A watch on the entries of `folder`, or nullptr where none can tell every change: the
  // default (the fault-injecting file systems of the tests), a folder on a file system that is
  // not local (IsLocalFileSystemType), no inotify, or no watches left.
  virtual std::unique_ptr<FolderWatch> WatchFolder(const std::string& folder);
};

// The real file system (POSIX calls). Holds no state.
class PosixFileSystem final : public FileSystem {
 public:
  Result<std::string> ReadFile(const std::string& path) override;
  // One open, one fstat of the open file, the reads.
  Result<std::string> ReadIdentifiedFile(const std::string& path, FileIdentity* identity) override;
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
  // inotify(7), on a local file system only.
  std::unique_ptr<FolderWatch> WatchFolder(const std::string& folder) override;
};

}  // namespace velto::page

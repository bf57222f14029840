/*
 * Carries out the file store's file operations as POSIX calls and turns their failures into worded
 * errors, leaving any decision to retry or fall back to the caller. Files are written through a
 * handle that owns its descriptor, in the order create, append, sync, close, after which the
 * caller renames or links the file and syncs the folder. Reads and stats build file identities
 * through one helper, so identities from either path can be compared. The folder watch queues
 * kernel events until they are drained, and is offered just for file system types on a fixed list.
 */
#include "page/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>

#include "metrics/metrics.h"

namespace velto::page {
namespace {

// fsync, timed for the store's fsync histogram.
bool TimedFsync(int fd) {
  // The duration is recorded for failed fsyncs too, so the histogram counts attempts, not
  // successes.
  const auto start = std::chrono::steady_clock::now();
  const bool ok = ::fsync(fd) == 0;
  metrics::Store().fsync.Observe(std::chrono::steady_clock::now() - start);
  return ok;
}

// Takes the error number as a value, because building the message may allocate and change errno.
Error PosixError(std::string_view op, const std::string& path, int err) {
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += std::strerror(err);
  return Error{std::move(message)};
}

class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  // A failure of this close is dropped, so a caller that needs to know of it must call Close
  // first.
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status Append(std::string_view data) override {
    if (fd_ < 0) return PosixError("write", path_, EBADF);
    // One write may accept only part of the data, so the loop drops what was taken and offers the
    // rest: of 10000 bytes with 4096 accepted, 5904 remain. An error midway leaves the earlier
    // part in the file. Empty data makes no call and succeeds.
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return PosixError("write", path_, errno);
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return Status::Ok();
  }

  Status Sync() override {
    if (fd_ < 0) return PosixError("fsync", path_, EBADF);
    if (!TimedFsync(fd_)) return PosixError("fsync", path_, errno);
    return Status::Ok();
  }

  Status Close() override {
    if (fd_ < 0) return PosixError("close", path_, EBADF);
    const int fd = fd_;
    // Cleared before the close, so that neither the destructor nor a second Close closes this
    // number again; by then it could belong to a file another thread has opened.
    fd_ = -1;
    // On Linux the descriptor is released even when close reports EINTR, so that counts as closed
    // and is not retried.
    if (::close(fd) != 0 && errno != EINTR) return PosixError("close", path_, errno);
    return Status::Ok();
  }

 private:
  std::string path_;
  int fd_;
};

// Seconds are widened to 64 bits before the multiplication; 1 s and 500000000 ns give 1500000000.
int64_t Nanos(const struct timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{.device = st.st_dev,
                      .inode = st.st_ino,
                      .size = st.st_size,
                      .modified_ns = Nanos(st.st_mtim),
                      .changed_ns = Nanos(st.st_ctim)};
}

// The FileInfo of a stat call that gave `st` (`called` is its return value); `path` and `op`
// name it in errors.
Result<FileInfo> InfoOf(int called, const struct stat& st, const char* op, const std::string& path) {
  FileInfo info;
  if (called != 0) {
    // Absence is an answer, not an error: the info returned has exists false and an all-zero
    // identity. ENOTDIR arises when a middle part of the path is a plain file.
    if (errno == ENOENT || errno == ENOTDIR) return info;
    return PosixError(op, path, errno);
  }
  info.exists = true;
  info.is_directory = S_ISDIR(st.st_mode);
  // Drops the file type bits and keeps the permissions with setuid, setgid and sticky: 0100644
  // becomes 0644.
  info.mode = st.st_mode & 07777;
  info.identity = IdentityOf(st);
  info.links = st.st_nlink;
  return info;
}

// What `call` (stat or lstat, named `op` in errors) says of `path`.
Result<FileInfo> StatBy(int (*call)(const char*, struct stat*), const char* op,
                        const std::string& path) {
  struct stat st {};
  const int called = call(path.c_str(), &st);
  // InfoOf reads errno after a failed call, so nothing that could change it may come between the
  // two.
  return InfoOf(called, st, op, path);
}

}  // namespace

Result<std::string> FileSystem::ReadIdentifiedFile(const std::string& path,
                                                   FileIdentity* identity) {
  // The identity must be taken before the read. If the file changes in between, newer bytes are
  // paired with an older identity, which a later comparison rejects; the other order could pair
  // old bytes with the new identity. For a missing file the Stat succeeds and ReadFile supplies
  // the error.
  Result<FileInfo> info = Stat(path);
  if (!info.ok()) return info.error();
  *identity = info->identity;
  return ReadFile(path);
}

Result<std::string> PosixFileSystem::ReadFile(const std::string& path) {
  FileIdentity ignored;
  return ReadIdentifiedFile(path, &ignored);
}

Result<std::string> PosixFileSystem::ReadIdentifiedFile(const std::string& path,
                                                        FileIdentity* identity) {
  // The identity and the bytes both come from this descriptor, so a rename over the path during
  // the read cannot mix two files.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PosixError("open", path, errno);
  struct stat st {};
  std::string out;
  // One byte more than the size, so that the file is read straight into the string and the
  // read that finds its end needs no other buffer.
  if (::fstat(fd, &st) == 0) {
    *identity = IdentityOf(st);
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size) + 1);
  } else {
    *identity = FileIdentity{};
  }
  char buf[64 * 1024];
  for (;;) {
    // Read straight into the string when its reserved room allows.
    const std::size_t room = out.capacity() - out.size();
    ssize_t n;
    // For a file of 100000 bytes at least 100001 are reserved: the first read can take it all, and
    // the spare room lets the read that returns 0 go into the string as well. If the file grew and
    // filled the room, reading goes on through buf, and append enlarges the string.
    if (room >= sizeof buf || (room > 0 && out.capacity() > static_cast<std::size_t>(st.st_size))) {
      const std::size_t old = out.size();
      out.resize(out.capacity());
      n = ::read(fd, out.data() + old, room);
      // Cuts the string back to the bytes really read; after an error or at the end, that is its
      // former length.
      out.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
    } else {
      n = ::read(fd, buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return PosixError("read", path, err);
    }
  }
  ::close(fd);
  return out;
}

Result<FileInfo> PosixFileSystem::Stat(const std::string& path) {
  return StatBy(::stat, "stat", path);
}

Result<FileInfo> PosixFileSystem::Lstat(const std::string& path) {
  return StatBy(::lstat, "lstat", path);
}

Result<std::unique_ptr<WritableFile>> PosixFileSystem::NewFile(const std::string& path,
                                                               uint32_t mode) {
  // O_EXCL makes an existing entry, even a dangling symbolic link, an error, so two writers cannot
  // share one temporary file.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return PosixError("open", path, errno);
  return std::unique_ptr<WritableFile>(new PosixWritableFile(path, fd));
}

Status PosixFileSystem::Chmod(const std::string& path, uint32_t mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return PosixError("chmod", path, errno);
  }
  return Status::Ok();
}

Status PosixFileSystem::Rename(const std::string& from, const std::string& to) {
  // The error names the target, even when the cause lies with the source.
  if (::rename(from.c_str(), to.c_str()) != 0) return PosixError("rename", to, errno);
  return Status::Ok();
}

Status PosixFileSystem::Link(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return PosixError("link", to, errno);
  return Status::Ok();
}

Status PosixFileSystem::Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return PosixError("remove", path, errno);
  return Status::Ok();
}

Status PosixFileSystem::SyncDir(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PosixError("open", folder, errno);
  const bool ok = TimedFsync(fd);
  const int err = errno;
  ::close(fd);
  if (!ok) return PosixError("fsync", folder, err);
  return Status::Ok();
}

Result<std::vector<std::string>> PosixFileSystem::ListDir(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return PosixError("open", folder, errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; clearing errno first lets the check after
  // the loop tell them apart. A failure discards the names gathered so far.
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return PosixError("read", folder, err);
  return names;
}

std::vector<Result<FileInfo>> PosixFileSystem::StatAll(const std::string& folder,
                                                       std::span<const std::string> names) {
  std::vector<Result<FileInfo>> out;
  out.reserve(names.size());
  // Names are looked up relative to this descriptor, which spares resolving the folder's path for
  // each one and keeps the whole batch on the same folder.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    const Error error = PosixError("open", folder, errno);
    for (std::size_t i = 0; i < names.size(); ++i) out.emplace_back(error);
    return out;
  }
  for (const std::string& name : names) {
    struct stat st {};
    // The entry itself first (one call for a file), its target after a symbolic link.
    int called = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    const bool symlink = called == 0 && S_ISLNK(st.st_mode);
    // For a dangling link this second call fails with ENOENT, so the result has exists false
    // together with is_symlink true.
    if (symlink) called = ::fstatat(dir, name.c_str(), &st, 0);
    // The path is only put together for an error.
    out.push_back(called == 0 ? InfoOf(0, st, "stat", name)
                              : InfoOf(called, st, "stat", folder + "/" + name));
    if (symlink && out.back().ok()) out.back()->is_symlink = true;
  }
  ::close(dir);
  return out;
}

std::unique_ptr<FolderWatch> FileSystem::WatchFolder(const std::string&) { return nullptr; }

bool IsLocalFileSystemType(int64_t type) {
  switch (type) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    // An unlisted type counts as not local, so WatchFolder gives no watch there and its caller
    // must detect changes another way.
    default:
      return false;
  }
}

namespace {

// A FolderWatch by inotify(7): one instance and one watch of its own.
class InotifyWatch final : public FolderWatch {
 public:
  // Takes ownership of `fd`; closing it in the destructor also ends the watch.
  InotifyWatch(int fd, uint64_t device, uint64_t inode) : fd_(fd), device_(device), inode_(inode) {}
  ~InotifyWatch() override { ::close(fd_); }

  FolderChanges Drain() override {
    FolderChanges out;
    alignas(struct inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // The descriptor is non-blocking, so EAGAIN means the queue is empty, the normal way out of
      // the loop.
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        // The queue can no longer be read: nothing it tells from now on can be trusted.
        out.lost = out.gone = true;
        break;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        if (event->mask & IN_Q_OVERFLOW) out.lost = true;
        if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
          out.gone = true;
        }
        // Events about the folder itself carry no name and have length 0.
        if (event->len > 0) out.names.emplace_back(event->name);
        // Records vary in length: a 16-byte header followed by a name field padded with null
        // bytes. With a 16-byte field for "a.json" the next record starts 32 bytes on.
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
    }
    // One save can queue several events for the same name; sorting brings them together, as unique
    // removes only neighbouring duplicates.
    std::sort(out.names.begin(), out.names.end());
    out.names.erase(std::unique(out.names.begin(), out.names.end()), out.names.end());
    return out;
  }

  uint64_t device() const override { return device_; }
  uint64_t inode() const override { return inode_; }

 private:
  const int fd_;
  const uint64_t device_;
  const uint64_t inode_;
};

}  // namespace

std::unique_ptr<FolderWatch> PosixFileSystem::WatchFolder(const std::string& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return nullptr;
  struct statfs fs {};
  struct stat st {};
  std::unique_ptr<FolderWatch> watch;
  // The type is checked on the opened folder before any inotify instance is made, so an unsuitable
  // folder uses none up.
  if (::fstatfs(dir, &fs) == 0 && IsLocalFileSystemType(fs.f_type) && ::fstat(dir, &st) == 0) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd >= 0) {
      // The watch goes on the folder opened (through its descriptor), not on whatever the path
      // names by the time it is added.
      const std::string opened = "/proc/self/fd/" + std::to_string(dir);
      // The overflow, ignored and unmount events that Drain also tests are sent by the kernel
      // unasked, so they are not in the mask.
      constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                 IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                 IN_ONLYDIR;
      if (::inotify_add_watch(fd, opened.c_str(), kMask) >= 0) {
        // Device and inode come from the same open folder as the watch, so a caller can compare
        // them with a later Stat of the path to see whether it still names this folder.
        watch = std::make_unique<InotifyWatch>(fd, st.st_dev, st.st_ino);
      } else {
        ::close(fd);
      }
    }
  }
  ::close(dir);
  // Still null if a step above failed. The watch does not need the folder's descriptor, which is
  // closed either way.
  return watch;
}

}  // namespace velto::page

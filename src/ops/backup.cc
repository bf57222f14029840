/*
 * Copies the page files and the kept damaged copies of a store into a gzip-compressed tar.
 * WriteBackup lists the folder, then reads each file into memory and passes it to Writer, which
 * streams it into a temporary file next to the target. Writer's calls go in order: Open, Add for
 * each file, then Commit, which renames the result into place. An early return before that leaves
 * the cleanup to Writer's destructor, which removes the temporary file.
 */
#include "ops/backup.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>

#include "ops/check.h"
#include "ops/libarchive.h"
#include "page/file_system.h"
#include "page/page.h"
#include "page/page_file.h"
#include "page/path.h"

namespace velto::ops {
namespace {

constexpr int kReads = 3;  // reads of a page file before it is taken as damaged
constexpr std::string_view kFolder = "data";

// The decoded page is thrown away; only success matters.
bool Decodes(const std::string& bytes) {
  page::Page scratch;
  return page::DecodePageFile(bytes, &scratch).ok();
}

// The archive being written, with the descriptor of its temporary file.
class Writer {
 public:
  explicit Writer(std::string path) : path_(std::move(path)) {}
  ~Writer() {
    // Freeing an archive that is still open can write its remaining data, so the descriptor is
    // closed after it. An empty temp_ means there is no file to remove: it was not created, or it
    // already has its final name.
    if (archive_ != nullptr) lib_->archive_write_free(archive_);
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Status Open() {
    auto lib = LoadLibarchive();
    if (!lib.ok()) return lib.error();
    lib_ = lib.value();
    // Being in the same folder keeps the later rename within one file system, and the process id
    // keeps two simultaneous backups to one target apart.
    temp_ = path_ + ".tmp-" + std::to_string(::getpid());
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      const int err = errno;
      // Nothing was created, so the destructor must not unlink this path.
      temp_.clear();
      return Error{path_ + ": " + std::strerror(err)};
    }
    archive_ = lib_->archive_write_new();
    if (archive_ == nullptr) return Error{path_ + ": out of memory"};
    if (lib_->archive_write_add_filter_gzip(archive_) != ARCHIVE_OK ||
        lib_->archive_write_set_format_pax_restricted(archive_) != ARCHIVE_OK ||
        lib_->archive_write_open_fd(archive_, fd_) != ARCHIVE_OK) {
      return Failed();
    }
    return Add(std::string(kFolder) + "/", nullptr);
  }

  // Adds a regular file (bytes given) or the folder entry (bytes null).
  Status Add(const std::string& name, const std::string* bytes) {
    // The smart pointer frees the entry on every return path below.
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(lib_->archive_entry_new(),
                                                                   lib_->archive_entry_free);
    lib_->archive_entry_set_pathname(entry.get(), name.c_str());
    lib_->archive_entry_set_filetype(entry.get(), bytes != nullptr ? AE_IFREG : AE_IFDIR);
    lib_->archive_entry_set_perm(entry.get(), bytes != nullptr ? 0644 : 0755);
    // The tar header comes before the data and states its length, which is why the whole file is
    // already in memory and cannot change size in between.
    lib_->archive_entry_set_size(entry.get(), bytes != nullptr ? static_cast<la_int64_t>(bytes->size()) : 0);
    // Entries carry the time of the backup, not that of the page file.
    lib_->archive_entry_set_mtime(entry.get(), std::time(nullptr), 0);
    if (lib_->archive_write_header(archive_, entry.get()) != ARCHIVE_OK) return Failed();
    if (bytes == nullptr) return Status::Ok();
    std::size_t done = 0;
    // The library may take fewer bytes than offered, so the rest is offered again. A result of
    // zero counts as failure, or the loop could spin forever; an empty file skips the loop.
    while (done < bytes->size()) {
      const la_ssize_t n = lib_->archive_write_data(archive_, bytes->data() + done, bytes->size() - done);
      if (n <= 0) return Failed();
      done += static_cast<std::size_t>(n);
    }
    return Status::Ok();
  }

  // Finishes the archive, makes it durable and gives it its name.
  Status Commit() {
    // Closing writes the end of the tar and of the gzip stream, so it has to succeed before the
    // file is synced.
    if (lib_->archive_write_close(archive_) != ARCHIVE_OK) return Failed();
    lib_->archive_write_free(archive_);
    // Keeps the destructor from freeing the archive a second time.
    archive_ = nullptr;
    if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
      fd_ = -1;
      return Error{path_ + ": " + std::strerror(errno)};
    }
    fd_ = -1;
    // The rename replaces an older archive in one step. If it fails, temp_ is still set and the
    // destructor removes the file.
    if (::rename(temp_.c_str(), path_.c_str()) != 0) return Error{path_ + ": " + std::strerror(errno)};
    temp_.clear();
    // The new name is durable once its folder is.
    const int dir = ::open(page::FolderOf(page::CleanPath(path_)).c_str(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Syncing the folder is best effort: the archive already has its name, so a failure here is
    // not reported.
    if (dir >= 0) {
      (void)::fsync(dir);
      ::close(dir);
    }
    return Status::Ok();
  }

 private:
  Status Failed() {
    const char* why = archive_ != nullptr ? lib_->archive_error_string(archive_) : nullptr;
    return Error{path_ + ": " + (why != nullptr ? why : "the archive could not be written")};
  }

  std::string path_;
  std::string temp_;
  int fd_ = -1;
  const LibarchiveFunctions* lib_ = nullptr;  // set by Open before archive_
  struct archive* archive_ = nullptr;
};

}  // namespace

Result<BackupReport> WriteBackup(const page::FileStore& store, const std::string& archive_path,
                                 Progress& progress) {
  page::FileSystem& fs = store.files();
  const std::string& folder = store.folder();
  // Listing comes before Writer::Open, so a folder that cannot be listed leaves no temporary file.
  auto names = fs.ListDir(folder);
  if (!names.ok()) return names.error();
  std::sort(names->begin(), names->end());
  std::erase_if(*names, [](const std::string& name) {
    return !page::IsPageFileName(name) && name.find(page::kDamagedInfix) == std::string::npos;
  });

  Writer writer(archive_path);
  if (Status s = writer.Open(); !s) return s.error();
  BackupReport report;
  progress.Start(static_cast<int64_t>(names->size()));
  for (const std::string& name : *names) {
    const std::string path = page::JoinPath(folder, name);
    const bool is_page = page::IsPageFileName(name);
    std::string bytes;
    bool read = false;
    // At most three reads with a 50 ms pause between them, so a page that stays undecodable costs
    // about 100 ms of waiting.
    for (int attempt = 0; attempt < kReads; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto got = fs.ReadFile(path);
      if (!got.ok()) {
        // Gone since the listing: the page was erased meanwhile, so it is not in the wiki now.
        auto info = fs.Stat(path);
        if (info.ok() && !info->exists) break;
        return got.error();
      }
      bytes = std::move(*got);
      read = true;
      // Kept damaged copies are not expected to decode, so one read is enough for them.
      if (!is_page || Decodes(bytes)) break;
      if (attempt == kReads - 1) {
        report.warnings.push_back(Printable(name) + ": does not decode; copied as it is");
      }
    }
    if (read) {
      if (Status s = writer.Add(std::string(kFolder) + "/" + name, &bytes); !s) return s.error();
      ++report.files;
      report.bytes += static_cast<int64_t>(bytes.size());
    }
    // Files that vanished count too, so the progress reaches the total announced at the start.
    progress.Advance();
  }
  progress.Finish();
  if (Status s = writer.Commit(); !s) return s.error();
  return report;
}

}  // namespace velto::ops

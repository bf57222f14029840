/*
 * Tests whether the data folder takes writes by running a small file through create, append, sync,
 * close and remove, and counts page files by their names alone, without opening them.
 */
#include "ops/health.h"

#include <unistd.h>

#include <atomic>
#include <string>

#include "page/file_system.h"
#include "page/page.h"
#include "page/path.h"

namespace velto::ops {

Status ProbeDataFolder(const page::FileStore& store) {
  page::FileSystem& fs = store.files();
  const std::string folder = page::CleanPath(store.folder());
  const std::string what = "data folder " + folder;
  auto info = fs.Stat(folder);
  if (!info.ok()) return Error{what + ": " + info.error().message};
  if (!info->exists) return Error{what + " does not exist"};
  if (!info->is_directory) return Error{what + " is not a folder"};
  static std::atomic<uint64_t> probes{0};
  // The process id keeps two processes apart and the counter two concurrent calls in one process,
  // so their probes never collide on a name.
  const std::string probe =
      page::JoinPath(folder, std::string(page::kTemporaryPrefix) + "health-" +
                                 std::to_string(::getpid()) + "-" + std::to_string(++probes));
  auto file = fs.NewFile(probe, 0600);
  if (!file.ok()) return Error{what + ": " + file.error().message};
  Status s = (*file)->Append("ok");
  if (s) s = (*file)->Sync();
  // The file is closed and removed whatever failed before, and `s` keeps the first failure as the
  // one to report.
  const Status closed = (*file)->Close();
  if (s) s = closed;
  const Status removed = fs.Remove(probe);
  if (s) s = removed;
  if (!s) return Error{what + ": " + s.message()};
  return Status::Ok();
}

int64_t CountPages(const page::FileStore& store) {
  auto names = store.files().ListDir(store.folder());
  if (!names.ok()) return 0;
  int64_t n = 0;
  for (const std::string& name : *names) n += page::IsPageFileName(name) ? 1 : 0;
  return n;
}

}  // namespace velto::ops

#include "migrate/migrate.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "page/file_system.h"
#include "page/page.h"
#include "page/path.h"

namespace velto::migrate {

Status migrate(const std::string& old_folder, std::ostream& out) {
  page::FileSystem& fs = *page::PosixFileSystem();
  auto names = fs.ListDir(old_folder);
  if (!names.ok()) return names.error();
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    const std::string path = page::JoinPath(old_folder, name);
    // The entry itself decides, not what a link points to: a link is read through.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    out << "Migrating " << name;
    out.flush();
    page::Page p = page::Open(name);
    auto text = fs.ReadFile(path);
    if (!text.ok()) return text.error();
    p.Update(*text);
    if (Status s = p.Save(); !s) return s;
  }
  return Status::Ok();
}

}  // namespace velto::migrate

/*
 * Lists the old folder, sorts the names, then reads and saves one entry at a time, returning at
 * the first error.
 */
#include "migrate/migrate.h"

#include <algorithm>
#include <vector>

#include "page/page.h"
#include "page/path.h"

namespace velto::migrate {

Status migrate(const std::string& old_folder, page::FileSystem& files, page::Store& store,
               std::ostream& out) {
  auto names = files.ListDir(old_folder);
  if (!names.ok()) return names.error();
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    const std::string path = page::JoinPath(old_folder, name);
    // The entry itself decides, not what a link points to: a link is read through.
    auto entry = files.Lstat(path);
    // An entry whose Lstat fails is not skipped: it goes on to ReadFile, so a failure there is
    // reported instead of a page silently going missing.
    if (entry.ok() && entry->is_directory) continue;
    out << "Migrating " << name;
    out.flush();
    auto text = files.ReadFile(path);
    if (!text.ok()) return text.error();
    Status s = store.Modify(name, [&](page::Page& p) {
      p.Update(*text);
      return page::Change::kSave;
    });
    if (!s) return s;
  }
  return Status::Ok();
}

}  // namespace velto::migrate

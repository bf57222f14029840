// Migration of an old data folder: each entry of the old folder that is not a folder is one
// page, named by the entry's name (case, dots and extensions kept) and holding its whole
// content as text. The old folder is read through a page::FileSystem; each page is written
// into the page store by one read-modify-write (page::Store::Modify) that Updates it with the
// text and saves it, so an existing page keeps its history and its stored name and gets the
// old text as its newest version.
//
// Runs alone in its process (the server is not running); not meant for concurrent use.
#pragma once

#include <ostream>
#include <string>

#include "base/result.h"
#include "page/file_system.h"
#include "page/store.h"

namespace velto::migrate {

// Migrates the entries of `old_folder` (read through `files`) into `store`, in byte order of
// their names, writing "Migrating <name>" (no line break) to `out` before each one that is
// migrated; folders are skipped, symbolic links are read through. Returns Ok when every entry
// was migrated, else the first error, at once: the listing error (then nothing is printed or
// written), or the error of reading an entry ("open <path>: <reason>", "read <path>:
// <reason>") or of saving its page. Pages migrated before an error stay migrated; the entries
// after it are not touched.
Status migrate(const std::string& old_folder, page::FileSystem& files, page::Store& store,
               std::ostream& out);

}  // namespace velto::migrate

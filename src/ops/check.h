// `velto check`: reads every page file of the data folder, decodes it as the server would, and
// rebuilds every version from its history, reporting each damaged file or version.
//
// Works on the page module's public functions (the file store's data folder and file-system
// seam, the page-file reader and the versioned text), so it can run while the server runs: a
// page file is replaced by rename, so each read sees one whole file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ops/progress.h"
#include "page/file_store.h"

namespace velto::ops {

// One damaged file or version.
struct Damage {
  std::string file;     // the page file's name in the data folder
  std::string page;     // the page name (the stored one when the file decodes)
  int64_t version = 0;  // the edit time of the damaged version; 0 for damage of the whole file
  std::string problem;  // what is wrong, e.g. "the file is not valid JSON: ..."
};

struct CheckReport {
  int64_t pages = 0;     // page files read
  int64_t versions = 0;  // versions rebuilt (damaged ones included)
  std::vector<Damage> damage;
  // Entries that are not page files but say something about the folder's past: kept copies of
  // damaged page files and temporary files of interrupted saves. Not damage.
  std::vector<std::string> notes;
};

// Checks the bytes of one page file named `file_name` (a page-file name, see
// page::IsPageFileName), appending to `report`:
//  - the file must decode as Open decodes it, starting from a fresh page named by the file name;
//  - the page it holds must belong in that file (page::FileName of its Name);
//  - every version must rebuild: each delta, in ascending order of its edit time, must apply to
//    the version before it (a damaged version is reported and, as the history view does, the
//    next one is tried against the empty text);
//  - the last version must be the current text.
// Pure; thread-safe.
void CheckPageFile(std::string_view file_name, std::string_view bytes, CheckReport* report);

// Checks every page file of the data folder of `store` in byte order of the file names, and
// notes the kept copies of damaged files and the temporary files found there. A file that
// cannot be read is damage. Fails only when the folder cannot be listed ("open <folder>:
// <reason>"). Shows `progress` while it runs.
Result<CheckReport> CheckPages(const page::FileStore& store, Progress& progress);

// `text` with every byte below 0x20, 0x7f and every backslash written as a \xNN escape, so a
// page name from a file cannot drive the terminal it is printed on.
std::string Printable(std::string_view text);

}  // namespace velto::ops

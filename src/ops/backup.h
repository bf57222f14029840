// `velto backup FILE.tar.gz`: a consistent copy of the wiki, safe to make while the server runs.
//
// The archive is a gzip-compressed tar (POSIX pax) holding the folder "data/" with every page
// file and every kept copy of a damaged page file of the data folder. Each page file is in it as
// it was at one moment: page files are replaced by rename, so one read of a file sees one whole
// file; each read is checked to decode, and read again (up to three times) when it does not, in
// case something else rewrote the file in place meanwhile. The session signing key is left out:
// it is a secret, and a restored wiki works without it (a new one is made at start; open sessions
// end). Restore with `tar -xzf FILE.tar.gz` in the folder that holds the data folder (the
// archive's folder is named "data", velto's default) or with `-C FOLDER --strip-components=1`.
//
// Works on the page module's public functions (the file store's data folder and file-system
// seam, the page-file reader).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "ops/progress.h"
#include "page/file_store.h"

namespace velto::ops {

struct BackupReport {
  int64_t files = 0;  // files in the archive
  int64_t bytes = 0;  // their bytes, before compression
  // Page files that did not decode on any read: copied as they are (their bytes may still hold
  // text worth saving), one line each.
  std::vector<std::string> warnings;
};

// Writes the archive of the data folder of `store` to `archive_path`. The archive is written to a
// temporary file beside it, fsynced, then renamed over `archive_path` (so a failed backup never
// leaves a partial archive under that name, and an older archive there is replaced only by a
// complete one). Errors, with nothing left behind: "open <folder>: <reason>" when the data
// folder cannot be listed, "read <file>: <reason>", "<archive_path>: <reason>" when the archive
// cannot be written. Shows `progress` while it runs.
Result<BackupReport> WriteBackup(const page::FileStore& store, const std::string& archive_path,
                                 Progress& progress);

}  // namespace velto::ops

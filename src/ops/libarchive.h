// libarchive, opened when a backup is first written (base/shared_library.h says why). The backup
// calls it through Archive().archive_write_new() and so on; the declarations and types are
// libarchive's own headers'.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "base/result.h"

// Every libarchive function the backup calls. A function used but missing here fails to compile.
#define VELTO_LIBARCHIVE_FUNCTIONS(X)                                                        \
  X(archive_entry_free) X(archive_entry_new) X(archive_entry_set_filetype)                   \
  X(archive_entry_set_mtime) X(archive_entry_set_pathname) X(archive_entry_set_perm)         \
  X(archive_entry_set_size) X(archive_error_string) X(archive_write_add_filter_gzip)         \
  X(archive_write_close) X(archive_write_data) X(archive_write_free) X(archive_write_header) \
  X(archive_write_new) X(archive_write_open_fd) X(archive_write_set_format_pax_restricted)

namespace velto::ops {

struct LibarchiveFunctions {
#define VELTO_LIBARCHIVE_SLOT(function) decltype(&::function) function = nullptr;
  VELTO_LIBARCHIVE_FUNCTIONS(VELTO_LIBARCHIVE_SLOT)
#undef VELTO_LIBARCHIVE_SLOT
};

// Opens libarchive and takes every function of the list from it, on the first call; later calls
// return the same answer. Fails, with an error naming the library or the missing function, when
// libarchive is not installed or is too old. Safe to call from several threads.
Result<const LibarchiveFunctions*> LoadLibarchive();

}  // namespace velto::ops

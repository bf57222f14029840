/*
 * Fills a table of libarchive function pointers from the shared library and hands out a pointer to
 * that one table.
 */
#include "ops/libarchive.h"

#include "base/shared_library.h"

namespace velto::ops {
namespace {

Result<LibarchiveFunctions> Load() {
  auto lib = base::SharedLibrary::Open(VELTO_LIBARCHIVE_SONAME, "the backup");
  if (!lib.ok()) return lib.error();
  LibarchiveFunctions table;
#define VELTO_LIBARCHIVE_RESOLVE(function) VELTO_RESOLVE_OR_RETURN(lib.value(), table, function)
  VELTO_LIBARCHIVE_FUNCTIONS(VELTO_LIBARCHIVE_RESOLVE)
#undef VELTO_LIBARCHIVE_RESOLVE
  return table;
}

}  // namespace

Result<const LibarchiveFunctions*> LoadLibarchive() {
  // Initialized once even under concurrent first calls; a failure is kept too, not retried.
  static const Result<LibarchiveFunctions> loaded = Load();
  if (!loaded.ok()) return loaded.error();
  return &loaded.value();
}

}  // namespace velto::ops

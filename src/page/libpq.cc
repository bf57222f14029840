/*
 * Resolves the libpq functions into one static table and hands out pointers to it. LoadLibpq
 * reports a failed load as an error, while Pq, meant for calls after LoadLibpq has succeeded,
 * prints the reason and aborts.
 */
#include "page/libpq.h"

#include <cstdio>
#include <cstdlib>

#include "base/shared_library.h"

namespace velto::page {
namespace {

Result<LibpqFunctions> Load() {
  auto lib = base::SharedLibrary::Open(VELTO_LIBPQ_SONAME, "the PostgreSQL store");
  if (!lib.ok()) return lib.error();
  LibpqFunctions table;
#define VELTO_LIBPQ_RESOLVE(function) VELTO_RESOLVE_OR_RETURN(lib.value(), table, function)
  VELTO_LIBPQ_FUNCTIONS(VELTO_LIBPQ_RESOLVE)
#undef VELTO_LIBPQ_RESOLVE
  return table;
}

const Result<LibpqFunctions>& Loaded() {
  // Initialised once even when threads race here; a failure is kept as well, so a later call does
  // not retry.
  static const Result<LibpqFunctions> loaded = Load();
  return loaded;
}

}  // namespace

Result<const LibpqFunctions*> LoadLibpq() {
  const Result<LibpqFunctions>& loaded = Loaded();
  if (!loaded.ok()) return loaded.error();
  return &loaded.value();
}

const LibpqFunctions& Pq() {
  const Result<LibpqFunctions>& loaded = Loaded();
  if (!loaded.ok()) {
    std::fprintf(stderr, "velto: libpq used before it was loaded: %s\n",
                 loaded.error().message.c_str());
    std::abort();
  }
  return loaded.value();
}

}  // namespace velto::page

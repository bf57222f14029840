// libpq, opened when the PostgreSQL store is first used (base/shared_library.h says why). The
// store calls libpq through Pq().PQexec(...) and so on; the declarations and types are libpq's
// own header's.
#pragma once

#include <libpq-fe.h>

#include "base/result.h"

// Every libpq function the store calls. A function used but missing here fails to compile.
#define VELTO_LIBPQ_FUNCTIONS(X)                                                          \
  X(PQclear) X(PQconnectdb) X(PQerrorMessage) X(PQexec) X(PQexecParams) X(PQexecPrepared) \
  X(PQfinish) X(PQgetisnull) X(PQgetlength) X(PQgetvalue) X(PQntuples) X(PQprepare)       \
  X(PQreset) X(PQresultStatus) X(PQsetNoticeProcessor) X(PQstatus) X(PQtransactionStatus)

namespace velto::page {

struct LibpqFunctions {
#define VELTO_LIBPQ_SLOT(function) decltype(&::function) function = nullptr;
  VELTO_LIBPQ_FUNCTIONS(VELTO_LIBPQ_SLOT)
#undef VELTO_LIBPQ_SLOT
};

// Opens libpq and takes every function of the list from it, on the first call; later calls
// return the same answer. Fails, with an error naming the library or the missing function, when
// libpq is not installed or is too old. Safe to call from several threads.
Result<const LibpqFunctions*> LoadLibpq();

// The functions, once LoadLibpq has succeeded (the store checks that before its first call; a
// call without it is a fault and ends the program).
const LibpqFunctions& Pq();

}  // namespace velto::page

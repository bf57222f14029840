// Libraries that only some commands need (libpq for --store, libarchive for backup), opened when
// first used instead of at start: every library linked into the program is mapped and
// relocated by the loader before main, which made up most of velto's start-up time.
#pragma once

#include <string>

#include "base/result.h"

namespace velto::base {

// An opened shared library. The handle is never closed: the functions taken from it stay valid
// for the life of the process. Safe to use from several threads once opened.
class SharedLibrary {
 public:
  // Opens the library by its file name (e.g. "libpq.so.5", looked up as the loader does) with
  // every symbol bound now, so that a broken install fails here and not in the middle of a call.
  // `purpose` says what needs it ("the PostgreSQL store"); the error names both.
  static Result<SharedLibrary> Open(const std::string& name, const std::string& purpose);

  // Stores the function `symbol` in `slot`. On failure returns an error naming the library and
  // the function, and leaves `slot` unchanged.
  template <class F>
  Status Resolve(const char* symbol, F*& slot) const {
    auto found = Find(symbol);
    if (!found.ok()) return found.error();
    slot = reinterpret_cast<F*>(found.value());
    return Status::Ok();
  }

  const std::string& name() const { return name_; }

 private:
  SharedLibrary(void* handle, std::string name, std::string purpose)
      : handle_(handle), name_(std::move(name)), purpose_(std::move(purpose)) {}
  Result<void*> Find(const char* symbol) const;

  void* handle_;
  std::string name_;
  std::string purpose_;
};

}  // namespace velto::base

// Fills the field `function` of the table `table` from the SharedLibrary `library`, or returns
// the error from the enclosing function: one line of a module's list of functions, e.g.
//   #define VELTO_LIBPQ_RESOLVE(f) VELTO_RESOLVE_OR_RETURN(lib.value(), table, f)
#define VELTO_RESOLVE_OR_RETURN(library, table, function)                           \
  if (::velto::Status resolved = (library).Resolve(#function, (table).function); \
      !resolved.ok()) {                                                             \
    return resolved.error();                                                        \
  }

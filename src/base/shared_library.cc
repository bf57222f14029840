/*
 * Wraps dlopen and dlsym so that a missing library or function comes back as an Error naming what
 * needed it; Open yields the handle that Find searches.
 */
#include "base/shared_library.h"

#include <dlfcn.h>

namespace velto::base {

Result<SharedLibrary> SharedLibrary::Open(const std::string& name, const std::string& purpose) {
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return Error{purpose + " needs the library " + name + ", which could not be loaded: " +
                 (why != nullptr ? why : "unknown reason")};
  }
  return SharedLibrary(handle, name, purpose);
}

Result<void*> SharedLibrary::Find(const char* symbol) const {
  // Clears any earlier loader error. The outcome is judged by the null check alone, so a symbol
  // whose address is null counts as missing.
  dlerror();
  void* found = dlsym(handle_, symbol);
  if (found == nullptr) {
    return Error{purpose_ + " needs the function " + symbol + ", which the library " + name_ +
                 " does not have (is it an older version?)"};
  }
  return found;
}

}  // namespace velto::base

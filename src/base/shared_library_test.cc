/*
 * Loads a small function table from the C library the way a module would, and checks both the
 * calls through it and the wording of each failure.
 */
#include "base/shared_library.h"

#include <gtest/gtest.h>

#include <cstring>

namespace velto::base {
namespace {

struct Table {
  decltype(&std::strlen) strlen = nullptr;
  // Borrows strlen's type only to have a slot to pass; the lookup for it is meant to fail.
  decltype(&std::strlen) missing = nullptr;
};

Result<Table> LoadTable(const char* library, bool with_missing) {
  auto lib = SharedLibrary::Open(library, "the test");
  if (!lib.ok()) return lib.error();
  Table table;
  // The macro turns the field name into the symbol name, so the field must be called strlen.
  VELTO_RESOLVE_OR_RETURN(lib.value(), table, strlen)
  if (with_missing) {
    // Called without the macro because the symbol looked up differs from the field's name.
    if (Status s = lib->Resolve("velto_no_such_function", table.missing); !s) return s.error();
  }
  return table;
}

TEST(SharedLibrary, OpensAndResolvesOrSaysWhatIsMissing) {
  struct Case {
    const char* why;
    const char* library;
    bool with_missing;
    const char* error;  // empty: loads
  } cases[] = {
      {"every function found: the table calls into the library", "libc.so.6", false, ""},
      {"an older library without a function: the error names it and the library", "libc.so.6",
       true,
       "the test needs the function velto_no_such_function, which the library libc.so.6 does "
       "not have (is it an older version?)"},
      {"the library is not installed: the error names it and what needs it",
       "libvelto-not-installed.so.0", false,
       "the test needs the library libvelto-not-installed.so.0, which could not be loaded: "},
  };
  for (const Case& c : cases) {
    auto table = LoadTable(c.library, c.with_missing);
    if (*c.error == '\0') {
      ASSERT_TRUE(table.ok()) << c.why << ": " << table.error().message;
      EXPECT_EQ(table->strlen("velto"), 5u) << c.why;
    } else {
      ASSERT_FALSE(table.ok()) << c.why;
      // Only the start is compared, because the loader's own reason follows and differs between
      // systems.
      EXPECT_TRUE(table.error().message.starts_with(c.error)) << c.why << ": "
                                                              << table.error().message;
    }
  }
}

}  // namespace
}  // namespace velto::base

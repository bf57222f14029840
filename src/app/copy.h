// velto copy: moves a wiki between a data folder and a database (or between two of either),
// page file bytes as they are, so the history goes along and a copy from a folder to a
// database and back gives byte-identical page files. The session key goes along too (when the
// target has none yet), so that sessions stay valid.
#pragma once

#include <ostream>
#include <string>

#include "base/result.h"

namespace velto::app {

struct CopySettings {
  std::string from;    // a data folder or a database address (page::IsStoreUrl)
  std::string to;      // likewise; a missing folder is created
  bool force = false;  // copy into a target that holds pages (same names are replaced)
  bool progress = false;  // write "pages done / total" on `progress_out` as the copy goes
};

// Copies every page of `from` to `to`. Errors: "the target <to> already holds pages; give
// --force to copy into it anyway", "the source and the target are the same", and those of the
// stores and files (the target keeps every page written before the error).
// Returns the number of pages copied.
Result<int> CopyPages(const CopySettings& settings, std::ostream& progress_out);

}  // namespace velto::app

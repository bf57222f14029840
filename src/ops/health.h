// The health of the data folder, as the metrics listener's /health reports it.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "page/file_store.h"

namespace velto::ops {

// Ok when the data folder of `store` can take a save: it is a folder, and a probe file can be created in
// it, written, fsynced and removed (the probe is named like a temporary file of a save, so one
// left by a crash is removed at the next start). Otherwise the reason, e.g.
// "data folder /var/lib/velto is not a folder", "data folder /x: open /x/.velto-tmp-health-...:
// Read-only file system". Each call touches the disk; thread-safe.
Status ProbeDataFolder(const page::FileStore& store);

// The number of page files in the data folder of `store` (0 when it cannot be listed).
int64_t CountPages(const page::FileStore& store);

}  // namespace velto::ops

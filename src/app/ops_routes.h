// The routes of the metrics listener, a listener of its own that `--metrics HOST:PORT` turns
// on (off by default). The wiki's own listener gets none of these paths: every path there is a
// page name.
//   GET /metrics  the Prometheus text (format 0.0.4) of the wiki's server, the page store and
//                 the data folder: velto_build_info, the figures of Server::WriteMetrics,
//                 velto_page_saves_total, velto_page_save_failures_total,
//                 velto_fsync_duration_seconds and velto_pages (page files in the data folder)
//   GET /health   200 "ok" when the data folder can take a save (ops::ProbeDataFolder), else
//                 503 with the reason; 503 "starting" until the wiki's server runs, 503
//                 "shutting down" once a graceful stop has begun
#pragma once

#include <atomic>
#include <string>

#include "base/result.h"
#include "http/router.h"
#include "page/file_store.h"

namespace velto::server {
class Server;
}

namespace velto::app {

struct OpsRouteDeps {
  // The wiki's server, whose figures /metrics shows; set once it runs (the listener of these
  // routes starts first: until then /health answers 503 "starting").
  std::atomic<const server::Server*> wiki{nullptr};
  const std::atomic<bool>* stopping = nullptr;  // set when the graceful stop begins
  std::string version;                          // for velto_build_info
  const page::FileStore* dataFolder = nullptr;  // probed by /health, counted by /metrics
  page::Store* store = nullptr;  // without a data folder: read by /health (a database store)
};

// Registers GET /metrics and GET /health. `deps` must outlive the router. Without a data
// folder, /metrics leaves out velto_pages and /health reads the session key from `store` (one
// read that needs the database), or checks only the graceful stop when there is no store.
[[nodiscard]] Status RegisterOpsRoutes(http::Router& router, const OpsRouteDeps& deps);

}  // namespace velto::app

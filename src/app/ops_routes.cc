/*
 * Answers the metrics listener's two paths from state that is looked up anew for each request.
 * Both handlers keep a reference to the same deps, not a copy, so the wiki pointer and the
 * stopping flag may be set after the routes are registered, from another thread, as both are
 * atomic.
 */
#include "app/ops_routes.h"

#include "metrics/metrics.h"
#include "ops/health.h"
#include "server/server.h"

namespace velto::app {

Status RegisterOpsRoutes(http::Router& router, const OpsRouteDeps& deps) {
  if (Status s = router.Get("/metrics",
                            [&deps](http::Request&) {
                              metrics::TextWriter w;
                              w.Family("velto_build_info", "gauge", "The running version.");
                              w.Sample("velto_build_info", {{"version", deps.version}}, int64_t{1});
                              // Loaded once into a local, so the test and the use see the same
                              // pointer. While it is null the server's figures are left out and
                              // the rest is still served.
                              if (const server::Server* wiki = deps.wiki.load()) {
                                wiki->WriteMetrics(w);
                              }
                              metrics::WriteStore(w);
                              if (deps.dataFolder != nullptr) {
                                w.Family("velto_pages", "gauge", "Page files in the data folder.");
                                w.Sample("velto_pages", {}, ops::CountPages(*deps.dataFolder));
                              }
                              return http::Response::Data(
                                  200, "text/plain; version=0.0.4; charset=utf-8", w.text());
                            });
      !s) {
    return s;
  }
  return router.Get("/health", [&deps](http::Request&) {
    // Asked first because the wiki pointer stays set during a stop, and the later checks could
    // still answer "ok".
    if (deps.stopping != nullptr && deps.stopping->load()) {
      return http::Response::Text(503, "shutting down\n");
    }
    if (deps.wiki.load() == nullptr) return http::Response::Text(503, "starting\n");
    if (deps.dataFolder == nullptr) {
      if (deps.store != nullptr) {
        // Only whether the read succeeds matters; the key itself is not used.
        if (auto key = deps.store->LoadSessionKey(); !key) {
          return http::Response::Text(503, "cannot read the page store: " + key.error().message + "\n");
        }
      }
      return http::Response::Text(200, "ok\n");
    }
    if (Status s = ops::ProbeDataFolder(*deps.dataFolder); !s) {
      return http::Response::Text(503, s.message() + "\n");
    }
    return http::Response::Text(200, "ok\n");
  });
}

}  // namespace velto::app

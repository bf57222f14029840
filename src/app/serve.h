// `serve`: the web layer of the program, from start-up to the end of listening.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "page/file_store.h"
#include "page/pg_store.h"
#include "page/store.h"

namespace velto::app {

// The operator's settings of a run beyond the address and the TLS files.
struct Operations {
  // The access log's file, opened for appending (created with mode 0640); empty: standard
  // output. SIGHUP opens it again by name, so a log rotated away by renaming gets a new file.
  std::string accessLog;
  // HOST:PORT of the metrics listener (ops_routes.h); empty: none. HOST may be empty (all
  // interfaces) or an IPv6 address in brackets.
  std::string metrics;
  // How long a graceful stop (SIGTERM, SIGINT) waits for the requests in flight.
  std::chrono::seconds stopTimeout{20};
  // The version shown by the metrics (velto_build_info).
  std::string version;
  // Host names the server answers to (http::ParseAllowedHosts; see ServerConfig::allowedHosts);
  // empty: any.
  std::vector<std::string> allowedHosts;
  // The data folder that the metrics listener's /health probes and whose page files /metrics
  // counts (ops/health.h); none when null.
  const page::FileStore* dataFolder = nullptr;
  // Whether to keep the search index of the data folder (search/xapian_index.h) and answer
  // searches and the views' links from it; false: search is off.
  bool search = true;
  // The PostgreSQL store, when that is the store: searched with PostgreSQL's full-text search
  // (search/pg_search.h) instead of an index beside page files.
  page::PgStore* database = nullptr;
};

// Loads the page template "index.tmpl" from the assets, takes the session signing key from
// the page store (which start-up has made, and which outlives serving), registers the routes
// on that store and listens on host:port (all interfaces when host is empty), with HTTPS from
// the PEM files when `tls` is set, and the metrics listener when `ops.metrics` is set.
//
// Signals: SIGTERM and SIGINT stop the server gracefully (Server::Shutdown with
// ops.stopTimeout: no new connections, requests in flight finish), then serve returns 0; when
// the time-out cut requests off, it says so on standard error and still returns 0. SIGHUP
// reopens the access log file (nothing happens when the log is standard output). serve blocks
// these three signals in the calling thread (before it starts any thread, so every thread of
// the server inherits that) and leaves them blocked when it returns.
//
// Returns the process exit status: 1 after printing "velto: <reason>" on standard error when
// the template cannot be loaded, the routes cannot be registered, an address cannot be
// listened on, `ops.metrics` is not HOST:PORT, the access log cannot be opened or the
// certificate or key cannot be loaded, or when the listener fails later. A session key that
// cannot be kept in the store is reported on standard error and replaced by a random key for
// this run (sessions then end with the process). With the data folder's file store
// (ops.dataFolder) and ops.search, the search index of the data folder is opened and told of
// every change of the store (its observer); an index that cannot be opened (in use by another
// velto, a read-only data folder) is reported the same way and the server runs with search off,
// one that is rebuilt is reported with the reason. With the PostgreSQL store (ops.database)
// and ops.search, the rows not indexed yet are indexed first (reported when there are any) and
// search uses PostgreSQL's full-text search; a failure there is reported and search is off.
// Call once, from the main thread.
int serve(const std::string& host, const std::string& port, const std::string& certFile,
          const std::string& keyFile, bool tls, page::Store& store, const Operations& ops = {});

}  // namespace velto::app

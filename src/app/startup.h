// Start-up of the velto program: the preparations made before the command line is read, the
// data folder, the host shown in the banner, the banner itself, and the hand-over to the server.
// Everything here runs on the main thread before serving starts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "page/file_store.h"
#include "page/pg_store.h"

namespace velto::app {

// What the default action hands to the server.
struct ServerSettings {
  std::string host;       // may be empty: listen on all interfaces
  std::string port;       // as given, e.g. "8050"
  std::string cert_file;  // PEM certificate path (TLS only)
  std::string key_file;   // PEM private-key path (TLS only)
  bool tls = false;       // true exactly when both files are given
  std::string access_log;  // access log file; empty: standard output
  std::string metrics;     // HOST:PORT of the metrics listener; empty: none
  int stop_timeout = 20;   // seconds a graceful stop waits for requests in flight
  // Host names the server answers to (http::ParseAllowedHosts); empty: any.
  std::vector<std::string> allowed_hosts;
  // The page store, made and owned by the default action; it outlives the call of the server
  // runner, which serves its pages.
  page::Store* store = nullptr;
  // The same store when it is the data folder's file store (its folder is probed by /health and
  // counted by /metrics); null for a database store.
  const page::FileStore* data_folder = nullptr;
  // The same store when it is the PostgreSQL store (searched with its own full-text search);
  // null for a data folder.
  page::PgStore* database = nullptr;
  bool search = true;  // keep the search index of the data folder (false: --no-search)
};

// The version string fixed at build time (the project version).
std::string_view Version();

// The preparations, in order: build the asset table, compile the wiki-link pattern, seed the
// name generator and load its word lists, set the console logger to its most verbose level (TRACE).
// Never fails.
void Prepare();

// The first IPv4 address of the host's interfaces, in the order the system lists them, that is
// not loopback (IPv4-mapped IPv6 addresses count as IPv4; entries without an address and mask
// are skipped), in dotted-decimal form. Empty text when the listing fails or none remains.
std::string GetLocalIP();

// True when something is at `path`, or when its status cannot be read for any reason other than
// "does not exist" (a permission error, a plain file used as a folder). False only for ENOENT.
bool exists(std::string_view path);

// Creates `path` and any missing parents with mode 0755 (less the umask); an existing folder is
// left alone. Error: "Can not create the data folder '<path>': <reason>".
Status CreateDataFolder(std::string_view path);

// "\nRunning velto server (version V) at http://HOST:PORT\n\n", with https:// when `tls`.
std::string Banner(std::string_view version, std::string_view host, std::string_view port,
                   bool tls);

// Runs the server with the settings (app::serve, on settings.store, which must be set) and
// returns the process exit status when serving ends: 1 when it could not start or the listener
// failed (the reason is on stderr).
int RunServer(const ServerSettings& settings);

}  // namespace velto::app

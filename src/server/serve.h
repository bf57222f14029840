// `serve`: the web layer of the program, from start-up to the end of listening.
#pragma once

#include <string>

namespace velto::server {

// Loads the page template "index.tmpl" from the assets, takes the session signing key from
// the data folder (page::DataFolder(), which start-up has set and created), registers the
// routes and listens on host:port (all interfaces when host is empty), with HTTPS from the PEM
// files when `tls` is set. Serves until the listener fails; there is no orderly shutdown.
//
// Returns the process exit status: 1 after printing "velto: <reason>" on standard error when
// the template cannot be loaded, the routes cannot be registered, the address cannot be
// listened on or the certificate or key cannot be loaded, or when the listener fails later.
// A session key that cannot be kept in the data folder is reported on standard error and
// replaced by a random key for this run (sessions then end with the process).
// Call once, from the main thread.
int serve(const std::string& host, const std::string& port, const std::string& certFile,
          const std::string& keyFile, bool tls);

}  // namespace velto::server

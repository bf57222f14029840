/*
 * Runs start-up as a chain in which each step needs the one before: template, session key, cookie
 * store, routes, then the server, with the first failure ending it through Fail.
 */
#include "server/serve.h"

#include <openssl/rand.h>

#include <cstdio>
#include <memory>

#include "page/page.h"
#include "server/routes.h"
#include "server/server.h"
#include "server/session_store.h"
#include "views/template.h"

namespace velto::server {
namespace {

int Fail(const std::string& reason) {
  std::string line = "velto: " + reason + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

// An empty result means that neither a stored nor a random key could be had; serve() then stops.
std::string SessionKey() {
  auto key = LoadOrCreateSessionKey(page::DataFolder());
  if (key.ok()) return *key;
  std::string line =
      "velto: " + key.error().message + "; session cookies will not survive a restart\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::string ephemeral(32, '\0');
  // Only a return of 1 means the 32 bytes were filled; otherwise the key would stay all zeros.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(ephemeral.data()), 32) != 1) return {};
  return ephemeral;
}

}  // namespace

int serve(const std::string& host, const std::string& port, const std::string& certFile,
          const std::string& keyFile, bool tls) {
  auto templates = views::loadTemplates({"index.tmpl"});
  if (!templates.ok()) return Fail("cannot load the page template: " + templates.error().message);

  std::string key = SessionKey();
  if (key.empty()) return Fail("the system's secure random source failed");
  auto store = std::make_shared<CookieSessionStore>(std::move(key));

  Router router;
  RouteDeps deps;
  // Points into a local declared before `server`, so it is destroyed after it.
  deps.templates = &*templates;
  if (Status s = RegisterRoutes(router, deps); !s.ok()) return Fail(s.message());

  ServerConfig config;
  config.host = host;
  config.port = port;
  config.tls = tls;
  config.certFile = certFile;
  config.keyFile = keyFile;
  auto server = Server::Start(std::move(config), std::move(router), std::move(store));
  if (!server.ok()) return Fail(server.error().message);
  // The network threads already run; this one just blocks until a result is recorded.
  Status ended = (*server)->Wait();
  if (!ended.ok()) return Fail(ended.message());
  return 0;
}

}  // namespace velto::server

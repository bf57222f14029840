#include "app/serve.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "app/ops_routes.h"
#include "app/routes.h"
#include "search/pg_search.h"
#include "search/xapian_index.h"
#include "server/server.h"
#include "server/session_store.h"
#include "views/red_links.h"
#include "views/template.h"
#include "views/views.h"

namespace velto::app {
namespace {

void Report(const std::string& reason) {
  std::string line = "velto: " + reason + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

int Fail(const std::string& reason) {
  Report(reason);
  return 1;
}

std::string SessionKey(page::Store& store) {
  auto key = server::LoadOrCreateSessionKey(store);
  if (key.ok()) return *key;
  std::string line =
      "velto: " + key.error().message + "; session cookies will not survive a restart\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::string ephemeral(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(ephemeral.data()), 32) != 1) return {};
  return ephemeral;
}

// The access log's file. Reopen gives the same descriptor number a newly opened file, so the
// server's writers go on with the number they hold; a write sees the old file or the new one.
class LogFile {
 public:
  ~LogFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  Status Open(const std::string& path) {
    path_ = path;
    fd_ = ::open(path.c_str(), kFlags, 0640);
    if (fd_ < 0) return Error{"cannot open the access log \"" + path + "\": " + std::strerror(errno)};
    return Status::Ok();
  }
  Status Reopen() {
    if (fd_ < 0) return Status::Ok();
    const int fresh = ::open(path_.c_str(), kFlags, 0640);
    if (fresh < 0) {
      return Error{"cannot reopen the access log \"" + path_ + "\": " + std::strerror(errno)};
    }
    const bool moved = ::dup2(fresh, fd_) >= 0;
    const int err = errno;
    ::close(fresh);
    if (!moved) return Error{"cannot reopen the access log \"" + path_ + "\": " + std::strerror(err)};
    return Status::Ok();
  }
  int fd() const { return fd_; }

 private:
  static constexpr int kFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  std::string path_;
  int fd_ = -1;
};

// Splits "HOST:PORT" (HOST may be empty or "[v6]"); false when there is no port.
bool SplitHostPort(const std::string& address, std::string* host, std::string* port) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) return false;
  *host = address.substr(0, colon);
  *port = address.substr(colon + 1);
  if (port->find_first_not_of("0123456789") != std::string::npos) return false;
  return host->find(':') == std::string::npos || (host->front() == '[' && host->back() == ']');
}

// The search index of the data folder, brought up to date (or rebuilt) by its own thread; nullptr
// when it cannot be opened, which is reported.
std::unique_ptr<search::XapianIndex> OpenSearchIndex(const page::FileStore& folder) {
  auto opened = search::XapianIndex::Open(folder.folder());
  if (!opened.ok()) {
    Report(opened.error().message + "; search is off");
    return nullptr;
  }
  // A new wiki has no pages to index: nothing worth saying.
  if (!opened->rebuilding_because.empty() && opened->stale > 0) {
    Report("rebuilding the search index of " + std::to_string(opened->stale) + " pages (" +
           opened->rebuilding_because + ")");
  }
  return std::move(opened->index);
}

// PostgreSQL's full-text search over the database store, its rows brought up to date first;
// nullptr when that fails, which is reported.
std::unique_ptr<search::PgSearch> OpenDatabaseSearch(page::PgStore& database) {
  search::PgSearch::Attach(database);
  std::size_t filled = 0;
  auto opened = search::PgSearch::Open(database, &filled);
  if (!opened.ok()) {
    Report("cannot index the pages of the database: " + opened.error().message +
           "; search is off");
    return nullptr;
  }
  if (filled > 0) Report("indexed " + std::to_string(filled) + " pages for search");
  return std::move(*opened);
}

}  // namespace

int serve(const std::string& host, const std::string& port, const std::string& certFile,
          const std::string& keyFile, bool tls, page::Store& pages, const Operations& ops) {
  std::string metricsHost, metricsPort;
  if (!ops.metrics.empty() && !SplitHostPort(ops.metrics, &metricsHost, &metricsPort)) {
    return Fail("--metrics wants HOST:PORT, e.g. 127.0.0.1:9100, not \"" + ops.metrics + "\"");
  }
  LogFile accessLog;
  if (!ops.accessLog.empty()) {
    if (Status s = accessLog.Open(ops.accessLog); !s) return Fail(s.message());
  }
  // Blocked before any thread starts, so that every thread inherits the mask and only the
  // waiter below takes these signals.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto templates = views::loadTemplates({"index.tmpl"});
  if (!templates.ok()) return Fail("cannot load the page template: " + templates.error().message);

  std::string key = SessionKey(pages);
  if (key.empty()) return Fail("the system's secure random source failed");
  auto store = std::make_shared<server::CookieSessionStore>(std::move(key));

  std::unique_ptr<search::XapianIndex> index =
      ops.search && ops.dataFolder != nullptr ? OpenSearchIndex(*ops.dataFolder) : nullptr;
  // The index hears of every change of the store, and stops hearing before it goes.
  if (index) {
    pages.SetObserver([index = index.get()](const page::Page& page, page::Change change) {
      index->PageChanged(page, change == page::Change::kErase);
    });
  }
  std::unique_ptr<search::PgSearch> database_search =
      ops.search && ops.database != nullptr ? OpenDatabaseSearch(*ops.database) : nullptr;
  struct Unhook {
    page::Store& store;
    ~Unhook() { store.SetObserver(nullptr); }
  } unhook{pages};

  // The views' marked renderings take a quarter of the bound of the page cache they go with
  // (none without one: a database's pages are not stamped).
  views::MarkedRenderings marked(
      ops.dataFolder != nullptr ? ops.dataFolder->page_cache().max_bytes() / 4 : 0);
  views::ListingRows listing_rows;
  http::Router router;
  RouteDeps deps;
  deps.store = &pages;
  deps.marked = &marked;
  deps.listingRows = &listing_rows;
  deps.templates = &*templates;
  deps.search = index ? static_cast<search::Search*>(index.get()) : database_search.get();
  if (Status s = RegisterRoutes(router, deps); !s.ok()) return Fail(s.message());

  server::ServerConfig config;
  config.host = host;
  config.port = port;
  config.tls = tls;
  config.certFile = certFile;
  config.keyFile = keyFile;
  if (accessLog.fd() >= 0) config.accessLogFd = accessLog.fd();
  config.metrics = !ops.metrics.empty();
  config.allowedHosts = ops.allowedHosts;
  // The metrics listener is bound first: a port it cannot have stops the start before the
  // wiki's port accepts anyone, and once that port accepts, so does the listener.
  std::atomic<bool> stopping{false};
  OpsRouteDeps opsDeps;
  opsDeps.stopping = &stopping;
  opsDeps.version = ops.version;
  opsDeps.dataFolder = ops.dataFolder;
  opsDeps.store = &pages;
  std::unique_ptr<server::Server> metricsServer;
  if (!ops.metrics.empty()) {
    http::Router opsRouter;
    if (Status s = RegisterOpsRoutes(opsRouter, opsDeps); !s.ok()) return Fail(s.message());
    server::ServerConfig mc;
    mc.host = metricsHost;
    mc.port = metricsPort;
    mc.networkThreads = 1;
    mc.workerThreads = 1;
    mc.slowThreads = 1;
    mc.listingThreads = 1;
    mc.accessLogFd = -1;
    auto m = server::Server::Start(std::move(mc), std::move(opsRouter), nullptr);
    if (!m.ok()) return Fail("metrics listener: " + m.error().message);
    metricsServer = std::move(m).value();
  }

  auto started = server::Server::Start(std::move(config), std::move(router), std::move(store));
  if (!started.ok()) return Fail(started.error().message);
  server::Server& wiki = **started;
  opsDeps.wiki.store(&wiki);

  std::atomic<bool> ended{false};
  std::thread waiter([&] {
    for (;;) {
      int sig = 0;
      if (sigwait(&signals, &sig) != 0) continue;
      if (ended.load()) return;
      if (sig == SIGHUP) {
        // The lines made before the signal go to the file they were made for.
        wiki.FlushAccessLog();
        if (Status s = accessLog.Reopen(); !s) Report(s.message());
        continue;
      }
      stopping.store(true);
      if (!wiki.Shutdown(ops.stopTimeout)) {
        Report("stopped after " + std::to_string(ops.stopTimeout.count()) +
               " s with requests still in flight");
      }
      return;
    }
  });
  Status result = wiki.Wait();
  ended.store(true);
  // The listener failed: wake the waiter, which then ends.
  if (!stopping.load()) pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  metricsServer.reset();
  if (!result.ok()) return Fail(result.message());
  return 0;
}

}  // namespace velto::app

#include "app/serve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "app/routes.h"
#include "names/names.h"
#include "page/file_store.h"
#include "page/file_system.h"
#include "server/server.h"
#include "server/test_client.h"

namespace velto::app {
namespace {

using http::Router;
using server::Server;
using server::ServerConfig;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

ServerConfig LoopbackConfig() {
  ServerConfig c;
  c.host = "127.0.0.1";
  c.port = "0";
  c.networkThreads = 2;
  c.workerThreads = 1;
  c.accessLogFd = -1;
  return c;
}

std::unique_ptr<Server> StartWikiRoutes(ServerConfig config) {
  Router router;
  EXPECT_TRUE(RegisterRoutes(router, RouteDeps{}).ok());
  auto s = Server::Start(std::move(config), std::move(router), nullptr);
  EXPECT_TRUE(s.ok()) << s.error().message;
  return s.ok() ? std::move(s).value() : nullptr;
}

TEST(Routes, RedirectRoutes) {
  names::Init();
  auto server = StartWikiRoutes(LoopbackConfig());
  ASSERT_TRUE(server);
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/SomePage", "/SomePage/edit"},
      {"/SomePage?x=1", "/SomePage/edit"},  // the query is dropped
      {"/update", "/update/edit"},          // a GET to an endpoint's path is a page
      {"/My%20Page", "/My%20Page/edit"},    // decoded for the route, encoded again for the URL
      {"/a%3Fb%23c", "/a%3Fb%23c/edit"},    // '?' and '#' in a name must not end the path
      {"/%C3%A9t%C3%A9", "/%C3%A9t%C3%A9/edit"},
  };
  for (const auto& c : cases) {
    auto r = server::testing::Fetch(server->port(), "GET", c.target);
    EXPECT_EQ(r.status, 302) << c.target;
    EXPECT_EQ(r.Header("Location"), c.location) << c.target;
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8") << c.target;
    EXPECT_EQ(r.body, "<a href=\"" + std::string(c.location) + "\">Found</a>.\n\n") << c.target;
  }

  // GET / goes to a new random name each time: one path segment, an alliterative pair.
  std::set<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    auto r = server::testing::Fetch(server->port(), "GET", "/");
    ASSERT_EQ(r.status, 302);
    std::string loc = r.Header("Location");
    ASSERT_GE(loc.size(), 3u) << loc;
    EXPECT_EQ(loc[0], '/') << loc;
    EXPECT_TRUE(loc[1] >= 'A' && loc[1] <= 'Z') << loc;                 // a capitalised adjective
    EXPECT_EQ(loc.find_first_of("/?#%", 1), std::string::npos) << loc;  // one plain segment
    EXPECT_LE(loc.size(), 1 + names::kMaxNameBytes) << loc;
    seen.insert(loc);
  }
  EXPECT_GT(seen.size(), 1u);
}

// Self-signed certificates made with the openssl command line, in a temporary folder.
class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("velto-tls-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    // A death-test child runs this set-up again and ends in exit(), without the tear-down.
    std::atexit([] {
      std::error_code ignored;
      if (dir_) fs::remove_all(*dir_, ignored);
    });
    for (const char* name : {"a", "b"}) {
      std::string cmd =
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
          "-nodes -days 1 -subj /CN=localhost -keyout " +
          (*dir_ / (std::string(name) + "-key.pem")).string() + " -out " +
          (*dir_ / (std::string(name) + "-cert.pem")).string() + " 2>/dev/null";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }
  static std::string File(const char* name) { return (*dir_ / name).string(); }
  static ServerConfig TlsConfig(const char* cert, const char* key) {
    ServerConfig c = LoopbackConfig();
    c.tls = true;
    c.certFile = File(cert);
    c.keyFile = File(key);
    return c;
  }
  static fs::path* dir_;
};
fs::path* Tls::dir_ = nullptr;

TEST_F(Tls, ServesHttpsOnlyOnItsPort) {
  auto server = StartWikiRoutes(TlsConfig("a-cert.pem", "a-key.pem"));
  ASSERT_TRUE(server);
  auto r = server::testing::FetchTls(server->port(), "GET", "/SomePage");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Location"), "/SomePage/edit");

  auto plain = server::testing::Fetch(server->port(), "GET", "/SomePage");
  EXPECT_EQ(plain.status, 0);  // no HTTP reply: the handshake fails
  EXPECT_NE(plain.error, "");

  // The server is still fine after the failed handshake.
  EXPECT_EQ(server::testing::FetchTls(server->port(), "GET", "/x").status, 302);
}

TEST_F(Tls, BadCertificateOrKeyFailsToStart) {
  struct Case {
    const char* cert;
    const char* key;
    std::string error;
  } cases[] = {
      {"a-cert.pem", "missing-key.pem",
       "cannot load the private key file \"" + File("missing-key.pem") + "\": "},
      {"missing-cert.pem", "a-key.pem",
       "cannot load the certificate file \"" + File("missing-cert.pem") + "\": "},
      {"a-key.pem", "a-key.pem",
       "cannot load the certificate file \"" + File("a-key.pem") + "\": "},
      // OpenSSL checks the pair while loading the key.
      {"a-cert.pem", "b-key.pem",
       "cannot load the private key file \"" + File("b-key.pem") + "\": key values mismatch"},
  };
  for (const auto& c : cases) {
    Router router;
    auto s = Server::Start(TlsConfig(c.cert, c.key), std::move(router), nullptr);
    ASSERT_FALSE(s.ok()) << c.cert << " " << c.key;
    EXPECT_THAT(s.error().message, ::testing::StartsWith(c.error)) << c.cert << " " << c.key;
  }
}

// serve() itself, as the program runs it: a failure to start prints one line and gives exit
// status 1.
TEST_F(Tls, ServeExitsWithStatus1WhenItCannotStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path data = *dir_ / "data";
  fs::create_directories(data);
  page::PosixFileSystem files;
  page::FileStore store(data.string(), files);
  EXPECT_EXIT(
      std::exit(serve("127.0.0.1", "0", File("a-cert.pem"), File("missing-key.pem"), true, store)),
      ::testing::ExitedWithCode(1),
      "velto: cannot load the private key file \".*missing-key.pem\": ");

  auto busy = StartWikiRoutes(LoopbackConfig());
  ASSERT_TRUE(busy);
  // (The death test runs this body again in a child, so the busy port differs there.)
  const std::string port = std::to_string(busy->port());
  EXPECT_EXIT(std::exit(serve("127.0.0.1", port, "", "", false, store)),
              ::testing::ExitedWithCode(1),
              "velto: cannot listen on 127.0.0.1:[0-9]+: Address already in use");
}

}  // namespace
}  // namespace velto::app

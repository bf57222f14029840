// The page views: the dispatcher called directly through its route (no socket) on a file store
// of page files in a temporary data folder, with the real page template from the embedded
// assets and a cookie session; the recently opened pages also through a real server on a
// loopback port, where the cookie travels on the wire.
#include "views/views.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "assets/assets.h"
#include "base/log.h"
#include "http/escape.h"
#include "page/file_store.h"
#include "page/page.h"
#include "render/markdown.h"
#include "render/test_data.h"
#include "server/server.h"
#include "server/session_store.h"
#include "server/test_client.h"
#include "server/test_dispatch.h"
#include "views/diff_html_reader.h"

namespace velto::views {
namespace {

namespace fs = std::filesystem;
using server::testing::Reply;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr int64_t kSecond = 1'000'000'000;

// ---- reading the page back --------------------------------------------------------------

// Undoes the template's HTML escapes (the five named ones and numeric references).
std::string HtmlUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    const std::size_t semi = s.find(';', i);
    if (semi == std::string_view::npos) {
      out += s[i];
      continue;
    }
    const std::string_view ent = s.substr(i + 1, semi - i - 1);
    uint32_t cp = 0;
    if (ent == "amp")
      cp = '&';
    else if (ent == "lt")
      cp = '<';
    else if (ent == "gt")
      cp = '>';
    else if (ent == "quot")
      cp = '"';
    else if (ent == "apos")
      cp = '\'';
    else if (ent.size() > 1 && ent[0] == '#')
      cp = static_cast<uint32_t>(ent[1] == 'x' ? std::stoul(std::string(ent.substr(2)), nullptr, 16)
                                               : std::stoul(std::string(ent.substr(1))));
    else {
      out += s[i];
      continue;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    i = semi;
  }
  return out;
}

// Reads the JavaScript string literal that starts right after `open` (a quote) in `s`.
std::string JsStringAfter(const std::string& s, const std::string& open) {
  std::size_t i = s.find(open);
  if (i == std::string::npos) return "<missing " + open + ">";
  i += open.size();
  std::string out;
  for (; i < s.size() && s[i] != '"'; ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    const char e = s[++i];
    if (e == 'n')
      out += '\n';
    else if (e == 'r')
      out += '\r';
    else if (e == 't')
      out += '\t';
    else if (e == 'u') {
      const auto cp = static_cast<uint32_t>(std::stoul(s.substr(i + 1, 4), nullptr, 16));
      i += 4;
      if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      }
    } else {
      out += e;
    }
  }
  return out;
}

// Every capture of `pattern`'s first group in `s`.
std::vector<std::string> All(const std::string& s, const std::string& pattern) {
  std::vector<std::string> out;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1].str());
  return out;
}

std::string First(const std::string& s, const std::string& pattern) {
  std::vector<std::string> all = All(s, pattern);
  return all.empty() ? "<none>" : all.front();
}

// The href of a link as the browser resolves it: entities undone, then percent-decoded.
std::string DecodedHref(const std::string& href) {
  Result<std::string> decoded = http::PercentDecode(HtmlUnescape(href));
  return decoded.ok() ? *decoded : "<bad escape in " + href + ">";
}

// Which parts of the template a reply shows, e.g. "edit", "view+directory".
std::string Shown(const std::string& html) {
  std::vector<std::string> parts;
  if (html.find("<textarea id=\"userInput\"") != std::string::npos) parts.push_back("edit");
  if (html.find("pure-menu-allow-hover pure-menu-selected\">\n<a href=\"#\" "
                "class=\"pure-menu-link\">View") != std::string::npos)
    parts.push_back("view");
  if (html.find("id=\"clearOld\"") != std::string::npos) parts.push_back("list");
  if (html.find("<h1>History</h1>") != std::string::npos) parts.push_back("history");
  if (html.find(" not understood!</p>") != std::string::npos) parts.push_back("dontknow");
  if (html.find("<table class=\"directory\">") != std::string::npos) parts.push_back("directory");
  if (html.find("<h1>Changes</h1>") != std::string::npos) parts.push_back("diff");
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "+") + p;
  return out.empty() ? "<nothing>" : out;
}

std::string Textarea(const std::string& html) {
  const std::size_t open = html.find("<textarea");
  if (open == std::string::npos) return "<no editor>";
  const std::size_t start = html.find(">\n", open) + 2;
  return HtmlUnescape(html.substr(start, html.find("</textarea>", start) - start));
}

// ---- the handler and the server ------------------------------------------------------------

class ViewsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    log::SetLevel(log::kInfo);
    folder_ = new fs::path(fs::temp_directory_path() /
                           ("velto-views-test-" + std::to_string(::getpid())));
    fs::create_directories(*folder_);
    files_ = new page::PosixFileSystem();
    store_ = new page::FileStore(folder_->string(), *files_);
    auto loaded = loadTemplates({"index.tmpl"});
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    templates_ = new TemplateSet(std::move(*loaded));
    codec_ = std::make_shared<server::CookieSessionStore>(std::string(32, 'k'));
    router_ = new http::Router();
    ASSERT_TRUE(RegisterRoutes(*router_, {*store_, *templates_}).ok());
    server_ = StartServer(2, codec_).release();
    ASSERT_TRUE(server_);
  }
  // A server of the page views on a loopback port with one worker thread; nullptr on failure.
  static std::unique_ptr<server::Server> StartServer(
      int networkThreads, std::shared_ptr<const http::SessionCodec> codec) {
    // The server keeps the listing's rows, as the application's does.
    static ListingRows rows;
    http::Router router;
    EXPECT_TRUE(RegisterRoutes(router, {*store_, *templates_, nullptr, nullptr, &rows}).ok());
    server::ServerConfig config;
    config.host = "127.0.0.1";
    config.port = "0";
    config.networkThreads = networkThreads;
    config.workerThreads = 1;
    config.accessLogFd = -1;
    auto started = server::Server::Start(config, std::move(router), std::move(codec));
    EXPECT_TRUE(started.ok()) << started.error().message;
    return started.ok() ? std::move(*started) : nullptr;
  }
  static void TearDownTestSuite() {
    delete server_;
    delete router_;
    codec_.reset();
    delete templates_;
    delete store_;
    delete files_;
    fs::remove_all(*folder_);
    delete folder_;
  }
  void SetUp() override {
    for (const auto& entry : fs::directory_iterator(*folder_)) fs::remove_all(entry.path());
  }

  // GET of a raw target, straight to the dispatcher, with the session of `cookie`
  // ("mysession=..."; none when empty) and any other request headers.
  static Reply Get(const std::string& target, const std::string& cookie = "",
                   std::vector<http::Field> headers = {}) {
    if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
    server::testing::Answer a =
        server::testing::Dispatch(*router_, "GET", target, std::move(headers), "", codec_.get());
    return Reply{a.status, std::move(a.headers), std::move(a.body), ""};
  }
  // The same through the real server.
  static Reply GetOverTheWire(const std::string& target, const std::string& cookie = "") {
    std::vector<http::Field> headers;
    if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
    return server::testing::Fetch(server_->port(), "GET", target, headers);
  }
  // GET /<name escaped as one segment><command>.
  static Reply GetPage(const std::string& name, const std::string& command,
                       const std::string& cookie = "") {
    return Get("/" + http::EscapePathSegment(name) + command, cookie);
  }

  struct Version {
    int64_t seconds;
    std::string text;
  };
  // Writes a page file with these versions (edit keys at the given Unix seconds) and flags.
  static void Plant(const std::string& name, const std::vector<Version>& versions,
                    bool locked = false, bool encrypted = false, bool primed = false) {
    const Status saved = store_->Modify(name, [&](page::Page& p) {
      for (const auto& v : versions) p.Text.Update(v.text, v.seconds * kSecond);
      p.RenderedPage = render::MarkdownToHtml(p.Text.CurrentText);
      p.IsLocked = locked;
      p.IsEncrypted = encrypted;
      p.IsPrimedForSelfDestruct = primed;
      return page::Change::kSave;
    });
    ASSERT_TRUE(saved.ok()) << name;
  }
  // Saves `text` as the page's next version the way /update does (wiki links rewritten,
  // rendered).
  static void Save(const std::string& name, const std::string& text) {
    const Status saved = store_->Modify(name, [&](page::Page& p) {
      p.Update(text);
      return page::Change::kSave;
    });
    ASSERT_TRUE(saved.ok()) << name;
  }
  static bool HasFile(const std::string& name) { return fs::exists(store_->FilePath(name)); }

  static fs::path* folder_;
  static page::PosixFileSystem* files_;
  static page::FileStore* store_;
  static TemplateSet* templates_;
  static std::shared_ptr<server::CookieSessionStore> codec_;
  static http::Router* router_;
  static server::Server* server_;
};

fs::path* ViewsTest::folder_ = nullptr;
page::PosixFileSystem* ViewsTest::files_ = nullptr;
page::FileStore* ViewsTest::store_ = nullptr;
TemplateSet* ViewsTest::templates_ = nullptr;
std::shared_ptr<server::CookieSessionStore> ViewsTest::codec_;
http::Router* ViewsTest::router_ = nullptr;
server::Server* ViewsTest::server_ = nullptr;

// ---- commands and page states ------------------------------------------------------------

// A view and a raw text read the page file as it is now, even when it was rewritten behind
// the server's back in place, with the same size and its modification time set back to what it
// was, after both had been answered from the store's page cache.
TEST_F(ViewsTest, APageFileRewrittenBehindTheServersBackShowsAtTheNextView) {
  Plant("Behind", {{1'700'000'000, "old words"}});
  const std::string path = store_->FilePath("Behind");
  // Past the second within which the cache trusts no file change.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (int round = 0; round < 2; ++round) {
    EXPECT_THAT(GetOverTheWire("/Behind/view").body, ::testing::HasSubstr("<p>old words</p>"));
    EXPECT_EQ(GetOverTheWire("/Behind/raw").body, "old words");
  }
  ASSERT_GT(store_->page_cache().entries(), 0u) << "the reads were kept";
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (std::size_t at; (at = bytes.find("old words")) != std::string::npos;) {
    bytes.replace(at, 9, "new words");
  }
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  const struct timespec times[2] = {before.st_mtim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_THAT(GetOverTheWire("/Behind/view").body, ::testing::HasSubstr("<p>new words</p>"));
  EXPECT_EQ(GetOverTheWire("/Behind/raw").body, "new words");
}


enum class State { kNone, kPlain, kLocked, kEncrypted };

TEST_F(ViewsTest, CommandsByPageState) {
  struct Case {
    const char* why;
    State state;
    const char* target;
    int status;
    const char* want;  // the Location of a redirect, or what the page shows
  };
  const Case cases[] = {
      {"a lone slash is too short: edit", State::kPlain, "/p/", 302, "/p/edit"},
      {"/e... is the editor", State::kPlain, "/p/e", 200, "edit"},
      {"/view/ is still the view", State::kPlain, "/p/view/", 200, "view"},
      {"two bytes decide: /vz is the view", State::kPlain, "/p/vz", 200, "view"},
      {"/l... is the list", State::kPlain, "/p/lemon", 200, "list"},
      {"/h... is the history", State::kPlain, "/p/h", 200, "history"},
      {"/erase/ is not /erase: an edit view", State::kPlain, "/p/erase/", 200, "edit"},
      {"anything else is not understood", State::kPlain, "/p/xyz", 200, "dontknow"},
      {"a page without a file opens empty", State::kNone, "/fresh/edit", 200, "edit"},
      {"locked: the editor leads to the view", State::kLocked, "/p/edit", 302, "/p/view"},
      {"locked: the list too", State::kLocked, "/p/list", 302, "/p/view"},
      {"locked: the history too", State::kLocked, "/p/history", 302, "/p/view"},
      {"locked: erase is refused by a redirect", State::kLocked, "/p/erase", 302, "/p/view"},
      {"locked: unknown commands too", State::kLocked, "/p/foo", 302, "/p/view"},
      {"locked: the view answers", State::kLocked, "/p/view", 200, "view"},
      {"encrypted: the editor leads to the view", State::kEncrypted, "/p/edit", 302, "/p/view"},
      {"encrypted: erase is refused", State::kEncrypted, "/p/erase", 302, "/p/view"},
      {"encrypted: the view answers", State::kEncrypted, "/p/v", 200, "view"},
      {"ls shows its view and the listing", State::kNone, "/ls/view", 200, "view+directory"},
      {"ls: the editor is the view too", State::kNone, "/ls/edit", 200, "view+directory"},
      {"ls: an unknown command is the view, not 'not understood'", State::kNone, "/ls/anything",
       200, "view+directory"},
      {"a redirect keeps the name escaped", State::kNone, "/a%20b%3Fc/", 302, "/a%20b%3Fc/edit"},
  };
  for (const Case& c : cases) {
    SetUp();
    if (c.state != State::kNone)
      Plant("p", {{1000, "hello"}}, c.state == State::kLocked, c.state == State::kEncrypted);
    const Reply r = Get(c.target);
    ASSERT_EQ(r.status, c.status) << c.why << ": " << c.target << " " << r.error;
    if (c.status == 302) {
      EXPECT_EQ(r.Header("Location"), c.want) << c.why;
      EXPECT_EQ(r.Header("Set-Cookie"), "") << c.why << ": redirects leave the session alone";
    } else {
      EXPECT_EQ(Shown(r.body), c.want) << c.why << ": " << c.target;
      EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8") << c.why;
    }
    if (c.state != State::kNone) {
      EXPECT_TRUE(HasFile("p")) << c.why << ": nothing is erased";
    }
  }
}

TEST_F(ViewsTest, NotUnderstoodShowsTheRouteUnderTheFullMenu) {
  const Reply r = Get("/p/xyz");
  EXPECT_THAT(r.body, HasSubstr("<p class=\"notunderstood\">/p/xyz not understood!</p>"));
  EXPECT_THAT(r.body, HasSubstr("id=\"erasePage\">Erase</a>"));
  EXPECT_THAT(r.body, HasSubstr("<span id=\"saveEditButton\">Edit</span>"));
}

TEST_F(ViewsTest, StaticAssets) {
  struct Case {
    const char* why;
    const char* target;
    int status;
    const char* type;
    const char* bodyStart;
  };
  const Case cases[] = {
      {"a style sheet with its type", "/static/css/base-min.css", 200, "text/css",
       "/*!\nPure v0.6.2"},
      {"a script", "/static/js/jquery-1.8.3.js", 200, "application/javascript", "/*!"},
      {"an unknown asset", "/static/nope", 500, "text/plain; charset=utf-8", "Could not find data"},
      {"names are not cleaned", "/static/css/../css/base-min.css", 500, "text/plain; charset=utf-8",
       "Could not find data"},
      {"the template is not under static", "/static/../templates/index.tmpl", 500,
       "text/plain; charset=utf-8", "Could not find data"},
      {"/static/edit is the asset static/edit", "/static/edit", 500, "text/plain; charset=utf-8",
       "Could not find data"},
  };
  for (const Case& c : cases) {
    const Reply r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.why;
    EXPECT_EQ(r.Header("Content-Type"), c.type) << c.why;
    EXPECT_TRUE(r.body.starts_with(c.bodyStart)) << c.why << ": " << r.body.substr(0, 40);
    EXPECT_EQ(r.Header("Set-Cookie"), "") << c.why;
  }
  EXPECT_EQ(Get("/static/").Header("Location"), "/static/edit");
  EXPECT_TRUE(fs::is_empty(*folder_)) << "no page is opened or written for static files";
}

TEST_F(ViewsTest, StaticAssetsGoOutGzippedToClientsThatAcceptItWithValidators) {
  const std::string target = "/static/js/jquery-1.8.3.js";
  const std::string plain(*assets::AssetPlain("static/js/jquery-1.8.3.js"));
  const std::string stored(*assets::AssetGzip("static/js/jquery-1.8.3.js"));
  struct Case {
    const char* why;
    const char* acceptEncoding;  // nullptr: no header
    bool gzipped;
  };
  const Case cases[] = {
      {"no Accept-Encoding", nullptr, false},
      {"gzip", "gzip", true},
      {"a browser's list", "gzip, deflate, br", true},
      {"names without case, q above 0", "deflate, GZip;q=0.5", true},
      {"x-gzip", "x-gzip", true},
      {"any coding", "*", true},
      {"gzip refused with q=0", "gzip;q=0, deflate", false},
      {"q=0.000 refuses too", "gzip; q=0.000", false},
      {"only other codings", "br, deflate", false},
      {"identity only", "identity", false},
  };
  std::string plainTag, gzipTag;
  for (const Case& c : cases) {
    std::vector<http::Field> headers;
    if (c.acceptEncoding != nullptr) headers.emplace_back("Accept-Encoding", c.acceptEncoding);
    const Reply r = Get(target, "", headers);
    ASSERT_EQ(r.status, 200) << c.why;
    EXPECT_EQ(r.Header("Content-Type"), "application/javascript") << c.why;
    EXPECT_EQ(r.Header("Vary"), "Accept-Encoding") << c.why;
    EXPECT_EQ(r.Header("Content-Encoding"), c.gzipped ? "gzip" : "") << c.why;
    EXPECT_TRUE(r.body == (c.gzipped ? stored : plain))
        << c.why << ": " << r.body.size() << " bytes";
    (c.gzipped ? gzipTag : plainTag) = r.Header("ETag");
  }
  ASSERT_FALSE(plainTag.empty());
  EXPECT_NE(plainTag, gzipTag) << "each form has its own validator";
  EXPECT_EQ(gzipTag, plainTag.substr(0, plainTag.size() - 1) + "-gz\"");

  // A client that holds the bytes gets 304 without a body; another tag gets the asset.
  const struct {
    const char* why;
    std::string ifNoneMatch;
    const char* acceptEncoding;
    int status;
  } held[] = {
      {"the plain form's tag", plainTag, "", 304},
      {"the tag among others, weak", "\"x\", W/" + plainTag, "", 304},
      {"the gzip form's tag with gzip", gzipTag, "gzip", 304},
      {"the plain tag does not match the gzip form", plainTag, "gzip", 200},
      {"another asset's tag", "\"0000\"", "", 200},
  };
  for (const auto& h : held) {
    std::vector<http::Field> headers = {{"If-None-Match", h.ifNoneMatch}};
    if (*h.acceptEncoding != '\0') headers.emplace_back("Accept-Encoding", h.acceptEncoding);
    const Reply r = Get(target, "", headers);
    EXPECT_EQ(r.status, h.status) << h.why;
    EXPECT_EQ(r.body.empty(), h.status == 304) << h.why;
    EXPECT_FALSE(r.Header("ETag").empty()) << h.why;
  }
}

// ---- raw text ----------------------------------------------------------------------------

TEST_F(ViewsTest, RawRepliesCarryTheTextTypeAndHeadersInOrder) {
  struct Case {
    const char* why;
    const char* name;
    const char* type;
  };
  const Case cases[] = {
      {"a style sheet name", "style.css", "text/css"},
      {"no known extension", "notes", "text/html"},
      {"'.js' inside '.json' counts", "data.json", "application/javascript"},
  };
  for (const Case& c : cases) {
    Plant(c.name, {{1000, "<script>alert(1)</script>\n"}});
    const Reply r = GetPage(c.name, "/raw");
    ASSERT_EQ(r.status, 200) << c.why;
    EXPECT_EQ(r.body, "<script>alert(1)</script>\n") << c.why << ": the text as stored";
    std::vector<http::Field> got;
    for (const auto& [n, v] : r.headers) {
      if (n == "Content-Type" || n.starts_with("Access-Control") || n == "X-Content-Type-Options" ||
          n == "Content-Security-Policy")
        got.emplace_back(n, v);
    }
    EXPECT_THAT(
        got,
        ElementsAre(
            http::Field{"Content-Type", c.type}, http::Field{"Access-Control-Allow-Origin", "*"},
            http::Field{"Access-Control-Max-Age", "86400"},
            http::Field{"Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE, UPDATE"},
            http::Field{"Access-Control-Allow-Headers",
                        "Content-Type, Content-Length, Accept-Encoding, "
                        "X-CSRF-Token, Authorization, X-Max"},
            http::Field{"Access-Control-Allow-Credentials", "true"},
            http::Field{"X-Content-Type-Options", "nosniff"},
            http::Field{"Content-Security-Policy", "sandbox; default-src 'none'"}))
        << c.why;
    EXPECT_EQ(r.Header("Set-Cookie"), "") << c.why << ": the raw text leaves the session alone";
  }
}

TEST_F(ViewsTest, RawTextOfLockedAndEncryptedPagesIsTheStoredText) {
  Plant("locked", {{1000, "plain words"}}, /*locked=*/true);
  Plant("sealed", {{1000, "00aa11bb"}}, false, /*encrypted=*/true);
  EXPECT_EQ(Get("/locked/raw").body, "plain words");
  EXPECT_EQ(Get("/sealed/r").body, "00aa11bb");
}

// ---- self-destruction and erasing --------------------------------------------------------

TEST_F(ViewsTest, PrimedPageShowsTheNoticeOnceWhateverTheCommand) {
  for (const char* command : {"/view", "/raw", "/edit", "/history", "/erase", "/list"}) {
    SetUp();
    Plant("p", {{1000, "secret **plans**"}}, false, false, /*primed=*/true);
    const Reply first = Get(std::string("/p") + command);
    ASSERT_EQ(first.status, 200) << command;
    EXPECT_EQ(Shown(first.body), "view") << command;
    EXPECT_THAT(first.body, HasSubstr("This page has self-destructed. You can not return to it."))
        << command;
    EXPECT_THAT(first.body, HasSubstr("<strong>plans</strong>")) << command;
    EXPECT_FALSE(HasFile("p")) << command << ": the file is gone";

    const Reply second = Get("/p/view");
    EXPECT_THAT(second.body, Not(HasSubstr("self-destructed"))) << command;
    EXPECT_THAT(second.body, Not(HasSubstr("plans"))) << command;
  }
}

// A chat's preview robot, a crawler, a prefetch or a HEAD request gets a page without the text
// and leaves the page primed, so the person the link was meant for still sees it once.
TEST_F(ViewsTest, LinkPreviewsOfAPrimedPageLeaveItPrimed) {
  const std::string firefox =
      "Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0";
  const struct {
    const char* why;
    const char* method;
    std::vector<http::Field> headers;
  } previews[] = {
      {"Slack's link unfurler",
       "GET",
       {{"User-Agent", "Slackbot-LinkExpanding 1.0 (+https://api.slack.com/robots)"}}},
      {"WhatsApp's link preview", "GET", {{"User-Agent", "WhatsApp/2.23.20.0 A"}}},
      {"Facebook's preview robot",
       "GET",
       {{"User-Agent",
         "facebookexternalhit/1.1 (+http://www.facebook.com/externalhit_uatext.php)"}}},
      {"Google's crawler",
       "GET",
       {{"User-Agent",
         "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)"}}},
      {"a browser's prefetch", "GET", {{"User-Agent", firefox}, {"Sec-Purpose", "prefetch"}}},
      {"a prerender", "GET", {{"User-Agent", firefox}, {"Sec-Purpose", "prefetch;prerender"}}},
      {"HEAD (no route: 404, but no self-destruction)", "HEAD", {{"User-Agent", firefox}}},
  };
  Plant("p", {{1000, "secret **plans**"}}, false, false, /*primed=*/true);
  for (const auto& c : previews) {
    for (const char* command : {"/view", "/raw", "/edit"}) {
      const Reply r =
          server::testing::Fetch(server_->port(), c.method, std::string("/p") + command, c.headers);
      if (std::string_view(c.method) == "GET") {
        EXPECT_EQ(r.status, 200) << c.why << " " << command;
        EXPECT_THAT(r.body, HasSubstr("<title>velto</title>")) << c.why << " " << command;
        EXPECT_THAT(r.body, Not(HasSubstr("plans"))) << c.why << " " << command;
        EXPECT_THAT(r.body, Not(HasSubstr("self-destructed"))) << c.why << " " << command;
      }
      ASSERT_TRUE(store_->Open("p")->IsPrimedForSelfDestruct) << c.why << " " << command;
    }
  }
  // The person's browser then sets it off, once.
  const Reply seen =
      server::testing::Fetch(server_->port(), "GET", "/p/view", {{"User-Agent", firefox}});
  EXPECT_THAT(seen.body, HasSubstr("This page has self-destructed."));
  EXPECT_THAT(seen.body, HasSubstr("<strong>plans</strong>"));
  EXPECT_FALSE(HasFile("p"));
}

TEST_F(ViewsTest, PrimedButLockedPageIsNotDestroyed) {
  Plant("p", {{1000, "kept"}}, /*locked=*/true, false, /*primed=*/true);
  EXPECT_THAT(Get("/p/view").body, Not(HasSubstr("self-destructed")));
  EXPECT_EQ(Get("/p/edit").Header("Location"), "/p/view");
  EXPECT_TRUE(HasFile("p"));
}

TEST_F(ViewsTest, EraseRemovesThePageAndLeadsToTheEditor) {
  Plant("Notes", {{1000, "to go"}});
  const Reply r = Get("/notes/erase");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Location"), "/notes/edit");
  EXPECT_FALSE(HasFile("Notes")) << "any spelling erases the one file";
  EXPECT_EQ(Textarea(Get("/notes/edit").body), "");
  EXPECT_EQ(Get("/notes/erase").Header("Location"), "/notes/edit") << "erasing nothing is fine";
}

// A page of another site must not erase a page, or use up a primed one, through something the
// browser fetches for it (an image, a frame); the user's own click on a link still does.
TEST_F(ViewsTest, CrossSiteFetchesDoNotEraseOrSelfDestruct) {
  using Fields = std::vector<http::Field>;
  const Fields image = {
      {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "image"}};
  const Fields click = {
      {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-User", "?1"}};
  const Fields redirected = {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}};
  struct Case {
    const char* why;
    bool primed;
    const char* command;
    Fields headers;
    bool refused;
  };
  const Case cases[] = {
      {"an image of another site's page erases nothing", false, "/erase", image, true},
      {"nor does a navigation the user did not ask for", false, "/erase", redirected, true},
      {"a click on a link of another site erases", false, "/erase", click, false},
      {"same site is not cross-site", false, "/erase", {{"Sec-Fetch-Site", "same-site"}}, false},
      {"an address typed by the user", false, "/erase", {{"Sec-Fetch-Site", "none"}}, false},
      {"no fetch metadata (curl, scripts): as before", false, "/erase", {}, false},
      {"an image does not use up a primed page", true, "/view", image, true},
      {"whatever the command", true, "/raw", image, true},
      {"a click on a link shows it once", true, "/view", click, false},
      {"curl shows it once", true, "/view", {}, false},
  };
  for (const Case& c : cases) {
    SetUp();
    Plant("p", {{1000, "secret"}}, false, false, c.primed);
    const Reply r =
        server::testing::Fetch(server_->port(), "GET", std::string("/p") + c.command, c.headers);
    if (c.refused) {
      EXPECT_EQ(r.status, 403) << c.why;
      EXPECT_EQ(r.body, "403 cross-site request refused") << c.why;
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << c.why;
      ASSERT_TRUE(HasFile("p")) << c.why;
      EXPECT_EQ(store_->Open("p")->IsPrimedForSelfDestruct, c.primed) << c.why << ": unchanged";
    } else {
      EXPECT_EQ(r.status, c.primed ? 200 : 302) << c.why;
      EXPECT_FALSE(HasFile("p")) << c.why;
    }
  }
  // Other views of an ordinary page are read-only and stay open to any site.
  Plant("open", {{1000, "text"}});
  EXPECT_EQ(Get("/open/raw").body, "text");
  EXPECT_EQ(server::testing::Fetch(server_->port(), "GET", "/open/raw", image).body, "text");
  EXPECT_EQ(server::testing::Fetch(server_->port(), "GET", "/open/view", image).status, 200);
}

// ---- versions and history ----------------------------------------------------------------

TEST_F(ViewsTest, VersionParameterSelectsTheTextInForce) {
  Plant("p", {{1000, "# One"}, {2000, "# Two"}, {3000, "# Three"}});
  Plant("blank", {});
  const std::string t2 = std::to_string(2000 * kSecond);
  const std::string between = std::to_string(2500 * kSecond);
  struct Case {
    const char* why;
    std::string target;
    const char* raw;  // what the raw reply or the editor holds
  };
  const Case cases[] = {
      {"no number: current", "/p/raw?version=abc", "# Three"},
      {"zero selects nothing", "/p/raw?version=0", "# Three"},
      {"negative selects nothing", "/p/raw?version=-3", "# Three"},
      {"empty selects nothing", "/p/raw?version=", "# Three"},
      {"over 64 bits selects nothing", "/p/raw?version=99999999999999999999", "# Three"},
      {"an exact edit time", "/p/raw?version=" + t2, "# Two"},
      {"a sign is allowed", "/p/raw?version=%2B" + t2, "# Two"},
      {"between two edits: the older one", "/p/raw?version=" + between, "# Two"},
      {"before the first edit: the first version", "/p/raw?version=5", "# One"},
      {"the editor opens the old text", "/p/edit?version=" + t2, "# Two"},
      {"a page never edited stays empty", "/blank/raw?version=5", ""},
  };
  for (const Case& c : cases) {
    const Reply r = Get(c.target);
    ASSERT_EQ(r.status, 200) << c.why;
    const std::string got = c.target.find("/raw") != std::string::npos ? r.body : Textarea(r.body);
    EXPECT_EQ(got, c.raw) << c.why << ": " << c.target;
  }

  // The view of a version is rendered GitHub-style; the current one shows the stored rendering.
  const std::string old = Get("/p/view?version=" + t2).body;
  EXPECT_THAT(old, HasSubstr(render::GithubMarkdownToHTML("# Two")));
  EXPECT_THAT(Get("/p/view").body, HasSubstr(render::MarkdownToHtml("# Three")));
  EXPECT_THAT(Get("/p/view?version=junk").body, HasSubstr(render::MarkdownToHtml("# Three")));
}

TEST_F(ViewsTest, HistoryListsMajorVersionsNewestFirstWithColouredSums) {
  // 1010 s is within a minute of 1000 s, so it is no major version; a first version is major
  // only when it is the only one. 2000 s gathers the sums of both (+3 +4) and its own (+1);
  // 4000 s deletes 7 bytes.
  Plant("p", {{1000, "abc"}, {1010, "abcdefg"}, {2000, "abcdefgh"}, {4000, "a"}});
  const std::string body = Get("/p/history").body;
  ASSERT_EQ(Shown(body), "history");
  const std::vector<std::string> lines = All(body, "<li><a href=\"/p/view\\?version=([^\"]*)\">");
  EXPECT_THAT(lines, ElementsAre(std::to_string(4000 * kSecond), std::to_string(2000 * kSecond)));
  const std::string t = std::to_string(4000 * kSecond);
  EXPECT_THAT(body, HasSubstr("<li><a href=\"/p/view?version=" + t +
                              "\">View</a>&nbsp;&nbsp;"
                              "<a href=\"/p/list?version=" +
                              t +
                              "\">List</a>&nbsp;&nbsp;"
                              "<a href=\"/p/raw?version=" +
                              t +
                              "\">Raw</a>&nbsp;&nbsp;"
                              "<a href=\"/p/diff?version=" +
                              t + "&amp;against=" + std::to_string(2000 * kSecond) +
                              "\">Diff</a>&nbsp;&nbsp;"
                              "Thu Jan 1 01:06:40 UTC 1970&nbsp;(<span class=\"sum-negative\">-7"
                              "</span>)</li>"));
  EXPECT_THAT(body, HasSubstr("Thu Jan 1 00:33:20 UTC 1970&nbsp;(<span class=\"sum-positive\">+8"
                              "</span>)</li>"));
}

// Earlier versions and the history view, answered from the file store's page cache once the
// file has been read for them, give the bytes of a store that reads the whole file each time:
// on the first request and the next ones, for every version of a generated history (deletions,
// non-ASCII text, major and minor edits, times between and before the edits), and again after
// the file changed under the cache.
TEST_F(ViewsTest, EarlierVersionsAndHistoryFromThePageCacheEqualAWholeRead) {
  std::mt19937 random(19);
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "\xc3\xa9t\xc3\xa9", "*em*",
                                          "# Head", "- item", "\n\n", "[[Other]]", "\xe2\x82\xac"};
  std::vector<Version> versions;
  std::string text;
  int64_t seconds = 1'700'000'000;
  for (int i = 0; i < 40; ++i) {
    if (i % 5 == 4 && !text.empty()) {
      text.erase(random() % text.size(), 1 + random() % 6);  // may cut a character in two
    } else {
      text.insert(text.empty() ? 0 : random() % text.size(), words[random() % words.size()]);
    }
    seconds += i % 3 == 0 ? 300 : 7;
    versions.push_back({seconds, text});
  }
  Plant("gen", versions);
  page::FileStore whole(folder_->string(), *files_);
  whole.SetPageCache(0);
  http::Router wholeRouter;
  ASSERT_TRUE(RegisterRoutes(wholeRouter, {whole, *templates_}).ok());
  const auto expected = [&](const std::string& target) {
    server::testing::Answer a =
        server::testing::Dispatch(wholeRouter, "GET", target, {}, "", codec_.get());
    return std::to_string(a.status) + "\n" + a.body;
  };
  const auto got = [&](const std::string& target) {
    const Reply r = Get(target);
    return std::to_string(r.status) + "\n" + r.body;
  };
  // Past the second within which the cache keeps nothing of a changed file.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  const page::Page stored = *whole.Open("gen");
  ASSERT_EQ(stored.Text.NumEdits(), 40);
  std::vector<int64_t> times = {5, 1};  // before the first edit
  int64_t index = 0;
  for (const auto& [key, delta] : stored.Text.Diffs) {
    times.push_back(key);
    times.push_back(key + 3 * kSecond);  // between two edits
    // The raw text is the text after that edit, as the history rebuilds it.
    EXPECT_EQ(Get("/gen/raw?version=" + std::to_string(key)).body,
              *stored.Text.GetPreviousByIndex(index++))
        << key;
  }
  for (int round = 0; round < 2; ++round) {
    for (const int64_t at : times) {
      for (const char* command : {"/raw", "/view", "/edit"}) {
        const std::string target = std::string("/gen") + command + "?version=" +
                                   std::to_string(at);
        EXPECT_EQ(got(target), expected(target)) << "round " << round << ": " << target;
      }
    }
    EXPECT_EQ(got("/gen/history"), expected("/gen/history")) << "round " << round;
  }
  EXPECT_GT(store_->page_cache().entries(), times.size() / 2) << "the versions were kept";

  // A new edit written by another store: the next answers read the file again.
  Save("gen", text + " changed");
  ASSERT_TRUE(whole.Modify("gen", [](page::Page& p) {
                     p.Update(p.Text.CurrentText + " and again");
                     return page::Change::kSave;
                   }).ok());
  const std::string latest = std::to_string(whole.Open("gen")->Version());
  for (const std::string& target : {std::string("/gen/history"), "/gen/raw?version=" + latest,
                                    "/gen/view?version=" + latest,
                                    "/gen/view?version=" + std::to_string(times.back())}) {
    EXPECT_EQ(got(target), expected(target)) << target;
  }
  EXPECT_THAT(Get("/gen/history").body, HasSubstr("version=" + latest));
}

TEST_F(ViewsTest, HistoryShowsAZeroSumInGreenWithAPlus) {
  ASSERT_TRUE(store_
                  ->Modify("z",
                           [](page::Page& p) {
                             p.Text.Update("ab", 1000 * kSecond);
                             p.Text.Update("abc", 2000 * kSecond);
                             p.Text.Update("acb", 3000 * kSecond);  // one dropped, one inserted
                             return page::Change::kSave;
                           })
                  .ok());
  EXPECT_THAT(Get("/z/history").body, HasSubstr("(<span class=\"sum-positive\">+0</span>)"));
}

// ---- directory listing -------------------------------------------------------------------

TEST_F(ViewsTest, LsListsEveryPageUnderItsOwnText) {
  Plant("ls", {{1000, "All **pages**"}});
  Plant("alpha", {{1000, "12345"}, {2000, "1234567"}});
  Plant("<b>&\"", {{3000, "x"}});
  const std::string body = Get("/ls/view").body;
  EXPECT_THAT(body, HasSubstr("<strong>pages</strong>"));
  EXPECT_LT(body.find("<strong>pages</strong>"), body.find("<table class=\"directory\">"));
  EXPECT_THAT(body, HasSubstr("<tr><th>Document</th><th>Current size</th><th>Num Edits</th>"
                              "<th>Last Edited</th></tr>"));
  EXPECT_THAT(body, HasSubstr("<tr><td><a href=\"/alpha/view\">alpha</a></td><td>7</td><td>2</td>"
                              "<td>Thu Jan 1 00:33:20 UTC 1970</td></tr>"));
  const std::vector<std::string> links = All(body, "<tr><td><a href=\"([^\"]*)\">");
  std::vector<std::string> names;
  for (const auto& l : links) names.push_back(DecodedHref(l));
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("/alpha/view", "/ls/view", "/<b>&\"/view"));
  EXPECT_THAT(body, HasSubstr(">&lt;b&gt;&amp;&#34;</a>"));
  EXPECT_THAT(body, Not(HasSubstr("<b>&\"")));
}

// The listing reads again only what changed, so each change made to the folder behind the
// server's back (by another process or by hand) must show in the very next listing: the
// strongest rows keep the file's size and modification time, so that only the change time
// (or the inode) tells the new file from the old.
TEST_F(ViewsTest, ListingShowsPageFilesChangedBehindTheServersBack) {
  // The row of page "a" as listed: size, edits and last-edit time.
  const auto row = [](const std::string& cells) {
    return "<tr><td><a href=\"/a/view\">a</a></td>" + cells + "</tr>";
  };
  const std::string before = row("<td>4</td><td>1</td><td>Thu Jan 1 00:16:40 UTC 1970</td>");
  // The same file with the edit a second later: the same size, another row.
  const std::string later = row("<td>4</td><td>1</td><td>Thu Jan 1 00:16:41 UTC 1970</td>");
  const auto file = [](const std::string& name) { return fs::path(store_->FilePath(name)); };
  // The rows of the listing, as the server sends them now.
  const auto listed = [](const Reply& reply) {
    const std::size_t from = reply.body.find("<tbody>");
    return from == std::string::npos ? reply.body
                                     : reply.body.substr(from, reply.body.find("</tbody>") - from);
  };
  const auto read = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const auto write = [](const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  };
  // The file's bytes with the edit key moved by one second.
  const auto moved = [&] {
    std::string bytes = read(file("a"));
    const std::size_t at = bytes.find("\"1000000000000\"");
    EXPECT_NE(at, std::string::npos);
    bytes.replace(at, 15, "\"1001000000000\"");
    return bytes;
  };
  // Sets the modification time of `path` back to `was` (what `touch -r` does).
  const auto keep_time = [](const fs::path& path, const struct timespec& was) {
    const struct timespec times[2] = {was, was};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  const auto mtime = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mtim;
  };
  struct Case {
    const char* why;
    std::function<void()> change;
    std::string shown;     // in the next listing ("" for none)
    std::string not_shown;
  };
  const std::vector<Case> cases = {
      {"rewritten in place: same size, modification time set back",
       [&] {
         const struct timespec was = mtime(file("a"));
         write(file("a"), moved());
         keep_time(file("a"), was);
       },
       later, before},
      {"replaced by rename (another inode), same size and modification time",
       [&] {
         const struct timespec was = mtime(file("a"));
         const fs::path temp = file("a").string() + ".new";
         write(temp, moved());
         keep_time(temp, was);
         fs::rename(temp, file("a"));
       },
       later, before},
      {"a page file added by hand",
       [&] { write(file("b"), read(file("a"))); },
       "<tr><td><a href=\"/b/view\">b</a></td><td>4</td><td>1</td>", ""},
      {"a page file removed by hand", [&] { fs::remove(file("a")); }, "", before},
      {"a page file replaced by a folder",
       [&] {
         fs::remove(file("a"));
         fs::create_directory(file("a"));
       },
       "", before},
  };
  for (const Case& c : cases) {
    SetUp();
    Plant("a", {{1000, "text"}});
    // Past the clock tick of the write, so that the listing may keep what it read.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_THAT(listed(GetOverTheWire("/ls/view")), HasSubstr(before)) << c.why;
    ASSERT_THAT(listed(GetOverTheWire("/ls/view")), HasSubstr(before)) << c.why;
    c.change();
    const std::string rows = listed(GetOverTheWire("/ls/view"));
    if (!c.shown.empty()) {
      EXPECT_THAT(rows, HasSubstr(c.shown)) << c.why;
    }
    if (!c.not_shown.empty()) {
      EXPECT_THAT(rows, Not(HasSubstr(c.not_shown))) << c.why;
    }
  }
  fs::remove_all(file("a"));
}

// ---- wiki links ----------------------------------------------------------------------------

// A wiki link opens the page it names, whatever the name holds: its saved destination is the
// name percent-encoded as one path segment, which the router decodes back ("/" included), so
// [[a/b]] opens the page "a/b" (not "a") and [[//evil.invalid/x]] stays on this site.
TEST_F(ViewsTest, WikiLinksOpenThePageTheyName) {
  const std::vector<std::string> names = {"Shopping list", "a/b",      "//evil.invalid/x",
                                          "50% (off)",     "Café <&>", "\\\\evil.invalid"};
  std::string text;
  for (const std::string& name : names) {
    text += "[[" + name + "]] ";
    Plant(name, {{1000, "page " + name}});
  }
  Plant("a", {{1000, "page a, not a/b"}});
  ASSERT_TRUE(store_
                  ->Modify("links",
                           [&](page::Page& links) {
                             links.Update(text);
                             return page::Change::kSave;
                           })
                  .ok());

  const std::string view = Get("/links/view").body;
  const std::vector<std::string> hrefs = All(view, "<a href=\"([^\"]*)\" rel=\"nofollow\">");
  ASSERT_EQ(hrefs.size(), names.size()) << view;
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::string href = HtmlUnescape(hrefs[i]);
    EXPECT_EQ(href.find_first_of("\\"), std::string::npos) << href;
    EXPECT_TRUE(href.starts_with("/") && !href.starts_with("//")) << href;
    EXPECT_EQ(DecodedHref(hrefs[i]), "/" + names[i] + "/view");
    const Reply opened = Get(href);
    EXPECT_EQ(opened.status, 200);
    EXPECT_EQ(HtmlUnescape(First(opened.body, "<title>(.*)</title>")), names[i]);
    EXPECT_EQ(Get(href.substr(0, href.size() - 5) + "/raw").body, "page " + names[i]);
  }
  // The labels are the names as typed.
  EXPECT_THAT(view, HasSubstr(">Shopping list</a>"));
  EXPECT_THAT(view, HasSubstr(">//evil.invalid/x</a>"));
}

// Older saves stored [[X]] as "[X](/X/view)", shown as literal text when X holds a blank and
// leaving the site for "//host": the list view and earlier versions, rendered on request, link
// to the page X now; the view shows the stored rendering, right from the page's next save.
TEST_F(ViewsTest, WikiLinksStoredByOlderSavesLeadToTheirPage) {
  const std::string stored =
      "- [Shopping list](/Shopping list/view)\n- [//evil.invalid/x](///evil.invalid/x/view)";
  ASSERT_TRUE(store_
                  ->Modify("old",
                           [&](page::Page& old) {
                             old.Text.Update(stored, 1000 * kSecond);
                             old.RenderedPage =  // as it was rendered then
                                 "<ul>\n<li>[Shopping list](/Shopping list/view)</li>\n<li><a "
                                 "href=\"///evil.invalid/x/view\" "
                                 "rel=\"nofollow\">//evil.invalid/x</a></li>\n</ul>\n";
                             return page::Change::kSave;
                           })
                  .ok());
  // The pages linked to exist, so that their links are not marked as missing.
  Plant("Shopping list", {{1000, "list"}});
  Plant("//evil.invalid/x", {{1000, "x"}});
  auto expect_working_links = [](const std::string& body, const std::string& where) {
    EXPECT_THAT(body, HasSubstr("<a href=\"/Shopping%20list/view\" rel=\"nofollow\">Shopping "
                                "list</a>"))
        << where;
    EXPECT_THAT(body, HasSubstr("<a href=\"/%2F%2Fevil.invalid%2Fx/view\" rel=\"nofollow\">"))
        << where;
    EXPECT_THAT(body, Not(HasSubstr("(/Shopping list/view)"))) << where;
    EXPECT_THAT(body, Not(HasSubstr("href=\"//"))) << where;
  };
  expect_working_links(Get("/old/list").body, "list view");
  expect_working_links(Get("/old/view?version=" + std::to_string(1000 * kSecond)).body,
                       "earlier version");
  EXPECT_THAT(Get("/old/view").body, HasSubstr("[Shopping list](/Shopping list/view)"))
      << "the stored rendering until the next save";
  ASSERT_TRUE(store_
                  ->Modify("old",
                           [&](page::Page& resaved) {
                             resaved.Update(stored);
                             return page::Change::kSave;
                           })
                  .ok());
  expect_working_links(Get("/old/view").body, "view after a save");
  EXPECT_EQ(store_->Open("old")->Text.CurrentText, stored) << "the text itself is not changed";
}

// A store that cannot be read at all (a database that is down): every page view answers 503
// with a short text and the reason for the access log; assets need no store.
TEST(UnreadableStore, PageViewsAnswer503) {
  struct Down final : page::Store {
    Result<page::Page> Open(std::string_view, page::PageParts) override { return Error{"down"}; }
    Result<bool> Holds(std::string_view) override { return Error{"down"}; }
    Result<page::DirectoryListing> List() override { return Error{"down"}; }
    Status Modify(std::string_view, const Modifier&) override { return Error{"down"}; }
    Result<std::optional<std::string>> LoadSessionKey() override { return Error{"down"}; }
    Result<std::string> StoreSessionKey(std::string_view) override { return Error{"down"}; }
  } down;
  auto loaded = loadTemplates({"index.tmpl"});
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  http::Router router;
  ASSERT_TRUE(RegisterRoutes(router, {down, *loaded}).ok());
  for (const char* target :
       {"/p/view", "/p/raw", "/p/edit", "/p/history", "/p/erase", "/ls/view"}) {
    const server::testing::Answer a = server::testing::Dispatch(router, "GET", target);
    EXPECT_EQ(a.status, 503) << target;
    EXPECT_EQ(a.body, "Could not read the page") << target;
    EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8") << target;
  }
  EXPECT_EQ(server::testing::Dispatch(router, "GET", "/static/css/base-min.css").status, 200);
}

// ---- the session's recently opened pages ---------------------------------------------------

TEST_F(ViewsTest, RecentlyOpenedPagesFollowOneCookie) {
  struct Step {
    const char* page;
    std::vector<std::string> listed;
  };
  const Step steps[] = {
      {"A", {}},
      {"B", {"A"}},
      {"A", {"B"}},
      {"ms-icon-144x144.png", {"A", "B"}},
      {"C", {"A", "B"}},  // the icon name is recorded but never listed
      {"a b", {"A", "B", "C"}},
      // a view of links to many pages, handed to the worker pool half-way: listed once
      {"M", {"A", "B", "C", "a b"}},
      {"A", {"B", "C", "a b", "M"}},
  };
  std::string links;
  for (std::size_t i = 0; i <= kRedLinksOnNetworkThread; ++i)
    links += "[[p" + std::to_string(i) + "]] ";
  Save("M", links);
  std::string cookie;
  for (const Step& s : steps) {
    const Reply r = GetOverTheWire("/" + http::EscapePathSegment(s.page) + "/view", cookie);
    ASSERT_EQ(r.status, 200) << s.page;
    std::vector<std::string> listed;
    for (const auto& href : All(r.body, "<a href=\"([^\"]*)/view/\" class=\"pure-menu-link\">"))
      listed.push_back(DecodedHref(href).substr(1));
    EXPECT_THAT(listed, ElementsAreArray(s.listed)) << "opening " << s.page;
    const std::string set = r.Header("Set-Cookie");
    ASSERT_TRUE(set.starts_with("mysession=")) << s.page;
    cookie = set.substr(0, set.find(';'));
  }
  // What the cookie holds, in the order of first opening.
  auto values = server::CookieSessionStore(std::string(32, 'k')).Decode(cookie.substr(10));
  ASSERT_TRUE(values.ok()) << values.error().message;
  EXPECT_EQ(values->at("recentlyEdited"), "A|||B|||ms-icon-144x144.png|||C|||a b|||M");
}

TEST(RecentlyEdited, ListsEarlierNamesWithoutThePageAndIconNames) {
  struct Case {
    const char* why;
    std::optional<std::string> stored;
    const char* page;
    std::vector<std::string> want;
    const char* storedAfter;
  };
  const Case cases[] = {
      {"first page of a session", std::nullopt, "A", {}, "A"},
      {"a new page is appended", "A|||B", "C", {"A", "B"}, "A|||B|||C"},
      {"a known page is not added twice", "A|||B", "A", {"B"}, "A|||B"},
      {"case matters", "A", "a", {"A"}, "A|||a"},
      {"icon names are never listed",
       "apple-icon-57x57.png|||X",
       "Y",
       {"X"},
       "apple-icon-57x57.png|||X|||Y"},
  };
  for (const Case& c : cases) {
    http::Request req;
    if (c.stored) req.session = http::Session(http::SessionValues{{"recentlyEdited", *c.stored}});
    http::Response res;
    EXPECT_EQ(getRecentlyEdited(c.page, req, res), c.want) << c.why;
    EXPECT_EQ(req.session.Get("recentlyEdited").value_or("<none>"), c.storedAfter) << c.why;
  }
}

// ---- the template's inputs ---------------------------------------------------------------

TEST_F(ViewsTest, EditorFontFollowsADotInTheName) {
  const std::string mono = "font-family: \"Lucida Console\", Monaco, monospace;";
  const std::string sans = "font-family: 'Open Sans', 'Segoe UI', Tahoma, Arial, sans-serif;";
  EXPECT_THAT(Get("/notes.txt/edit").body, HasSubstr(mono));
  EXPECT_THAT(Get("/a.b/edit").body, HasSubstr(mono));
  EXPECT_THAT(Get("/ab/edit").body, HasSubstr(sans));
}

TEST_F(ViewsTest, MenuEntriesFollowLockAndEncryption) {
  Plant("plain", {{1000, "x"}});
  Plant("locked", {{1000, "x"}}, true);
  Plant("sealed", {{1000, "x"}}, false, true);
  // The labels of the menu's links, in order.
  auto labels = [](const std::string& body) {
    std::string menu = body.substr(body.find("<div id=\"menu\""));
    menu = menu.substr(0, menu.find("<div id=\"wrap\">"));
    std::vector<std::string> out;
    for (auto& l :
         All(menu, "class=\"pure-menu-link\"[^>]*>((?:<span[^>]*>[^<]*</span>)|[^<]*)</a>"))
      out.push_back(std::regex_replace(l, std::regex("<[^>]*>"), ""));
    return out;
  };
  EXPECT_THAT(labels(Get("/plain/edit").body),
              ElementsAre("plain", "New", "Source", "Encrypt", "Lock", "History", "Self-destruct",
                          "Erase", "View", "Current", "List", "Edit"));
  EXPECT_THAT(labels(Get("/plain/list").body),
              ElementsAre("plain", "New", "Source", "Encrypt", "Lock", "History", "Self-destruct",
                          "Erase", "View", "Current", "Clear done", "Edit"));
  EXPECT_THAT(labels(Get("/locked/view").body),
              ElementsAre("locked", "New", "Source", "View", "Current", "Unlock", ""));
  EXPECT_THAT(labels(Get("/sealed/view").body),
              ElementsAre("sealed", "New", "Source", "View", "Current", "Decrypt", ""));
  const std::string body = Get("/plain/edit").body;
  EXPECT_THAT(body, HasSubstr("<a href=\"" + std::string(SourceUrl()) +
                              "\" class=\"pure-menu-link\">Source</a>"));
  EXPECT_THAT(body, HasSubstr("pure-menu-item pure-menu-selected\"><a href=\"/plain/edit\""));
  EXPECT_THAT(body, HasSubstr(">Tweet</a>"));
  EXPECT_THAT(body, Not(HasSubstr("<script src=\"http"))) << "no script from the network";
  EXPECT_THAT(
      Get("/locked/view").body,
      HasSubstr("id=\"lockPage\">Unlock</a></li>\n<li class=\"pure-menu-item\"><a href=\"#\" "
                "class=\"pure-menu-link\"><span id=\"saveEditButton\"></span></a></li>"));
}

// The editor's script knows the key of the version its text is: the current one, the one an
// earlier `version` selects, 0 for a page without a file.
TEST_F(ViewsTest, EditorKnowsTheVersionItShows) {
  Plant("p", {{1000, "one"}, {2000, "two"}, {3000, "three"}});
  const std::string key1 = std::to_string(int64_t{1000} * 1'000'000'000);
  const std::string key3 = std::to_string(int64_t{3000} * 1'000'000'000);
  const struct {
    std::string target, text, version;
  } cases[] = {
      {"/p/edit", "three", key3},
      {"/p/edit?version=" + std::to_string(int64_t{1500} * 1'000'000'000), "one", key1},
      {"/p/edit?version=1", "one", key1},
      {"/fresh/edit", "", "0"},
  };
  for (const auto& c : cases) {
    const std::string body = Get(c.target).body;
    EXPECT_EQ(Textarea(body), c.text) << c.target;
    EXPECT_THAT(body, HasSubstr("var base = \"" + c.version + "\";")) << c.target;
    EXPECT_THAT(body, HasSubstr("<script src=\"/static/js/diff_match_patch.js\"></script>"))
        << c.target;
  }
  // Other views load no diff library.
  EXPECT_THAT(Get("/p/view").body, Not(HasSubstr("diff_match_patch.js")));
}

TEST_F(ViewsTest, EditorKeepsTheTextExactlyWithALeadingLineBreak) {
  Plant("p", {{1000, "\n\nstarts with blank lines & <tags>"}});
  EXPECT_EQ(Textarea(Get("/p/edit").body), "\n\nstarts with blank lines & <tags>");
}

TEST_F(ViewsTest, ListViewShowsTheItemsAsClickableSpans) {
  Plant("shop", {{1000, "eggs\n~~milk~~\nbread"}});
  const std::string body = Get("/shop/list").body;
  EXPECT_THAT(body, HasSubstr("<span id=\"1\" class=\"deletable\">eggs</span>"));
  EXPECT_THAT(body, HasSubstr("<span id=\"2\" class=\"deletable\">bread</span>"));
  EXPECT_LT(body.find("eggs"), body.find("milk")) << "done items after open ones";
  EXPECT_THAT(body, HasSubstr("span {\n  cursor: pointer;\n}"));
  EXPECT_THAT(Get("/shop/view").body, Not(HasSubstr("class=\"deletable\"")));
}

// ---- where the replies are made --------------------------------------------------------

// Rendering at request time, the directory listing, self-destruction and erasing are handed to
// the worker pool: on a network thread the dispatcher asks for the pool before it changes
// anything, and on the pool it answers as usual. The other replies stay on the network thread.
TEST_F(ViewsTest, SlowRepliesAreHandedToTheWorkerPool) {
  Plant("p", {{1000, "- one\n- two"}, {2000, "- one\n- ~~two~~"}});
  Plant("primed", {{1000, "soon gone"}}, false, false, /*primed=*/true);
  Plant("locked", {{1000, "kept"}}, /*locked=*/true);
  // Pages of links: each distinct page linked costs the view a file-status look-up.
  std::string few, many;
  for (std::size_t i = 0; i <= kRedLinksOnNetworkThread; ++i) {
    const std::string link = "[[page " + std::to_string(i) + "]] ";
    if (i < 3) few += link;
    many += link + link;  // twice: distinct pages count
  }
  Save("few", few);
  Save("many", many);
  const std::string t1 = std::to_string(1000 * kSecond);
  struct Case {
    const char* why;
    std::string target;
    bool pool;
    bool listingPool = false;  // the pool of the listings, not the worker pool
  };
  const Case cases[] = {
      {"the view shows the stored rendering", "/p/view", false},
      {"the editor renders nothing", "/p/edit", false},
      {"raw text", "/p/raw", false},
      {"the history renders nothing", "/p/history", false},
      {"an asset", "/static/css/github-markdown.css", false},
      {"a short command only redirects", "/p/", false},
      {"a locked page's view", "/locked/view", false},
      {"the list view renders the text", "/p/list", true},
      {"any command starting /l is the list view", "/p/lx", true},
      {"an earlier version's view renders it", "/p/view?version=" + t1, true},
      {"an earlier version's list renders it", "/p/list?version=" + t1, true},
      {"an earlier version's raw text replays the history", "/p/raw?version=" + t1, true},
      {"a version that selects nothing", "/p/view?version=0", false},
      {"the directory listing, on a pool of its own", "/ls/view", true, true},
      {"the listing under any command", "/ls/edit", true, true},
      {"the listing's search stays with the worker pool", "/ls/view?q=words", true},
      {"a primed page renders the notice and is removed", "/primed/raw", true},
      {"erasing removes a file", "/p/erase", true},
      {"the diff view replays the history", "/p/diff?version=" + t1, true},
      {"the diff view's refusals too", "/p/diff", true},
      {"a locked page's diff (to be sent to its view)", "/locked/diff", true},
      {"a view of links to a few pages", "/few/view", false},
      {"a view of links to more pages than a network thread looks up", "/many/view", true},
      {"their list view", "/many/list", true},
  };
  for (const Case& c : cases) {
    Result<http::Request> built = http::Request::FromTarget("GET", c.target);
    ASSERT_TRUE(built.ok()) << c.target;
    http::Request request = std::move(*built);
    const std::size_t slash = request.path.find('/', 1);
    request.params = {{"page", request.path.substr(1, slash - 1)},
                      {"command", slash == std::string::npos ? "" : request.path.substr(slash)}};
    request.onNetworkThread = true;
    const http::Response onNetwork = handlePageRequest({*store_, *templates_}, request);
    EXPECT_EQ(onNetwork.toWorkerPool, c.pool) << c.why << ": " << c.target;
    EXPECT_EQ(onNetwork.toListingPool, c.listingPool) << c.why << ": " << c.target;
    if (c.pool) {
      EXPECT_TRUE(onNetwork.headers.empty() && onNetwork.body.empty()) << c.why;
      EXPECT_TRUE(HasFile("primed") && HasFile("p")) << c.why << ": nothing changed yet";
    }
  }
  // Through the server the handed-over replies are the usual ones.
  EXPECT_THAT(Get("/p/list").body, HasSubstr("<span id=\"1\" class=\"deletable\">one</span>"));
  EXPECT_THAT(Get("/p/view?version=" + t1).body, HasSubstr("<li>two</li>"));
  EXPECT_EQ(Shown(Get("/ls/view").body), "view+directory");
  EXPECT_THAT(Get("/primed/view").body, HasSubstr("self-destructed"));
  EXPECT_FALSE(HasFile("primed"));
  EXPECT_EQ(Get("/p/erase").status, 302);
  EXPECT_FALSE(HasFile("p"));
  // On the pool every link is decided.
  EXPECT_EQ(All(Get("/many/view").body, "(class=\"missing\")").size(),
            2 * (kRedLinksOnNetworkThread + 1));
}

// A list view that takes long to render does not hold up the views of other pages, even with
// a single network thread: the small page's view is answered in a fraction of the time that
// the list view takes (it would wait for the whole rendering on the network thread).
TEST_F(ViewsTest, SlowListViewDoesNotHoldUpOtherViews) {
  std::string big;
  for (int i = 0; big.size() < (3u << 20); ++i)
    big += "item " + std::to_string(i) + " *with* `code`\n";
  Plant("big", {{1000, big}});
  Plant("small", {{1000, "# Small"}});
  const std::unique_ptr<server::Server> oneThread = StartServer(1, nullptr);
  ASSERT_TRUE(oneThread);
  const uint16_t port = oneThread->port();

  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  Reply list;
  Clock::duration listTook{};
  std::thread slow([&] {
    const Clock::time_point asked = Clock::now();
    list = server::testing::Fetch(port, "GET", "/big/list", {}, "", /*timeoutSeconds=*/120);
    listTook = Clock::now() - asked;
  });
  // Give the list request time to be read; its rendering takes far longer than this.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const Clock::time_point asked = Clock::now();
  const Reply small = server::testing::Fetch(port, "GET", "/small/view", {}, "", 120);
  const Clock::duration smallTook = Clock::now() - asked;
  slow.join();
  EXPECT_NE(small.body.find("<h1>Small</h1>"), std::string::npos) << small.error;
  ASSERT_EQ(list.status, 200) << list.error;
  EXPECT_LT(ms(smallTook) * 4, ms(listTook))
      << "the small view took " << ms(smallTook) << " ms, the list view " << ms(listTook) << " ms";
}

TEST(TemplateData, HoldsTheTwentyTwoKeysOnEveryView) {
  for (const char* command : {"/edit", "/view", "/list", "/history", "/diff", "/x"}) {
    ViewInputs in;
    in.page = "p";
    in.command = command;
    in.rawPage = "- a";
    const Data d = TemplateData(std::move(in));
    std::vector<std::string> keys;
    for (const auto& [k, v] : d) keys.push_back(k);
    EXPECT_THAT(keys, ::testing::UnorderedElementsAre(
                          "Page", "Route", "EditPage", "ViewPage", "ListPage", "HistoryPage",
                          "DontKnowPage", "DirectoryPage", "RawPage", "RenderedPage", "ListItems",
                          "IsLocked", "IsEncrypted", "HasDotInName", "RecentlyEdited", "Versions",
                          "VersionsText", "VersionsChangeSums", "FileNames", "FileSizes",
                          "FileNumChanges", "FileLastEdited", "FileRows", "SourceURL", "Version",
                          // the comparing views' own keys
                          "VersionsAgainst", "VersionShown", "VersionShownText", "RestoreText",
                          "RestoreBase",
                          "DiffPage", "DiffError", "DiffVersion", "DiffVersionText", "DiffAgainst",
                          "DiffAgainstText", "DiffChanged", "DiffHtml",
                          // the search box, the listing's search and the links to the page
                          "SearchQuery", "Searched", "SearchMessage", "SearchResults",
                          "LinkedFrom"))
        << command;
    EXPECT_EQ(d.at("RenderedPage").kind(), Value::Kind::Html) << command;
  }
}

// The view of a page is read without its text (page::PageParts): that is sound only while the
// page template shows RawPage on no view but the editor. If this fails, the template shows the
// text elsewhere and the dispatcher must read it for those views again.
// The listing's rows are written directly (DirectoryRows) rather than by a loop of the template
// over the four lists: the bytes must be those the loop gives, escapes and all.
TEST(TemplateData, DirectoryRowsAreTheBytesOfTheTemplatesLoop) {
  const Result<Template> loop = Template::Compile(
      "rows",
      "<table><tbody>\n"
      "{{- range $i, $name := .FileNames}}\n"
      "<tr><td><a href=\"/{{$name}}/view\">{{$name}}</a></td><td>{{index $.FileSizes $i}}</td>"
      "<td>{{index $.FileNumChanges $i}}</td><td>{{index $.FileLastEdited $i}}</td></tr>\n"
      "{{- end}}\n"
      "</tbody></table>");
  ASSERT_TRUE(loop.ok()) << loop.error().message;
  const Result<Template> direct =
      Template::Compile("direct", "<table><tbody>\n{{- .FileRows}}\n</tbody></table>");
  ASSERT_TRUE(direct.ok()) << direct.error().message;
  struct Case {
    const char* why;
    std::vector<std::string> names;
    std::vector<int64_t> sizes;
    std::vector<int64_t> edits;
    std::vector<std::string> times;
  };
  const std::vector<Case> cases = {
      {"an empty folder", {}, {}, {}, {}},
      {"plain names and times",
       {"alpha", "beta"}, {0, 1500}, {1, 20}, {"Thu Jan 1 00:00:00 UTC 1970", "Fri Dec 25 04:10:48 UTC 2026"}},
      {"HTML and quotes in a name: entities in the text, percent escapes in the link",
       {"<b>&\"'x"}, {7}, {2}, {"t<&>"}},
      {"what a path segment escapes: slash, query, fragment, percent, blank, colon",
       {"a/b?c#d%e f:g", "~-._!$&'()*+,;=@"}, {1, 2}, {3, 4}, {"x", "y"}},
      {"non-ASCII and invalid UTF-8 (U+FFFD in both places)",
       {"caf\xc3\xa9 \xe2\x82\xac", "bad\xff\xc3", std::string("nul\0in", 6)}, {1, 2, 3}, {1, 2, 3},
       {"\xe2\x80\xa8", "\xfe", ""}},
      {"the biggest and negative figures",
       {"n"}, {std::numeric_limits<int64_t>::max()}, {std::numeric_limits<int64_t>::min()}, {"z"}},
  };
  for (const Case& c : cases) {
    Data d;
    d["FileNames"] = Value::Strings(c.names);
    d["FileSizes"] = Value::Ints(c.sizes);
    d["FileNumChanges"] = Value::Ints(c.edits);
    d["FileLastEdited"] = Value::Strings(c.times);
    d["FileRows"] = TrustedHtml{DirectoryRows(c.names, c.sizes, c.edits, c.times)};
    const Result<std::string> want = loop->Render(d);
    ASSERT_TRUE(want.ok()) << c.why << ": " << want.error().message;
    const Result<std::string> got = direct->Render(d);
    ASSERT_TRUE(got.ok()) << c.why << ": " << got.error().message;
    EXPECT_EQ(*got, *want) << c.why;
  }
}

TEST(TemplateData, OnlyTheEditorShowsTheRawText) {
  auto loaded = loadTemplates({"index.tmpl"});
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  for (const char* command : {"/view", "/v", "/history", "/x"}) {
    for (const bool locked : {false, true}) {
      std::string with, without;
      for (std::string* out : {&with, &without}) {
        ViewInputs in;
        in.page = "p";
        in.command = command;
        in.rawPage = out == &with ? "raw text marker <b>" : "";
        in.renderedPage = "<p>rendered</p>";
        in.isLocked = locked;
        ASSERT_TRUE(loaded->RenderTo("index.tmpl", TemplateData(std::move(in)), *out).ok());
      }
      EXPECT_EQ(with, without) << command << (locked ? " locked" : "");
    }
  }
  std::string edit;
  ViewInputs in;
  in.page = "p";
  in.command = "/edit";
  in.rawPage = "raw text marker";
  ASSERT_TRUE(loaded->RenderTo("index.tmpl", TemplateData(std::move(in)), edit).ok());
  EXPECT_THAT(edit, HasSubstr("raw text marker")) << "the test would see a missing text";
}

// The handler renders the two-layer map (SparseTemplateData) for speed: the page template must
// give the bytes of the whole map for every kind of view, with keys empty and not.
TEST(TemplateData, TheSparseMapRendersTheBytesOfTheWholeOne) {
  auto loaded = loadTemplates({"index.tmpl"});
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  const auto base = [](const char* page, const char* command) {
    ViewInputs in;
    in.page = page;
    in.command = command;
    return in;
  };
  struct Case {
    const char* why;
    ViewInputs in;
  };
  std::vector<Case> cases;
  cases.push_back({"an empty view", base("p", "/view")});
  {
    ViewInputs in = base("My.Page", "/view");
    in.renderedPage = "<p>rendered <a href=\"/x/view\">x</a></p>";
    in.version = 1'700'000'000'000'000'000;
    in.recentlyEdited = {"a", "b"};
    in.linkedFrom = {"Other", "Third"};
    in.isLocked = true;
    cases.push_back({"a view with links to it, recent pages, a dot, locked", std::move(in)});
  }
  {
    ViewInputs in = base("p", "/view");
    in.renderedPage = "<p>not shown</p>";
    in.shownPage = std::make_shared<const std::string>("<p>a kept marking</p>");
    cases.push_back({"a view of a kept marking", std::move(in)});
  }
  {
    ViewInputs in = base("p", "/view");
    in.renderedPage = "<p>old</p>";
    in.versionShown = 5;
    in.latest = 9;
    in.versionShownText = "then";
    in.rawPage = "old";
    cases.push_back({"an earlier version's banner", std::move(in)});
  }
  {
    ViewInputs in = base("p", "/edit");
    in.rawPage = "text <b>";
    in.isEncrypted = true;
    cases.push_back({"the editor of an encrypted page", std::move(in)});
  }
  {
    ViewInputs in = base("p", "/history");
    in.versions = {3, 2, 1};
    in.versionsText = {"c", "b", "a"};
    in.versionsChangeSums = {1, 0, 4};
    in.versionsAgainst = {2, 1, 0};
    cases.push_back({"the history, a change sum of 0 among them", std::move(in)});
  }
  {
    ViewInputs in = base("p", "/list");
    in.rawPage = "- one\n- two";
    cases.push_back({"the list view", std::move(in)});
  }
  {
    ViewInputs in = base("p", "/diff");
    DiffInputs diff;
    diff.version = 2;
    diff.against = 0;
    diff.versionText = "now";
    diff.html = "<ins>x</ins>";
    diff.changed = true;
    in.diff = std::move(diff);
    cases.push_back({"the diff view against nothing", std::move(in)});
  }
  {
    ViewInputs in = base("ls", "/view");
    in.fileNames = {"a", "b"};
    in.fileSizes = {0, 10};
    in.fileNumChanges = {1, 0};
    in.fileLastEdited = {"t", "u"};
    cases.push_back({"the listing, sizes and edits of 0", std::move(in)});
  }
  {
    ViewInputs in = base("ls", "/view");
    in.searchQuery = "word";
    in.searched = true;
    in.searchMessage = "0 found";
    cases.push_back({"a search that found nothing", std::move(in)});
  }
  cases.push_back({"an unknown command", base("p", "/x")});
  for (Case& c : cases) {
    ViewInputs copy = c.in;
    std::string whole, sparse;
    ASSERT_TRUE(loaded->RenderTo("index.tmpl", TemplateData(std::move(c.in)), whole).ok())
        << c.why;
    const SparseData layers = SparseTemplateData(std::move(copy));
    Status s = loaded->RenderTo("index.tmpl", layers.keys, layers.under, sparse);
    ASSERT_TRUE(s.ok()) << c.why << ": " << s.message();
    EXPECT_EQ(sparse, whole) << c.why;
    EXPECT_LT(layers.keys.size(), layers.under->size()) << c.why << ": nothing left out";
  }
}

// ---- hostile page names --------------------------------------------------------------------

// Page names that are special in HTML, URLs and script strings come back unchanged from each
// place of the page: the title, the links, the script's page name and the listing.
TEST_F(ViewsTest, HostileNamesAreEscapedForEachPlace) {
  std::vector<std::string> names = {
      "a\"b'c<d>e&f g",                   // every special character of HTML at once
      "<script>alert(1)<script>",         // a name is one path segment: no slash
      "x\\\" + alert(1) + \"",            // breaking out of the script's string
      "100% ?q=1#frag",                   // URL delimiters
      "\xE2\x80\xA8line\xE2\x80\xA9sep",  // line separators end JavaScript lines
      "<!--<script>",
      "a\tb",
      "]]>",
      "`${x}`",
  };
  std::ifstream in(std::string(VELTO_TESTDATA_DIR) + "/xss/h5sc-vectors.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const boost::json::value vectors = boost::json::parse(text);
  for (const auto& v : vectors.as_array()) {
    std::string name(v.as_string());
    std::replace(name.begin(), name.end(), '/', '_');  // a name is one path segment
    std::erase(name, '\0');
    std::erase_if(name, [](char c) { return c == '\r' || c == '\n'; });
    if (!name.empty() && name.size() < 150) names.push_back(name);
  }
  ASSERT_GT(names.size(), 100u);
  std::string cookie;
  for (const std::string& name : names) {
    const Reply r = Get("/" + http::EscapePathSegment(name) + "/edit", cookie);
    ASSERT_EQ(r.status, 200) << name;
    const std::string& b = r.body;
    EXPECT_EQ(HtmlUnescape(First(b, "<title>([^<]*)</title>")), name);
    EXPECT_EQ(JsStringAfter(b, "var page = \""), name);
    EXPECT_EQ(DecodedHref(First(b, "<a href=\"([^\"]*)/history\"")), "/" + name);
    EXPECT_EQ(DecodedHref(First(b, "<a href=\"([^\"]*)/edit\" class")), "/" + name);
    EXPECT_EQ(HtmlUnescape(First(b, "class=\"pure-menu-link\">([^<]*)</a>\n<ul")), name);
    // The name never leaves its place: the page has exactly the template's own elements (on
    // the edit view six scripts: the diff library too).
    EXPECT_EQ(All(b, "(<script)").size(), 6u) << name;
    EXPECT_EQ(All(b, "(<textarea)").size(), 1u) << name;
    // One cookie for all: once it would pass 4096 bytes the server stops changing it.
    const std::string set = r.Header("Set-Cookie");
    if (!set.empty()) cookie = set.substr(0, set.find(';'));
  }
  // The View drop-down of the last request lists earlier hostile names, decodable.
  const Reply last = Get("/last/view", cookie);
  const std::vector<std::string> hrefs =
      All(last.body, "<a href=\"([^\"]*)/view/\" class=\"pure-menu-link\">");
  ASSERT_FALSE(hrefs.empty());
  EXPECT_EQ(DecodedHref(hrefs[0]), "/" + names[0]);
}

// ---- comparing versions --------------------------------------------------------------------

namespace compare {

// The versions of a generated history: each text an edit of the one before (words replaced,
// added or removed, lines added, removed or copied, blanks changed, CRLF line ends, markup,
// references and non-ASCII text), now and then the empty text; never twice the same text in a
// row. The texts are long enough for unchanged stretches to be folded.
std::vector<std::string> GeneratedHistory(uint32_t seed, int versions) {
  std::mt19937 rng(seed);
  const std::vector<std::string> words = {"alpha",
                                          "beta",
                                          "gamma",
                                          "<b>bold</b>",
                                          "&amp;",
                                          "&lt;",
                                          "\"quoted\"",
                                          "it's",
                                          "Café",
                                          "e\u0301t\u00e9",
                                          "日本語",
                                          "😀",
                                          "tab\there",
                                          "x<y",
                                          "[[link]]",
                                          "# Heading",
                                          "- item",
                                          "</div>",
                                          "<script>alert(1)</script>",
                                          "<ins>",
                                          "unchanged lines",
                                          "\u2028"};
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto line = [&] {
    std::string s;
    for (std::size_t n = 1 + pick(6); n > 0; --n)
      s += (s.empty() ? "" : " ") + words[pick(words.size())];
    return s;
  };
  std::vector<std::string> lines;
  for (int i = 0; i < 30; ++i) lines.push_back(line());
  std::vector<std::string> history;
  while (static_cast<int>(history.size()) < versions) {
    const std::size_t at = lines.empty() ? 0 : pick(lines.size());
    switch (pick(9)) {
      case 0:  // a word replaced, or added
      case 1:
        if (lines.empty()) break;
        lines[at] += " " + words[pick(words.size())];
        if (pick(2)) lines[at].erase(0, lines[at].find(' ') + 1);
        break;
      case 2:
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), line());
        break;
      case 3:  // lines removed
        lines.erase(
            lines.begin() + static_cast<std::ptrdiff_t>(at),
            lines.begin() + static_cast<std::ptrdiff_t>(std::min(lines.size(), at + 1 + pick(5))));
        break;
      case 4:  // blanks changed
        if (!lines.empty())
          lines[at] = std::regex_replace(lines[at], std::regex(" "), pick(2) ? "  " : "\t");
        break;
      case 5:  // a CRLF line end
        if (!lines.empty()) lines[at] += "\r";
        break;
      case 6:  // lines copied elsewhere
        if (!lines.empty())
          lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(pick(lines.size())), lines[at]);
        break;
      case 7:  // the empty text, then a fresh start
        if (pick(4) == 0) lines.clear();
        break;
      default:
        lines.push_back(line());
    }
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    if (!history.empty() && history.back() == text) continue;
    if (history.empty() && text.empty()) continue;
    history.push_back(text);
  }
  return history;
}

// The diff element of a page of the diff view, or the reason it is missing.
std::string DiffElement(const std::string& body) {
  const std::size_t open = body.find("<div class=\"diff\">");
  if (open == std::string::npos) return "<no diff element>";
  return body.substr(open, body.find("</div>", open) + 6 - open);
}

}  // namespace compare

// What a version changed, applied to the version before it, gives that version: for every
// adjacent pair of three generated histories, through the diff view of a real server.
TEST_F(ViewsTest, DiffOfEveryAdjacentPairRebuildsTheLaterText) {
  int folds = 0;
  for (uint32_t seed : {1u, 2u, 3u}) {
    SetUp();
    const std::vector<std::string> texts = compare::GeneratedHistory(seed, 40);
    std::vector<Version> versions;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      versions.push_back({1000 + static_cast<int64_t>(i) * 100, texts[i]});
    }
    Plant("gen", versions);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", version " + std::to_string(i));
      const std::string key = std::to_string(versions[i].seconds * kSecond);
      const Reply r = Get("/gen/diff?version=" + key);
      ASSERT_EQ(r.status, 200) << r.body;
      const std::string earlier = i == 0 ? "" : texts[i - 1];
      EXPECT_EQ(views::testing::ApplyDiffHtml(r.body, earlier), texts[i]);
      folds += r.body.find("unchanged lines</span>") != std::string::npos;
      // The same pair named both ways, and the change undone by comparing backwards.
      if (i > 0) {
        const std::string before = std::to_string(versions[i - 1].seconds * kSecond);
        const Reply named = Get("/gen/diff?version=" + key + "&against=" + before);
        EXPECT_EQ(compare::DiffElement(named.body), compare::DiffElement(r.body));
        const Reply back = Get("/gen/diff?version=" + before + "&against=" + key);
        EXPECT_EQ(views::testing::ApplyDiffHtml(back.body, texts[i]), earlier);
      }
    }
  }
  EXPECT_GT(folds, 20) << "long unchanged stretches are folded";
}

// The history's diff links compare each entry with the next older one, whose edits it gathers
// (the oldest against the empty page), so the diff shows what the change sum counts.
TEST_F(ViewsTest, HistoryEntriesLinkToTheDiffOfWhatTheyGather) {
  Plant("p", {{1000, "one"}, {1010, "one two"}, {2000, "one two three"}, {4000, "three"}});
  const std::string history = Get("/p/history").body;
  const std::vector<std::string> links = All(history, "<a href=\"(/p/diff\\?[^\"]*)\">Diff</a>");
  ASSERT_EQ(links.size(), 2u) << history;
  const struct {
    const char* before;
    const char* after;
  } want[] = {{"one two three", "three"}, {"", "one two three"}};
  for (std::size_t i = 0; i < links.size(); ++i) {
    const Reply r = Get(HtmlUnescape(links[i]));
    ASSERT_EQ(r.status, 200) << links[i];
    EXPECT_EQ(Shown(r.body), "diff");
    EXPECT_EQ(views::testing::ApplyDiffHtml(r.body, want[i].before), want[i].after) << links[i];
  }
  const std::string oldest = Get(HtmlUnescape(links[1])).body;
  EXPECT_THAT(oldest,
              HasSubstr("<p class=\"diffhead\">From the empty page to <a href=\"/p/view?version=" +
                        std::to_string(2000 * kSecond) + "\">Thu Jan 1 00:33:20 UTC 1970</a>"));
}

TEST_F(ViewsTest, DiffAnswersForEveryPageStateAndBadVersion) {
  const std::string k1 = std::to_string(1000 * kSecond), k2 = std::to_string(2000 * kSecond);
  struct Case {
    const char* why;
    State state;
    std::string target;
    int status;
    std::string want;  // the Location of a redirect, or what the page shows
    std::string says = "";
  };
  const Case cases[] = {
      {"the version before it", State::kPlain, "/p/diff?version=" + k2, 200, "diff",
       "<del>hello</del><ins>howdy</ins>"},
      {"no version: which one?", State::kPlain, "/p/diff", 400, "diff",
       "Which version? Open the diff from the page&#39;s history."},
      {"no number", State::kPlain, "/p/diff?version=abc", 400, "diff",
       "&#34;abc&#34; is not a version of this page."},
      {"a time that is no edit", State::kPlain, "/p/diff?version=1500", 404, "diff",
       "This page has no version 1500."},
      {"an unknown version to compare with", State::kPlain, "/p/diff?version=" + k2 + "&against=9",
       404, "diff", "This page has no version 9 to compare with."},
      {"a page without a file has no versions", State::kNone, "/p/diff?version=" + k1, 404, "diff",
       "This page has no version " + k1 + "."},
      {"locked: to the view", State::kLocked, "/p/diff?version=" + k2, 302, "/p/view"},
      {"encrypted: to the view", State::kEncrypted, "/p/diff?version=" + k2, 302, "/p/view"},
      {"only /diff exactly is the diff", State::kPlain, "/p/diff/?version=" + k2, 200, "dontknow"},
      {"nor /d", State::kPlain, "/p/d?version=" + k2, 200, "dontknow"},
      {"ls shows its listing", State::kNone, "/ls/diff?version=" + k1, 200, "view+directory"},
      {"static is still the assets", State::kNone, "/static/diff", 500, ""},
  };
  for (const Case& c : cases) {
    SetUp();
    if (c.state != State::kNone) {
      Plant("p", {{1000, "hello"}, {2000, "howdy"}}, c.state == State::kLocked,
            c.state == State::kEncrypted);
    }
    const Reply r = Get(c.target);
    ASSERT_EQ(r.status, c.status) << c.why << ": " << c.target << " " << r.error;
    if (c.status == 302) {
      EXPECT_EQ(r.Header("Location"), c.want) << c.why;
    } else if (c.status != 500) {
      EXPECT_EQ(Shown(r.body), c.want) << c.why;
      EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8") << c.why;
      EXPECT_THAT(r.body, HasSubstr(c.says)) << c.why;
    }
  }

  // A primed page shows its notice and goes, as for any command.
  SetUp();
  Plant("p", {{1000, "hello"}, {2000, "howdy"}}, false, false, /*primed=*/true);
  const Reply primed = Get("/p/diff?version=" + k2);
  EXPECT_EQ(Shown(primed.body), "view");
  EXPECT_THAT(primed.body, HasSubstr("This page has self-destructed."));
  EXPECT_FALSE(HasFile("p"));
}

// Every vector of the XSS collection, as the text before and after a change and as the change
// itself: the diff view shows each byte as text (the reader refuses any markup it did not
// write) and the change applies.
TEST_F(ViewsTest, DiffShowsHostileTextAsText) {
  const std::vector<std::string> vectors = render::test_data::XssVectors();
  ASSERT_FALSE(vectors.empty());
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    SetUp();
    const std::string& v = vectors[i];
    const std::vector<std::string> texts = {v, "intro " + v + "\n" + v, "intro\n" + v};
    Plant("x", {{1000, texts[0]}, {2000, texts[1]}, {3000, texts[2]}});
    for (std::size_t k = 0; k < texts.size(); ++k) {
      const Reply r = Get("/x/diff?version=" + std::to_string((1000 + 1000 * k) * kSecond));
      ASSERT_EQ(r.status, 200) << "vector " << i;
      EXPECT_EQ(views::testing::ApplyDiffHtml(r.body, k == 0 ? "" : texts[k - 1]), texts[k])
          << "vector " << i << ", version " << k;
    }
  }
}

TEST_F(ViewsTest, EarlierVersionCarriesABannerWithRestore) {
  Plant("p", {{1000, "# One\n\nsaid \"hi\" </script>"}, {2000, "# Two"}, {3000, "# Three"}});
  Plant("shut", {{1000, "# One"}, {2000, "# Two"}}, /*locked=*/true);
  const std::string t1 = std::to_string(1000 * kSecond);
  const std::string banner = "<p id=\"versionBanner\">This is the version of ";
  struct Case {
    const char* why;
    std::string target;
    const char* time;  // of the version the banner names; nullptr: no banner
    bool restore;
  };
  const Case cases[] = {
      {"an earlier version", "/p/view?version=" + t1, "Thu Jan 1 00:16:40 UTC 1970", true},
      {"a time between edits names the edit in force",
       "/p/view?version=" + std::to_string(2500 * kSecond), "Thu Jan 1 00:33:20 UTC 1970", true},
      {"before the first edit: the first", "/p/view?version=5", "Thu Jan 1 00:16:40 UTC 1970",
       true},
      {"the latest version is the current one", "/p/view?version=" + std::to_string(3000 * kSecond),
       nullptr, false},
      {"the current view", "/p/view", nullptr, false},
      {"the list of a version", "/p/list?version=" + t1, nullptr, false},
      {"the editor of a version", "/p/edit?version=" + t1, nullptr, false},
      {"a locked page can be read, not restored", "/shut/view?version=" + t1,
       "Thu Jan 1 00:16:40 UTC 1970", false},
  };
  for (const Case& c : cases) {
    const std::string body = Get(c.target).body;
    if (c.time == nullptr) {
      EXPECT_THAT(body, Not(HasSubstr("id=\"versionBanner\""))) << c.why;
      EXPECT_THAT(body, Not(HasSubstr("restoreText ="))) << c.why;
      continue;
    }
    EXPECT_THAT(body, HasSubstr(banner + c.time + ". <a href=\"/")) << c.why;
    EXPECT_THAT(body, HasSubstr("/view\">Current version</a>")) << c.why;
    EXPECT_EQ(body.find("id=\"restoreVersion\"") != std::string::npos, c.restore) << c.why;
  }
  // The banner links to what the version changed; the script holds its text exactly, to save
  // as the next version.
  const std::string body = Get("/p/view?version=" + t1).body;
  EXPECT_THAT(body, HasSubstr("<a href=\"/p/diff?version=" + t1 + "\">What it changed</a>"));
  EXPECT_EQ(JsStringAfter(body, "var restoreText = \""), "# One\n\nsaid \"hi\" </script>");
  EXPECT_EQ(JsStringAfter(body, "var restoreBase = \""), std::to_string(3000 * kSecond))
      << "restoring replaces the latest version: a save made since is merged";
}

// A small wiki of linked pages: links to pages that have no file are marked on the view, the
// list view and an earlier version's view, from what the data folder holds when they are
// shown; page text cannot forge the mark; the stored rendering stays as it was.
TEST_F(ViewsTest, RedLinksFollowWhichPagesExist) {
  Plant("alpha", {{1000, "a"}});
  Plant("Beta", {{1000, "b"}});
  Save("hub",
       "- [[alpha]] and [[beta]]\n- [[gamma]]\n- [BETA](/BETA/view) "
       "[out](https://e.example/gamma/view)\n"
       "- <a href=\"/alpha/view\" class=\"missing\">forged</a>");
  const std::string t = std::to_string(store_->Open("hub")->Text.LastEditTime());
  Save("hub", "- [[alpha]] [[beta]] [[gamma]] [BETA](/BETA/view)");
  const std::string stored = render::test_data::FileText(store_->FilePath("hub"));

  // Which link labels are marked, in order, on each view.
  auto marked = [](const std::string& body) {
    std::vector<std::string> out;
    for (const std::string& label : All(body,
                                        "<a href=\"[^\"]*\"[^>]* class=\"missing\" title=\""
                                        "This page has not been written yet\">([^<]*)</a>"))
      out.push_back(label);
    return out;
  };
  const std::string version = "/hub/view?version=" + t;
  EXPECT_THAT(marked(Get("/hub/view").body), ElementsAre("gamma"));
  EXPECT_THAT(marked(Get("/hub/list").body), ElementsAre("gamma"));
  EXPECT_THAT(marked(Get(version).body), ElementsAre("gamma"));
  EXPECT_THAT(Get(version).body, HasSubstr("<a href=\"/alpha/view\" rel=\"nofollow\">forged</a>"))
      << "the forged mark is gone";

  ASSERT_EQ(Get("/beta/erase").status, 302);
  EXPECT_THAT(marked(Get("/hub/view").body), ElementsAre("beta", "gamma", "BETA"));
  EXPECT_THAT(marked(Get("/hub/list").body), ElementsAre("beta", "gamma", "BETA"));
  EXPECT_THAT(marked(Get(version).body), ElementsAre("beta", "gamma", "BETA"));
  Plant("gamma", {{1000, "g"}});
  EXPECT_THAT(marked(Get("/hub/view").body), ElementsAre("beta", "BETA"));

  EXPECT_EQ(render::test_data::FileText(store_->FilePath("hub")), stored)
      << "decided when shown, not stored";
}

// The listing's rows kept for the next listing (ListingRows) give the bytes that writing them
// anew gives, for names that need escaping, and follow every change: a save, a page file added
// or removed by hand, a file rewritten behind the server's back.
TEST_F(ViewsTest, KeptListingRowsGiveTheBytesOfAFreshListing) {
  ListingRows rows;
  http::Router kept;
  ASSERT_TRUE(RegisterRoutes(kept, {*store_, *templates_, nullptr, nullptr, &rows}).ok());
  auto get = [&](const http::Router& router) {
    server::testing::Answer a =
        server::testing::Dispatch(router, "GET", "/ls/view", {}, "", nullptr);
    return std::to_string(a.status) + "\n" + a.body;
  };
  for (const char* name : {"alpha", "<b>&\"", "a/b c", "Zürich"}) Plant(name, {{1000, "text"}});
  // Past the clock tick of the writes, so that the listing may keep what it read.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const struct {
    const char* why;
    std::function<void()> change;
  } kChanges[] = {
      {"nothing changed", [] {}},
      {"a page saved", [] { Save("alpha", "more text"); }},
      {"a page file added by hand",
       [] { fs::copy_file(store_->FilePath("alpha"), store_->FilePath("copy")); }},
      {"a page file rewritten by hand",
       [] {
         std::ofstream(store_->FilePath("copy"), std::ios::binary | std::ios::trunc)
             << std::ifstream(store_->FilePath("Zürich"), std::ios::binary).rdbuf();
       }},
      {"a page file removed by hand", [] { fs::remove(store_->FilePath("alpha")); }},
  };
  for (const auto& c : kChanges) {
    c.change();
    const std::string fresh = get(*router_);
    EXPECT_EQ(get(kept), fresh) << c.why;
    EXPECT_EQ(get(kept), fresh) << c.why << ", again";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(get(kept), get(*router_)) << c.why << ", settled";
  }
  EXPECT_NE(rows.Get(), nullptr) << "the rows were kept";
  EXPECT_THAT(get(kept), HasSubstr(">&lt;b&gt;&amp;&#34;</a>"));
}

// A view's marked rendering kept for the next view (MarkedRenderings) gives the bytes that
// marking anew gives, for pages of every kind of link, and follows which pages exist: a page
// file added or removed by hand shows at the next view once the folder has settled again.
TEST_F(ViewsTest, KeptMarkingsGiveTheBytesOfAFreshMarking) {
  MarkedRenderings marked(1 << 20);
  http::Router kept;
  ASSERT_TRUE(RegisterRoutes(kept, {*store_, *templates_, nullptr, &marked}).ok());
  auto get = [&](const http::Router& router, const std::string& target) {
    server::testing::Answer a = server::testing::Dispatch(router, "GET", target, {}, "", nullptr);
    return std::to_string(a.status) + "\n" + a.body;
  };
  Plant("there", {{1000, "t"}});
  std::string many;  // more pages than a network thread looks up
  for (std::size_t n = 0; n <= kRedLinksOnNetworkThread; ++n) many += "[[p" + std::to_string(n) + "]] ";
  const struct {
    const char* name;
    std::string text;
    const char* why;
  } kPages[] = {
      {"nolinks", "just *words*", "no link: the rendering as stored"},
      {"links", "[[there]] [[nowhere]] [x](/there/view) [y](https://e.example/nowhere/view)",
       "a held page, a missing one, a Markdown link, a link out"},
      {"forged", "<a href=\"/there/view\" class=\"missing\">f</a> [[Nowhere]]",
       "a forged mark removed, a missing page in another case"},
      {"many", many, "more pages than the network thread may look up"},
      {"self", "[[self]] [[SELF]]", "a page linking to itself"},
  };
  for (const auto& page : kPages) Save(page.name, page.text);
  // Past the second within which a folder change is not trusted: the markings are kept now.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto same = [&](const char* when) {
    for (const auto& page : kPages) {
      for (const char* command : {"/view", "/raw", "/list"}) {
        const std::string target = "/" + std::string(page.name) + command;
        const std::string fresh = get(*router_, target);
        EXPECT_EQ(get(kept, target), fresh) << when << ": " << target << " (" << page.why << ")";
        EXPECT_EQ(get(kept, target), fresh) << when << ", again: " << target;
      }
    }
  };
  same("kept");
  EXPECT_GT(marked.bytes(), 0u) << "the markings were kept";
  EXPECT_THAT(get(kept, "/links/view"), HasSubstr("class=\"missing\""));

  // A page added by hand (a copy of a page file under the missing page's name), then removed.
  fs::copy_file(store_->FilePath("there"), store_->FilePath("nowhere"));
  same("added, not settled");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  same("added, settled");
  EXPECT_THAT(get(kept, "/links/view"), Not(HasSubstr(">nowhere</a>\n")));
  fs::remove(store_->FilePath("nowhere"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  same("removed");
}

}  // namespace
}  // namespace velto::views

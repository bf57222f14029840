// The page API: each handler called directly through the API's route table (no socket) on a
// file store of real page files in a temporary data folder, or over a fault-injecting file
// system; what is about HTTP (every route through a real server on a loopback port, the worker
// pools) goes through a server.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/handlers.h"
#include "api/list_edit.h"
#include "api/reply.h"
#include "base/log.h"
#include "encrypt/encrypt.h"
#include "encrypt/hex.h"
#include "hystra/merge.h"
#include "page/fault_file_system.h"
#include "page/file_store.h"
#include "page/page.h"
#include "render/listify.h"
#include "server/server.h"
#include "server/test_dispatch.h"

namespace velto::api {
namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace json = boost::json;
using tcp = boost::asio::ip::tcp;

constexpr int kTestCost = 4;  // bcrypt cost in most tests; one test keeps the real cost

struct Answer {
  int status = 0;
  std::string type;
  std::string body;
};

// One request on its own connection to a server on a loopback port.
Answer CallServer(uint16_t port, const std::string& method, const std::string& target,
                  const std::string& body = "",
                  const std::string& content_type = "application/json") {
  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  beast::http::request<beast::http::string_body> req(beast::http::string_to_verb(method), target,
                                                     11);
  req.set(beast::http::field::host, "127.0.0.1");
  if (!content_type.empty()) req.set(beast::http::field::content_type, content_type);
  req.body() = body;
  req.prepare_payload();
  beast::http::write(socket, req);
  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::string_body> parser;
  parser.body_limit(1u << 30);
  beast::http::read(socket, buffer, parser);
  const auto& res = parser.get();
  return {static_cast<int>(res.result_int()), std::string(res[beast::http::field::content_type]),
          res.body()};
}

// One request straight to the handler its route names in `router`.
Answer CallHandler(const http::Router& router, const std::string& method,
                   const std::string& target, const std::string& body = "",
                   const std::string& content_type = "application/json") {
  std::vector<http::Field> headers;
  if (!content_type.empty()) headers.emplace_back("Content-Type", content_type);
  const server::testing::Answer a =
      server::testing::Dispatch(router, method, target, headers, body);
  return {a.status, a.Header("Content-Type"), a.body};
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Body(const json::object& o) { return json::serialize(o); }

// The API's routes on a file store of `folder` over `files`, with new locks at `cost`.
struct Api {
  Api(const fs::path& folder, page::FileSystem& files, int cost = kTestCost)
      : store(folder.string(), files) {
    EXPECT_TRUE(RegisterRoutes(router, {.store = store, .bcrypt_cost = cost}).ok());
  }
  Answer Call(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& content_type = "application/json") const {
    return CallHandler(router, method, target, body, content_type);
  }
  Answer Post(const std::string& path, const std::string& body) const {
    return Call("POST", path, body);
  }

  page::FileStore store;
  http::Router router;
};

class ApiTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    // Log lines are kept for the tests that check them (the trace level is on by default).
    log::SetSink([](std::string_view line) {
      std::lock_guard<std::mutex> hold(log_mutex_);
      log_lines_.emplace_back(line);
    });
    folder_ =
        new fs::path(fs::temp_directory_path() / ("velto-api-test-" + std::to_string(::getpid())));
    fs::create_directories(*folder_);
    files_ = new page::PosixFileSystem();
    api_ = new Api(*folder_, *files_);
  }
  static void TearDownTestSuite() {
    delete api_;
    delete files_;
    fs::remove_all(*folder_);
    delete folder_;
  }
  void SetUp() override {
    {
      std::lock_guard<std::mutex> hold(log_mutex_);
      log_lines_.clear();
    }
    for (const auto& entry : fs::directory_iterator(*folder_)) fs::remove_all(entry.path());
  }

  // A server with the API routes on the test's store and one cheap GET route (/ping) on the
  // network threads.
  static std::unique_ptr<server::Server> StartServer(int cost, int workers) {
    http::Router router;
    EXPECT_TRUE(RegisterRoutes(router, {.store = api_->store, .bcrypt_cost = cost}).ok());
    EXPECT_TRUE(
        router.Get("/ping", [](http::Request&) { return http::Response::Text(200, "pong"); }).ok());
    server::ServerConfig config;
    config.host = "127.0.0.1";
    config.port = "0";
    config.networkThreads = 2;
    config.workerThreads = workers;
    config.accessLogFd = -1;
    auto started = server::Server::Start(config, std::move(router), nullptr);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message);
    return std::move(started.value());
  }

  static Answer Call(const std::string& method, const std::string& target,
                     const std::string& body = "",
                     const std::string& content_type = "application/json") {
    return api_->Call(method, target, body, content_type);
  }
  static Answer Post(const std::string& path, const std::string& body,
                     const std::string& type = "application/json") {
    return Call("POST", path, body, type);
  }
  static Answer Delete(const std::string& target, const std::string& body = "") {
    return Call("DELETE", target, body);
  }
  static Answer Update(const std::string& name, const std::string& text) {
    return Post("/update", Body({{"page", name}, {"new_text", text}}));
  }

  // The page file's bytes, or nullopt when the page has no file.
  static std::optional<std::string> FileOf(std::string_view name) {
    const fs::path path = api_->store.FilePath(name);
    if (!fs::exists(path)) return std::nullopt;
    return ReadFile(path);
  }
  static json::object Stored(std::string_view name) {
    const std::optional<std::string> bytes = FileOf(name);
    if (!bytes) return {};
    return json::parse(*bytes).as_object();
  }
  static std::string CurrentText(std::string_view name) {
    return std::string(Stored(name).at("Text").at("CurrentText").as_string());
  }
  static std::size_t NumEdits(std::string_view name) {
    return Stored(name).at("Text").at("Diffs").as_object().size();
  }
  static bool Flag(std::string_view name, const char* field) {
    return Stored(name).at(field).as_bool();
  }
  // The key of the page's current version as its file holds it: "0" without a file or edits.
  static std::string Version(std::string_view name) {
    const json::object stored = Stored(name);
    if (stored.empty()) return "0";
    const json::object& diffs = stored.at("Text").at("Diffs").as_object();
    return diffs.empty() ? "0" : std::string((diffs.end() - 1)->key());
  }
  // `reply` (a compact JSON object) with the page's current version added where byte order
  // puts "version": last.
  static std::string AndVersion(std::string reply, std::string_view name) {
    reply.pop_back();
    return reply + R"(,"version":")" + Version(name) + "\"}";
  }

  // A page record written straight to its file, for states the API cannot reach.
  static void Plant(std::string name, std::string text, bool locked, bool encrypted, bool primed,
                    std::string hash = "") {
    const Status saved = api_->store.Modify(name, [&](page::Page& p) {
      p.Text = hystra::NewHystra(text);
      p.IsLocked = locked;
      p.IsEncrypted = encrypted;
      p.IsPrimedForSelfDestruct = primed;
      p.PassphraseToUnlock = hash;
      return page::Change::kSave;
    });
    ASSERT_TRUE(saved.ok()) << name;
  }

  // A refusal or a failure leaves the page file byte for byte as it was (or absent).
  static void ExpectFileUnchanged(std::string_view name, const std::optional<std::string>& before,
                                  std::string_view why) {
    EXPECT_EQ(FileOf(name), before) << why << ": page file of " << name << " changed";
  }

  // The log lines written since the test began.
  static std::vector<std::string> LogLines() {
    std::lock_guard<std::mutex> hold(log_mutex_);
    return log_lines_;
  }

  static fs::path* folder_;
  static page::PosixFileSystem* files_;
  static Api* api_;
  static std::mutex log_mutex_;
  static std::vector<std::string> log_lines_;
};
fs::path* ApiTest::folder_ = nullptr;
page::PosixFileSystem* ApiTest::files_ = nullptr;
Api* ApiTest::api_ = nullptr;
std::mutex ApiTest::log_mutex_;
std::vector<std::string> ApiTest::log_lines_;

// Whether some log line ends with `tail` (the time stamp and level label come first).
bool Logged(const std::vector<std::string>& lines, std::string_view tail) {
  for (const std::string& line : lines) {
    if (std::string_view(line).ends_with(std::string(tail) + "\n")) return true;
  }
  return false;
}

constexpr const char* kJSON = "application/json; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";

TEST_F(ApiTest, UpdateOutcomes) {
  Plant("locked", "old", true, false, false);
  Plant("both", "old", true, true, false);
  Plant("sealed", "old", false, true, false);
  const struct {
    const char* why;
    std::string body;
    int status;
    std::string reply;
    std::string page;  // page whose file must stay as it was
  } cases[] = {
      {"empty body", "", 400, R"({"message":"Wrong JSON","success":false})", ""},
      {"not JSON", "page=x&new_text=y", 400, R"({"message":"Wrong JSON","success":false})", ""},
      {"null body binds the empty record", "null", 200,
       R"({"message":"Must specify `page`","success":false})", ""},
      {"no page", R"({"new_text":"x"})", 200,
       R"({"message":"Must specify `page`","success":false})", ""},
      {"locked", R"({"page":"locked","new_text":"new"})", 200,
       R"({"message":"Locked, must unlock first","success":false})", "locked"},
      {"lock test comes before encryption", R"({"page":"both","new_text":"new"})", 200,
       R"({"message":"Locked, must unlock first","success":false})", "both"},
      {"encrypted", R"({"page":"sealed","new_text":"new"})", 200,
       R"({"message":"Encrypted, must decrypt first","success":false})", "sealed"},
      {"locked, even asking to prime", R"({"page":"LOCKED","new_text":"n","is_primed":true})", 200,
       R"({"message":"Locked, must unlock first","success":false})", "locked"},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> before = c.page.empty() ? std::nullopt : FileOf(c.page);
    const Answer a = Post("/update", c.body);
    EXPECT_EQ(a.status, c.status) << c.why;
    EXPECT_EQ(a.type, kJSON) << c.why;
    EXPECT_EQ(a.body, c.reply) << c.why;
    if (!c.page.empty()) ExpectFileUnchanged(c.page, before, c.why);
  }
}

TEST_F(ApiTest, UpdateStoresTextMetaAndFlags) {
  // Trailing blank lines and spaces are trimmed; a carriage return inside stays.
  Answer a = Update("Notes", "line one\r\nline two\n\n  \t\n");
  EXPECT_EQ(a.body, AndVersion(R"({"message":"Saved","success":true})", "notes"));
  EXPECT_EQ(CurrentText("notes"), "line one\r\nline two");
  EXPECT_EQ(NumEdits("notes"), 1u);
  EXPECT_EQ(std::string(Stored("notes").at("Name").as_string()), "Notes");

  // The same text again: "Saved", no new version.
  EXPECT_EQ(Update("notes", "line one\r\nline two").body,
            AndVersion(R"({"message":"Saved","success":true})", "notes"));
  EXPECT_EQ(NumEdits("notes"), 1u);

  // meta is stored; an update without it empties it.
  Post("/update", R"({"page":"notes","new_text":"v2","meta":"My Notes"})");
  EXPECT_EQ(std::string(Stored("notes").at("Meta").as_string()), "My Notes");
  Update("notes", "v3");
  EXPECT_EQ(std::string(Stored("notes").at("Meta").as_string()), "");
  EXPECT_EQ(NumEdits("notes"), 3u);

  // is_primed sets the flag; false values clear nothing.
  Post("/update", R"({"page":"notes","new_text":"v4","is_primed":true})");
  EXPECT_TRUE(Flag("notes", "IsPrimedForSelfDestruct"));
  Post("/update", R"({"page":"notes","new_text":"v5","is_primed":false})");
  EXPECT_TRUE(Flag("notes", "IsPrimedForSelfDestruct"));

  // is_encrypted marks the page after rendering it as plain text; the next update is refused.
  a = Post("/update", R"({"page":"notes","new_text":"**b**","is_encrypted":true})");
  EXPECT_EQ(a.body, AndVersion(R"({"message":"Saved","success":true})", "notes"));
  EXPECT_TRUE(Flag("notes", "IsEncrypted"));
  EXPECT_NE(std::string(Stored("notes").at("RenderedPage").as_string()).find("<strong>b</strong>"),
            std::string::npos);
  EXPECT_EQ(Update("notes", "v6").body,
            R"({"message":"Encrypted, must decrypt first","success":false})");
  EXPECT_EQ(CurrentText("notes"), "**b**");

  // The trace line prints the request record's values in member order.
  const std::vector<std::string> lines = LogLines();
  EXPECT_TRUE(Logged(lines, " TRACE Update: {notes v2 false false My Notes}"));
  EXPECT_TRUE(Logged(lines, " TRACE Update: {notes **b** true false }"));
}

TEST_F(ApiTest, UpdateSizeBound) {
  // One byte over the bound: "Too much", tested before the page name.
  const std::string over(kMaxNewTextBytes + 1, 'x');
  const Answer a = Post("/update", R"({"new_text":")" + over + "\"}");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"message":"Too much","success":false})");
  // Exactly the bound passes the size test and meets the next ones (a locked page keeps the
  // test quick: storing 100 MB means rendering and writing it).
  const std::string exact(kMaxNewTextBytes, 'x');
  Plant("big", "small", true, false, false);
  EXPECT_EQ(Post("/update", R"({"page":"big","new_text":")" + exact + "\"}").body,
            R"({"message":"Locked, must unlock first","success":false})");
}

// POST /update with `base`, step by step on one page of about 10 KB and a few small ones: each
// reply exactly, and the page's text afterwards.
TEST_F(ApiTest, UpdateWithBase) {
  std::string story;
  for (int i = 0; i < 400; ++i) story += "line " + std::to_string(i) + " of the story\n";
  const std::string first = "line 0 of the story\n";
  const std::string last = "line 399 of the story";  // the stored text ends without a line feed
  const std::string middle =
      story.substr(first.size(), story.size() - first.size() - last.size() - 1);
  Plant("locked", "old", true, false, false);

  struct Step {
    const char* why;
    std::string page;
    // "": no base; "@v" / "#v": the version recorded as v as a string / as a number; "'k": the
    // key k as a string; else the key as a number.
    std::string base;
    std::string text;
    std::string reply;             // the reply, "$" standing for the page's version after the step
    std::string stored;            // the page's text afterwards ("-": no file)
    const char* record = nullptr;  // the name to record the version under
  };
  const std::string saved = R"({"message":"Saved","success":true,"version":"$"})";
  auto merged = [](const std::string& message, const std::string& text) {
    Reply r(true, message);
    r.Set("text", text).Set("version", "$");
    return r.Body();
  };
  const std::string changed = R"({"message":"Page changed meanwhile: reload","success":false})";
  const std::string both = "FIRST\n" + middle + "LAST";
  const Step steps[] = {
      {"no base: stored as sent", "story", "", story, saved, story.substr(0, story.size() - 1),
       "v0"},
      {"the base is the current version: stored as sent", "story", "@v0", "FIRST\n" + middle + last,
       saved, "FIRST\n" + middle + last, "v1"},
      {"an older base: the first and the last line of 10 KB both survive", "story", "#v0",
       first + middle + "LAST\n\n", merged("Merged", both), both, "v2"},
      {"an unknown base is refused", "story", "'1700000000000000000", "", changed, both},
      {"an unknown key as a number", "story", "12345", "x", changed, both},
      {"no base: the last save wins", "story", "", "whole new text", saved, "whole new text"},
      {"a new page at version 0", "poem", "0", "roses\nare red\nviolets", saved,
       "roses\nare red\nviolets", "p0"},
      {"they change the middle line", "poem", "@p0", "roses\nare blue\nviolets", saved,
       "roses\nare blue\nviolets"},
      {"the same line on both sides keeps both forms", "poem", "@p0", "roses\nare pink\nviolets",
       R"({"message":"Merged with a conflict","success":true,"text":"roses\n)"
       R"(\u003c\u003c\u003c\u003c\u003c\u003c\u003c conflict: the text saved first\nare blue\n)"
       R"(======= conflict: the text saved next\nare pink\n)"
       R"(\u003e\u003e\u003e\u003e\u003e\u003e\u003e conflict ends (keep what you want, remove these lines)\n)"
       R"(violets","version":"$"})",
       "roses\n<<<<<<< conflict: the text saved first\nare blue\n"
       "======= conflict: the text saved next\nare pink\n"
       ">>>>>>> conflict ends (keep what you want, remove these lines)\nviolets"},
      {"base 0 on a page written meanwhile: merged from the empty text", "poem2", "", "theirs",
       saved, "theirs"},
      {"", "poem2", "0", "ours",
       merged("Merged with a conflict", std::string(hystra::kConflictStart) + "\ntheirs\n" +
                                            std::string(hystra::kConflictMiddle) + "\nours\n" +
                                            std::string(hystra::kConflictEnd)),
       std::string(hystra::kConflictStart) + "\ntheirs\n" + std::string(hystra::kConflictMiddle) +
           "\nours\n" + std::string(hystra::kConflictEnd)},
      {"a locked page answers as before any merge", "locked", "@p0", "new",
       R"({"message":"Locked, must unlock first","success":false})", "old"},
  };
  std::map<std::string, std::string> versions;
  for (const Step& step : steps) {
    const std::string why = *step.why ? step.why : "(continued)";
    json::object body{{"page", step.page}, {"new_text", step.text}};
    if (!step.base.empty()) {
      const std::string name = step.base.substr(1);
      if (step.base[0] == '@') {
        body["base"] = versions.at(name);
      } else if (step.base[0] == '#') {
        body["base"] = std::stoll(versions.at(name));
      } else if (step.base[0] == '\'') {
        body["base"] = name;
      } else {
        body["base"] = std::stoll(step.base);
      }
    }
    const std::optional<std::string> before = FileOf(step.page);
    const Answer a = Post("/update", Body(body));
    std::string want = step.reply;
    if (const size_t at = want.find("\"$\""); at != std::string::npos) {
      want.replace(at + 1, 1, Version(step.page));
    }
    EXPECT_EQ(a.body, want) << why;
    EXPECT_EQ(CurrentText(step.page), step.stored) << why;
    if (want.find("\"success\":false") != std::string::npos) {
      ExpectFileUnchanged(step.page, before, why);
    }
    if (step.record) versions[step.record] = Version(step.page);
  }
  EXPECT_EQ(NumEdits("locked"), 1u);
}

// An editor's base names a version of a page that is gone (erased, here by self-destruction):
// its save is refused and writes no file, so the text does not come back.
TEST_F(ApiTest, UpdateWithTheBaseOfAnErasedPage) {
  Update("secret", "the secret text");
  const std::string base = Version("secret");
  ASSERT_NE(base, "0");
  Post("/prime", R"({"page":"secret"})");
  EXPECT_EQ(Post("/relinquish", R"({"page":"secret"})").body.find("Relinquished and erased") !=
                std::string::npos,
            true);
  ASSERT_FALSE(FileOf("secret"));
  const Answer a =
      Post("/update",
           Body({{"page", "secret"}, {"new_text", "the secret text, edited"}, {"base", base}}));
  EXPECT_EQ(a.body, R"({"message":"Page changed meanwhile: reload","success":false})");
  EXPECT_FALSE(FileOf("secret"));
  EXPECT_EQ(Post("/exists", R"({"page":"secret"})").body,
            R"({"exists":false,"message":"secret not found","success":true,"version":"0"})");
}

TEST_F(ApiTest, Binding) {
  Update("shop", "buy milk");
  const struct {
    const char* why;
    std::string body, type;
    int status;
    std::string reply;
  } cases[] = {
      {"any content type", R"({"page":"shop"})", "text/plain", 200,
       AndVersion(R"({"exists":true,"message":"shop found","success":true})", "shop")},
      {"no content type", R"({"page":"shop"})", "", 200,
       AndVersion(R"({"exists":true,"message":"shop found","success":true})", "shop")},
      {"form content type", R"({"page":"shop"})", "application/x-www-form-urlencoded", 200,
       AndVersion(R"({"exists":true,"message":"shop found","success":true})", "shop")},
      {"first value, then garbage", R"({"page":"shop"}}}garbage{)", "application/json", 200,
       AndVersion(R"({"exists":true,"message":"shop found","success":true})", "shop")},
      {"key in capitals", R"({"PAGE":"shop"})", "application/json", 200,
       AndVersion(R"({"exists":true,"message":"shop found","success":true})", "shop")},
      {"null: the empty name", "null", "application/json", 200,
       R"({"exists":false,"message":" not found","success":true,"version":"0"})"},
      {"number for page", R"({"page":1})", "application/json", 400,
       R"({"exists":false,"message":"Wrong JSON","success":false})"},
      {"empty body", "", "application/json", 400,
       R"({"exists":false,"message":"Wrong JSON","success":false})"},
      {"a million brackets", std::string(1000000, '['), "application/json", 400,
       R"({"exists":false,"message":"Wrong JSON","success":false})"},
  };
  for (const auto& c : cases) {
    const Answer a = Post("/exists", c.body, c.type);
    EXPECT_EQ(a.status, c.status) << c.why;
    EXPECT_EQ(a.body, c.reply) << c.why;
  }
  // The decoder's error goes to the trace log.
  EXPECT_TRUE(Logged(LogLines(), R"( TRACE cannot bind a number to "page" (want a string))"));
  // Wrong types per member of /update.
  for (const std::string body :
       {R"({"page":"shop","new_text":5})", R"({"page":"shop","is_primed":"true"})",
        R"({"page":"shop","is_encrypted":1})", R"({"page":"shop","meta":false})",
        R"({"page":["shop"]})"}) {
    const std::optional<std::string> before = FileOf("shop");
    const Answer a = Post("/update", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.body, R"({"message":"Wrong JSON","success":false})") << body;
    ExpectFileUnchanged("shop", before, body);
  }
  // The plain-text failure of the other endpoints.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/prime"}, {"POST", "/lock"}, {"POST", "/encrypt"}, {"DELETE", "/oldlist"}}) {
    const Answer a = Call(method, path, R"({"page":7})");
    EXPECT_EQ(a.status, 400) << path;
    EXPECT_EQ(a.type, kText) << path;
    EXPECT_EQ(a.body, "Problem binding keys") << path;
  }
}

TEST_F(ApiTest, ExistsAndRelinquish) {
  Update("shopping", "buy milk");
  Plant("empty", "", false, false, false);
  Plant("gone", "old text", false, true, true);   // primed and encrypted: erased
  Plant("kept", "kept text", true, false, true);  // primed but locked: kept
  Post("/update", R"({"page":"named","new_text":"x","meta":"Display"})");

  const struct {
    const char* path;
    std::string body;
    int status;
    std::string reply;
    bool file_after;  // whether the page file of `page` exists afterwards
    std::string page;
  } cases[] = {
      {"/exists", R"({"page":"never"})", 200,
       R"({"exists":false,"message":"never not found","success":true,"version":"0"})", false,
       "never"},
      {"/exists", R"({"page":"empty"})", 200,
       R"({"exists":false,"message":"empty not found","success":true,"version":"0"})", true,
       "empty"},
      {"/exists", R"({"page":"SHOPPING"})", 200,
       AndVersion(R"({"exists":true,"message":"SHOPPING found","success":true})", "shopping"), true,
       "shopping"},
      // An editor that would fetch the text of a primed page is told first (fetching erases).
      {"/exists", R"({"page":"kept"})", 200,
       AndVersion(R"({"exists":true,"message":"kept found","primed":true,"success":true})", "kept"),
       true, "kept"},
      {"/relinquish", "", 400, R"({"message":"Wrong JSON","success":false})", true, "shopping"},
      {"/relinquish", "{}", 200, R"({"message":"Must specify `page`","success":false})", true,
       "shopping"},
      {"/relinquish", R"({"page":"shopping"})", 200,
       R"({"destroyed":false,"encrypted":false,"locked":false,"message":"Relinquished",)"
       R"("name":"shopping","success":true,"text":"buy milk"})",
       true, "shopping"},
      {"/relinquish", R"({"page":"named"})", 200,
       R"({"destroyed":false,"encrypted":false,"locked":false,"message":"Relinquished",)"
       R"("name":"Display","success":true,"text":"x"})",
       true, "named"},
      {"/relinquish", R"({"page":"gone"})", 200,
       R"({"destroyed":true,"encrypted":true,"locked":false,"message":"Relinquished and erased",)"
       R"("name":"gone","success":true,"text":"old text"})",
       false, "gone"},
      {"/relinquish", R"({"page":"kept"})", 200,
       R"({"destroyed":true,"encrypted":false,"locked":true,"message":"Relinquished",)"
       R"("name":"kept","success":true,"text":"kept text"})",
       true, "kept"},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> before = FileOf(c.page);
    const Answer a = Post(c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(a.body, c.reply) << c.path << " " << c.body;
    EXPECT_EQ(FileOf(c.page).has_value(), c.file_after) << c.path << " " << c.body;
    if (c.file_after) ExpectFileUnchanged(c.page, before, c.body);
  }
  // An erased page opens fresh again.
  EXPECT_EQ(Post("/exists", R"({"page":"gone"})").body,
            R"({"exists":false,"message":"gone not found","success":true,"version":"0"})");
}

TEST_F(ApiTest, Prime) {
  Plant("locked", "t", true, false, false);
  Plant("both", "t", true, true, false);
  Plant("sealed", "t", false, true, false);
  const struct {
    const char* why;
    std::string body;
    std::string reply;
    std::string page;
    bool changes;
  } cases[] = {
      {"locked", R"({"page":"locked"})", R"({"message":"Locked","success":false})", "locked",
       false},
      {"lock before encryption", R"({"page":"both"})", R"({"message":"Locked","success":false})",
       "both", false},
      {"encrypted", R"({"page":"sealed"})", R"({"message":"Encrypted","success":false})", "sealed",
       false},
      {"a new name gets a file with an empty text", R"({"page":"fresh"})",
       R"({"message":"Primed","success":true})", "fresh", true},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> before = FileOf(c.page);
    const Answer a = Post("/prime", c.body);
    EXPECT_EQ(a.status, 200) << c.why;
    EXPECT_EQ(a.body, c.reply) << c.why;
    if (!c.changes) ExpectFileUnchanged(c.page, before, c.why);
  }
  EXPECT_TRUE(Flag("fresh", "IsPrimedForSelfDestruct"));
  EXPECT_EQ(CurrentText("fresh"), "");
  EXPECT_EQ(NumEdits("fresh"), 0u);
  const std::size_t logged = LogLines().size();
  const Answer bad = Post("/prime", "not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.type, kText);
  EXPECT_EQ(bad.body, "Problem binding keys");
  EXPECT_EQ(LogLines().size(), logged);  // nothing logged for it
  EXPECT_TRUE(Logged(LogLines(), " TRACE Update: {fresh}"));
}

// Steps run in order on one page; each row is one request and its reply message.
struct Step {
  const char* why;
  const char* path;  // "/lock", "/encrypt", "/update", "/prime", "/listitem", "/oldlist"
  std::string passphrase;
  bool success;
  const char* message;
};

void RunSteps(const std::string& name, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    const std::string path = s.path;
    Answer a;
    const std::optional<std::string> before = ApiTest::FileOf(name);
    if (path == "/listitem") {
      a = ApiTest::Call("DELETE", "/listitem?lineNum=1&page=" + name);
    } else if (path == "/oldlist") {
      a = ApiTest::Call("DELETE", "/oldlist", Body({{"page", name}}));
    } else if (path == "/update") {
      a = ApiTest::Call("POST", path, Body({{"page", name}, {"new_text", "changed"}}));
    } else {
      a = ApiTest::Call("POST", path, Body({{"page", name}, {"passphrase", s.passphrase}}));
    }
    EXPECT_EQ(a.status, 200) << s.why;
    EXPECT_EQ(a.body, Body({{"message", s.message}, {"success", s.success}})) << s.why;
    if (!s.success) ApiTest::ExpectFileUnchanged(name, before, s.why);
    // The passphrase never reaches the page file or the reply.
    if (s.passphrase.size() > 3) {
      EXPECT_EQ(ApiTest::FileOf(name).value_or("").find(s.passphrase), std::string::npos) << s.why;
      EXPECT_EQ(a.body.find(s.passphrase), std::string::npos) << s.why;
    }
  }
}

TEST_F(ApiTest, LockStateMachine) {
  Update("diary", "- dear diary");
  const std::string long_a = std::string(72, 'p') + "-first";
  const std::string long_b = std::string(72, 'p') + "-second";
  RunSteps(
      "diary",
      {
          {"lock with any passphrase", "/lock", "secret one", true, "Locked"},
          {"wrong passphrase", "/lock", "secret two", false, "Can't unlock"},
          {"empty passphrase is not the lock's", "/lock", "", false, "Can't unlock"},
          {"locked page refuses edits", "/update", "", false, "Locked, must unlock first"},
          {"locked page refuses priming", "/prime", "", false, "Locked"},
          {"locked page refuses encryption", "/encrypt", "x", false, "Locked"},
          {"locked page refuses list toggles", "/listitem", "", false, "Locked"},
          {"locked page refuses clearing", "/oldlist", "", false, "Locked"},
          {"right passphrase unlocks", "/lock", "secret one", true, "Unlocked"},
          {"lock again with another passphrase", "/lock", "secret three", true, "Locked"},
          {"the old passphrase no longer unlocks", "/lock", "secret one", false, "Can't unlock"},
          {"the new one does", "/lock", "secret three", true, "Unlocked"},
          {"only the first 72 bytes count", "/lock", long_a, true, "Locked"},
          {"same first 72 bytes unlock", "/lock", long_b, true, "Unlocked"},
          {"the empty passphrase locks", "/lock", "", true, "Locked"},
          {"a non-empty one cannot unlock it", "/lock", "x", false, "Can't unlock"},
          {"the empty one can", "/lock", "", true, "Unlocked"},
      });
  // Unlocking keeps the hash; the text and its history are untouched.
  const json::object rec = Stored("diary");
  EXPECT_FALSE(rec.at("IsLocked").as_bool());
  EXPECT_EQ(rec.at("PassphraseToUnlock").as_string().size(), 120u);
  EXPECT_EQ(CurrentText("diary"), "- dear diary");
  EXPECT_EQ(NumEdits("diary"), 1u);

  for (const std::string& line : LogLines()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(line.find(long_a), std::string::npos) << line;
  }

  // An absent passphrase key is the empty passphrase.
  EXPECT_EQ(Post("/lock", R"({"page":"diary"})").body, R"({"message":"Locked","success":true})");
  EXPECT_EQ(Post("/lock", R"({"page":"diary","passphrase":""})").body,
            R"({"message":"Unlocked","success":true})");
}

TEST_F(ApiTest, LockEdgeStates) {
  Plant("nohash", "t", true, false, false, "");
  Plant("badhex", "t", true, false, false, "zz");
  Plant("notbcrypt", "t", true, false, false, "6162");
  Plant("both", "t", true, true, false);
  Plant("sealed", "t", false, true, false);
  const struct {
    const char* page;
    const char* reply;
  } cases[] = {
      {"nohash", R"({"message":"Can't unlock","success":false})"},
      {"badhex", R"({"message":"Can't unlock","success":false})"},
      {"notbcrypt", R"({"message":"Can't unlock","success":false})"},
      {"both", R"({"message":"Encrypted","success":false})"},  // encryption tested first here
      {"sealed", R"({"message":"Encrypted","success":false})"},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> before = FileOf(c.page);
    EXPECT_EQ(Post("/lock", Body({{"page", c.page}, {"passphrase", ""}})).body, c.reply) << c.page;
    ExpectFileUnchanged(c.page, before, c.page);
  }
  // /encrypt tests the lock first.
  const std::optional<std::string> before = FileOf("both");
  EXPECT_EQ(Post("/encrypt", R"({"page":"both"})").body, R"({"message":"Locked","success":false})");
  ExpectFileUnchanged("both", before, "encrypt a locked page");

  // Locking a page without a file creates it, locked, with an empty text.
  EXPECT_EQ(Post("/lock", R"({"page":"new"})").body, R"({"message":"Locked","success":true})");
  EXPECT_TRUE(Flag("new", "IsLocked"));
  EXPECT_EQ(CurrentText("new"), "");
}

TEST_F(ApiTest, LockAtRealCost) {
  http::Request req = http::Request::FromTarget("POST", "/lock").value();
  req.body = R"({"page":"vault","passphrase":"correct horse"})";
  const http::Response locked = handleLock({.store = api_->store}, req);
  EXPECT_EQ(locked.body, R"({"message":"Locked","success":true})");
  Result<std::string> bcrypt =
      encrypt::HexDecode(std::string(Stored("vault").at("PassphraseToUnlock").as_string()));
  ASSERT_TRUE(bcrypt.ok());
  EXPECT_EQ(bcrypt->substr(0, 7), "$2a$14$");
  EXPECT_EQ(bcrypt->size(), 60u);
  // The stored hash is checked at its own cost, whatever cost new locks use.
  EXPECT_EQ(Post("/lock", R"({"page":"vault","passphrase":"correct horse"})").body,
            R"({"message":"Unlocked","success":true})");
}

TEST_F(ApiTest, EncryptionStateMachine) {
  Update("plans", "v1");
  Update("plans", "v2");
  Post("/update", R"({"page":"plans","new_text":"the secret plan","meta":"m","is_primed":true})");
  ASSERT_EQ(NumEdits("plans"), 3u);

  RunSteps("plans", {{"encrypt", "/encrypt", "pw1234", true, "Encrypted"}});
  json::object rec = Stored("plans");
  const std::string sealed = CurrentText("plans");
  EXPECT_TRUE(rec.at("IsEncrypted").as_bool());
  EXPECT_TRUE(rec.at("IsPrimedForSelfDestruct").as_bool());  // carried over
  EXPECT_FALSE(rec.at("IsLocked").as_bool());
  EXPECT_EQ(std::string(rec.at("Meta").as_string()), "");
  EXPECT_EQ(NumEdits("plans"), 1u);  // the history starts afresh with the sealed text
  EXPECT_EQ(encrypt::DecryptString(sealed, "pw1234").value(), "the secret plan");
  // Nothing readable of the old page remains anywhere in the data folder.
  for (const auto& entry : fs::directory_iterator(*folder_)) {
    const std::string bytes = ReadFile(entry.path());
    EXPECT_EQ(bytes.find("secret plan"), std::string::npos) << entry.path();
    EXPECT_EQ(bytes.find("v1"), std::string::npos) << entry.path();
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(*folder_), fs::directory_iterator()), 1);

  RunSteps("plans", {
                        {"wrong passphrase", "/encrypt", "nope", false, "Wrong password"},
                        {"an encrypted page cannot be locked", "/lock", "x", false, "Encrypted"},
                        {"nor edited", "/update", "", false, "Encrypted, must decrypt first"},
                        {"nor primed", "/prime", "", false, "Encrypted"},
                        {"nor toggled", "/listitem", "", false, "Encrypted"},
                        {"nor cleared", "/oldlist", "", false, "Encrypted"},
                        {"decrypt", "/encrypt", "pw1234", true, "Decrypted"},
                    });
  rec = Stored("plans");
  EXPECT_FALSE(rec.at("IsEncrypted").as_bool());
  EXPECT_TRUE(rec.at("IsPrimedForSelfDestruct").as_bool());
  EXPECT_EQ(CurrentText("plans"), "the secret plan");
  EXPECT_EQ(NumEdits("plans"), 1u);  // afresh again: no cipher text in the history
  EXPECT_EQ(FileOf("plans")->find(sealed.substr(0, 32)), std::string::npos);
  EXPECT_NE(std::string(rec.at("RenderedPage").as_string()).find("the secret plan"),
            std::string::npos);
  for (const std::string& line : LogLines()) EXPECT_EQ(line.find("pw1234"), std::string::npos);
}

// bcrypt would read a passphrase only up to its first NUL ("\0secret" locked with the empty
// passphrase, "right\0x" opened a lock of "right"): every endpoint refuses such a passphrase and
// changes nothing.
TEST_F(ApiTest, PassphrasesWithNulAreRefused) {
  using namespace std::string_literals;
  Update("nul", "text");
  RunSteps("nul",
           {
               {"a NUL first", "/lock", "\0secret"s, false, kPassphraseWithNul},
               {"a NUL inside", "/lock", "right\0x"s, false, kPassphraseWithNul},
               {"lock", "/lock", "right", true, "Locked"},
               {"unlock with text after a NUL", "/lock", "right\0x"s, false, kPassphraseWithNul},
               {"unlock with a NUL at the end", "/lock", "right\0"s, false, kPassphraseWithNul},
               {"unlock", "/lock", "right", true, "Unlocked"},
               {"encrypt with a NUL", "/encrypt", "pw\0"s, false, kPassphraseWithNul},
               {"encrypt", "/encrypt", "pw", true, "Encrypted"},
               {"decrypt with a NUL", "/encrypt", "pw\0"s, false, kPassphraseWithNul},
               {"decrypt", "/encrypt", "pw", true, "Decrypted"},
           });
  EXPECT_EQ(Post("/lock", R"({"page":"fresh","passphrase":"\u0000secret"})").body,
            R"({"message":"Passphrase must not contain a NUL byte","success":false})");
  EXPECT_EQ(FileOf("fresh"), std::nullopt) << "a refused lock creates no page";
  EXPECT_EQ(Post("/encrypt", R"({"page":"fresh","passphrase":"a\u0000"})").body,
            R"({"message":"Passphrase must not contain a NUL byte","success":false})");
  EXPECT_EQ(FileOf("fresh"), std::nullopt) << "a refused encryption creates no page";

  // Sealing always read every byte (SHA-256), so a page sealed with a NUL passphrase before the
  // rule still opens with it rather than being stranded.
  Plant("oldseal", encrypt::EncryptString("kept", "a\0b"s).value(), false, true, false);
  RunSteps("oldseal",
           {
               {"another NUL passphrase", "/encrypt", "a\0c"s, false, kPassphraseWithNul},
               {"a wrong one without NUL", "/encrypt", "a", false, "Wrong password"},
               {"the NUL passphrase it was sealed with", "/encrypt", "a\0b"s, true, "Decrypted"},
           });
  EXPECT_EQ(CurrentText("oldseal"), "kept");
}

// Passphrases of 512 bytes or more were refused with "Could not lock the page". Any length is
// taken now; a lock reads the first 72 bytes (as bcrypt always did, so stored locks still open),
// and the encryption key stays the SHA-256 digest of the whole passphrase (stored sealed texts
// still open).
TEST_F(ApiTest, PassphrasesOfAnyLength) {
  std::string letters;
  for (int i = 0; i < 1 << 20; ++i) letters += static_cast<char>('a' + i % 26);
  const std::string p100 = letters.substr(0, 100);
  const std::string p600 = letters.substr(0, 600);
  Update("longlock", "t");
  RunSteps("longlock",
           {
               {"lock with 600 bytes", "/lock", p600, true, "Locked"},
               {"600 other bytes", "/lock", std::string(600, 'z'), false, "Can't unlock"},
               {"unlock with the 600 bytes", "/lock", p600, true, "Unlocked"},
               {"lock with 1 MiB", "/lock", letters, true, "Locked"},
               {"its first 72 bytes unlock", "/lock", letters.substr(0, 72), true, "Unlocked"},
           });
  // A lock stored before: libxcrypt's hash of all 100 bytes of p100.
  Plant("oldlock", "t", true, false, false,
        encrypt::HexEncode("$2a$04$abcdefghijklmnopqrstuup5OpK2YVWOf8zhcTL0LOco4/tHSabd2"));
  RunSteps("oldlock",
           {{"a stored lock of a long passphrase opens", "/lock", p100, true, "Unlocked"}});

  Update("longseal", "secret text");
  RunSteps("longseal", {{"encrypt with 600 bytes", "/encrypt", p600, true, "Encrypted"}});
  const std::string sealed = CurrentText("longseal");
  EXPECT_EQ(encrypt::DecryptString(sealed, p600).value(), "secret text");
  EXPECT_FALSE(encrypt::DecryptString(sealed, p600.substr(0, 72)).ok());
  RunSteps("longseal", {
                           {"its first 72 bytes do not open it", "/encrypt", p600.substr(0, 72),
                            false, "Wrong password"},
                           {"decrypt with the 600 bytes", "/encrypt", p600, true, "Decrypted"},
                       });
  EXPECT_EQ(CurrentText("longseal"), "secret text");
}

// Wrong passphrases were answered without limit (2,000 a second on one connection). Each page
// has a budget of guesses (10, then one per 10 seconds): a few failures leave the right
// passphrase working at once; a burst is refused after the budget, the right passphrase too
// while it is spent, without a check and without a change; other pages are not affected.
TEST_F(ApiTest, WrongPassphrasesAreSlowedPerPage) {
  const char* spent = "Too many wrong passphrases, try again in 10 seconds";
  const struct {
    const char* path;
    const char* wrong;   // the reply to a wrong passphrase
    const char* opened;  // to the right one
    const char* closed;  // to the request that protects the page again
    const char* page;
    const char* other;
    const char* other_spelling;  // of `page`
  } kinds[] = {
      {"/lock", "Can't unlock", "Unlocked", "Locked", "target", "bystander", "TARGET"},
      {"/encrypt", "Wrong password", "Decrypted", "Encrypted", "sealed", "neighbour", "Sealed"},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.path);
    for (const char* name : {k.page, k.other}) {
      Update(name, "plain");
      ASSERT_EQ(Post(k.path, Body({{"page", name}, {"passphrase", "right"}})).body,
                Body({{"message", k.closed}, {"success", true}}));
    }
    std::vector<Step> steps;
    for (int i = 0; i < 3; ++i) {
      steps.push_back({"a few failures", k.path, "guess", false, k.wrong});
    }
    steps.push_back({"then the right one works at once", k.path, "right", true, k.opened});
    steps.push_back({"protect the page again", k.path, "right", true, k.closed});
    for (int i = 0; i < 10; ++i) {
      steps.push_back({"a burst", k.path, "guess", false, k.wrong});
    }
    steps.push_back({"past the budget", k.path, "guess", false, spent});
    steps.push_back({"the right one waits too", k.path, "right", false, spent});
    RunSteps(k.page, steps);
    EXPECT_EQ(Post(k.path, Body({{"page", k.other_spelling}, {"passphrase", "right"}})).body,
              Body({{"message", spent}, {"success", false}}))
        << "another spelling is the same page";
    RunSteps(k.other, {
                          {"another page: its own budget", k.path, "guess", false, k.wrong},
                          {"and its right passphrase", k.path, "right", true, k.opened},
                      });
    EXPECT_EQ(CurrentText(k.other), "plain");
  }
}

TEST_F(ApiTest, EncryptPageWithoutFile) {
  EXPECT_EQ(Post("/encrypt", R"({"page":"Blank","passphrase":"k"})").body,
            R"({"message":"Encrypted","success":true})");
  EXPECT_TRUE(Flag("blank", "IsEncrypted"));
  EXPECT_EQ(std::string(Stored("blank").at("Name").as_string()), "Blank");
  EXPECT_EQ(encrypt::DecryptString(CurrentText("blank"), "k").value(), "");
  // The requested spelling names the new record.
  EXPECT_EQ(Post("/encrypt", R"({"page":"BLANK","passphrase":"k"})").body,
            R"({"message":"Decrypted","success":true})");
  EXPECT_EQ(std::string(Stored("blank").at("Name").as_string()), "BLANK");
  EXPECT_EQ(NumEdits("blank"), 0u);  // the empty text records no edit
}

TEST_F(ApiTest, ListItemToggle) {
  const struct {
    const char* why;
    std::string text;  // "" with no_file: the page has no file
    std::string query;
    std::string reply;
    std::string want;  // the text afterwards
    bool no_file = false;
  } cases[] = {
      {"strike eggs", "eggs\n- ~~milk~~\nbread", "lineNum=1",
       R"({"message":"Done.","success":true})", "~~eggs~~\n- ~~milk~~\nbread"},
      {"open milk, keeping its bullet", "eggs\n- ~~milk~~\nbread", "lineNum=3",
       R"({"message":"Done.","success":true})", "eggs\n- milk\nbread"},
      {"beyond the last item", "eggs\n- ~~milk~~\nbread", "lineNum=4",
       R"({"message":"Done.","success":true})", "eggs\n- ~~milk~~\nbread"},
      {"zero", "eggs", "lineNum=0", R"({"message":"Done.","success":true})", "eggs"},
      {"negative", "eggs", "lineNum=-1", R"({"message":"Done.","success":true})", "eggs"},
      {"the chosen line, not an earlier one ending alike", "buy milk\nmilk", "lineNum=2",
       R"({"message":"Done.","success":true})", "buy milk\n~~milk~~"},
      {"last line", "a1\nb2", "lineNum=2", R"({"message":"Done.","success":true})", "a1\n~~b2~~"},
      {"no lineNum", "eggs", "",
       R"({"message":"parsing \"None\": invalid syntax","success":false})", "eggs"},
      {"lineNum not a number", "eggs", "lineNum=one",
       R"({"message":"parsing \"one\": invalid syntax","success":false})", "eggs"},
      {"page without a file", "", "lineNum=1", R"({"message":"Done.","success":true})", "", true},
  };
  for (const auto& c : cases) {
    if (!c.no_file) Update("list", c.text);
    const std::optional<std::string> before = FileOf("list");
    const Answer a =
        Delete("/listitem?page=" + std::string(c.no_file ? "nofile" : "list") + "&" + c.query);
    EXPECT_EQ(a.status, 200) << c.why;
    EXPECT_EQ(a.body, c.reply) << c.why;
    if (c.no_file) {
      EXPECT_FALSE(FileOf("nofile").has_value()) << c.why;
      continue;
    }
    EXPECT_EQ(CurrentText("list"), c.want) << c.why;
    if (c.want == c.text) ExpectFileUnchanged("list", before, c.why);
  }
}

TEST_F(ApiTest, ListItemToggleTwice) {
  for (const auto& [line, struck, back] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"- eggs", "- ~~eggs~~", "- eggs"},
           {"eggs", "~~eggs~~", "eggs"},
           {"  eggs  ", "~~eggs~~", "eggs"}}) {
    Update("twice", "first line\n" + line);
    Delete("/listitem?lineNum=2&page=twice");
    EXPECT_EQ(CurrentText("twice"), "first line\n" + struck) << line;
    // The struck item is now the last (done) item: number 2 again.
    Delete("/listitem?lineNum=2&page=twice");
    EXPECT_EQ(CurrentText("twice"), "first line\n" + back) << line;
  }
}

TEST_F(ApiTest, ClearOldListItems) {
  const struct {
    const char* why;
    std::string text, want;
  } cases[] = {
      {"one struck part goes, two stay, blank line and short lines stay",
       "~~a~~\n~~b~~ and ~~c~~\n\nd", "~~b~~ and ~~c~~\n\nd"},
      {"no done items", "a\nb", "a\nb"},
  };
  for (const auto& c : cases) {
    Update("chores", c.text);
    const std::size_t edits = NumEdits("chores");
    const Answer a = Delete("/oldlist", R"({"page":"chores"})");
    EXPECT_EQ(a.body, R"({"message":"Cleared","success":true})") << c.why;
    EXPECT_EQ(CurrentText("chores"), c.want) << c.why;
    // The cleared items stay in the history.
    EXPECT_EQ(NumEdits("chores"), edits + (c.want == c.text ? 0 : 1)) << c.why;
  }
  const Answer bad = Delete("/oldlist", "");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Problem binding keys");
}

// The item lines used to toggle are those of the list view.
TEST(ListItemsMatchListView, SameLinesAsReorderList) {
  for (const std::string text : {"eggs\n- ~~milk~~\n\nbread", "- a1\n-b2\nx\n ~~c3~~ d\r\n\n  e4",
                                 "ab~~\n- buy ~~milk~~ eggs\nzz"}) {
    std::vector<std::string> mine;
    for (const render::ListItem& item : render::ListItems(text)) mine.push_back(item.line);
    EXPECT_EQ(mine, render::reorderList(text).item_lines) << text;
  }
}

TEST_F(ApiTest, FailedSaveIsNotSuccess) {
  // The base-32 file name of a 200-byte name is longer than file systems allow.
  const std::string name(200, 'n');
  const struct {
    std::string method, target, body;
  } cases[] = {
      {"POST", "/update", Body({{"page", name}, {"new_text", "text"}})},
      {"POST", "/prime", Body({{"page", name}})},
      {"POST", "/lock", Body({{"page", name}, {"passphrase", "p"}})},
      {"POST", "/encrypt", Body({{"page", name}, {"passphrase", "p"}})},
  };
  for (const auto& c : cases) {
    const Answer a = Call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, 200) << c.target;
    EXPECT_EQ(a.body, R"({"message":"Could not save the page","success":false})") << c.target;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(*folder_), fs::directory_iterator()), 0);
}

// A store that cannot be read at all (a database that is down): the endpoints that change
// pages answer that the page could not be saved, the readers that it could not be read, and
// no handler goes on to change anything.
class UnreadableStore final : public page::Store {
 public:
  Result<page::Page> Open(std::string_view, page::PageParts) override { return Error{"down"}; }
  Result<bool> Holds(std::string_view) override { return Error{"down"}; }
  Result<page::DirectoryListing> List() override { return Error{"down"}; }
  Status Modify(std::string_view, const Modifier&) override { return Error{"down"}; }
  Result<std::optional<std::string>> LoadSessionKey() override { return Error{"down"}; }
  Result<std::string> StoreSessionKey(std::string_view) override { return Error{"down"}; }
};

TEST(UnreadableStore, WritersCouldNotSaveReadersCouldNotRead) {
  UnreadableStore down;
  http::Router router;
  ASSERT_TRUE(RegisterRoutes(router, {.store = down, .bcrypt_cost = kTestCost}).ok());
  const std::string not_saved = R"({"message":"Could not save the page","success":false})";
  const struct {
    std::string method, target, body, reply;
  } cases[] = {
      {"POST", "/update", R"({"page":"p","new_text":"t"})", not_saved},
      {"POST", "/prime", R"({"page":"p"})", not_saved},
      {"POST", "/lock", R"({"page":"p","passphrase":"x"})", not_saved},
      {"POST", "/encrypt", R"({"page":"p","passphrase":"x"})", not_saved},
      {"DELETE", "/listitem?page=p&lineNum=1", "", not_saved},
      {"DELETE", "/oldlist", R"({"page":"p"})", not_saved},
      {"POST", "/exists", R"({"page":"p"})",
       R"({"exists":false,"message":"Could not read the page","success":false})"},
      {"POST", "/relinquish", R"({"page":"p"})",
       R"({"message":"Could not read the page","success":false})"},
  };
  for (const auto& c : cases) {
    const Answer a = CallHandler(router, c.method, c.target, c.body);
    EXPECT_EQ(a.status, 200) << c.target;
    EXPECT_EQ(a.body, c.reply) << c.target;
  }
}

// Every route of the API reaches its handler through a real server (the route table, the
// worker pools and the replies on the wire).
TEST_F(ApiTest, EveryRouteAnswersThroughTheServer) {
  auto server = StartServer(kTestCost, 2);
  const uint16_t port = server->port();
  const struct {
    std::string method, target, body, reply;
  } steps[] = {
      // "$": the page's version after the request.
      {"POST", "/update", R"({"page":"wire","new_text":"- a\n- ~~b~~"})",
       R"({"message":"Saved","success":true,"version":"$"})"},
      {"POST", "/exists", R"({"page":"wire"})",
       R"({"exists":true,"message":"wire found","success":true,"version":"$"})"},
      {"DELETE", "/listitem?page=wire&lineNum=1", "", R"({"message":"Done.","success":true})"},
      {"DELETE", "/oldlist", R"({"page":"wire"})", R"({"message":"Cleared","success":true})"},
      {"POST", "/prime", R"({"page":"wire"})", R"({"message":"Primed","success":true})"},
      {"POST", "/relinquish", R"({"page":"wire"})",
       R"({"destroyed":true,"encrypted":false,"locked":false,"message":"Relinquished and erased",)"
       R"("name":"wire","success":true,"text":""})"},
      {"POST", "/encrypt", R"({"page":"sealed","passphrase":"p"})",
       R"({"message":"Encrypted","success":true})"},
      {"POST", "/lock", R"({"page":"locked","passphrase":"p"})",
       R"({"message":"Locked","success":true})"},
      {"POST", "/lock", "not json", "Problem binding keys"},
  };
  for (const auto& s : steps) {
    const Answer a = CallServer(port, s.method, s.target, s.body);
    std::string want = s.reply;
    if (const size_t at = want.find("\"$\""); at != std::string::npos) {
      want.replace(at + 1, 1, Version("wire"));
    }
    EXPECT_EQ(a.status, s.body == "not json" ? 400 : 200) << s.target;
    EXPECT_EQ(a.body, want) << s.target;
  }
}

// The API's routes on a store of the test folder over a fault-injecting file system.
class Faults {
 public:
  explicit Faults(const fs::path& folder) : fs_(folder.string()), api_(folder, fs_) {}
  page::FaultFileSystem* operator->() { return &fs_; }
  Answer Post(const std::string& path, const std::string& body) const {
    return api_.Post(path, body);
  }

 private:
  page::FaultFileSystem fs_;
  Api api_;
};

// Text and flags go to the page file together: an /update that sets a flag takes the write
// steps of one that does not.
TEST_F(ApiTest, UpdateWithAFlagWritesTheFileOnce) {
  for (const char* flag : {"is_primed", "is_encrypted"}) {
    fs::remove(api_->store.FilePath("once"));
    Update("once", "first");
    int plain = 0;
    {
      Faults counter(*folder_);
      const Answer second =
          counter.Post("/update", Body({{"page", "once"}, {"new_text", "second"}}));
      ASSERT_EQ(second.body, AndVersion(R"({"message":"Saved","success":true})", "once"));
      plain = counter->steps();
    }
    Faults counter(*folder_);
    const Answer a =
        counter.Post("/update", Body({{"page", "once"}, {"new_text", "third"}, {flag, true}}));
    ASSERT_EQ(a.body, AndVersion(R"({"message":"Saved","success":true})", "once")) << flag;
    EXPECT_EQ(counter->steps(), plain) << flag;
    EXPECT_TRUE(
        Flag("once", flag == std::string("is_primed") ? "IsPrimedForSelfDestruct" : "IsEncrypted"))
        << flag;
  }
}

TEST_F(ApiTest, FailedEraseIsNotSuccess) {
  Plant("primed", "keep me", false, false, true);
  const std::optional<std::string> before = FileOf("primed");
  Faults faults(*folder_);
  faults->FailAt(1);  // the removal of the page file
  const Answer a = faults.Post("/relinquish", R"({"page":"primed"})");
  EXPECT_EQ(
      a.body,
      R"({"destroyed":true,"encrypted":false,"locked":false,"message":"Could not erase the page",)"
      R"("name":"primed","success":false,"text":"keep me"})");
  ExpectFileUnchanged("primed", before, "failed erase");
}

// Encryption replaces the page file in one atomic step: wherever it fails or the machine
// crashes, the page is afterwards either the old readable one with its history or the new
// encrypted one, never missing and never half-made.
TEST_F(ApiTest, EncryptionSurvivesFailuresAndCrashes) {
  for (const auto crash :
       {page::FaultFileSystem::Crash::kNamesLost, page::FaultFileSystem::Crash::kDataLost}) {
    for (int step = 1;; ++step) {
      Update("atomic", "first");
      Update("atomic", "second");
      const std::optional<std::string> before = FileOf("atomic");
      bool done = false;
      {
        Faults faults(*folder_);
        faults->CrashAt(step);
        const Answer a = faults.Post("/encrypt", R"({"page":"atomic","passphrase":"pw"})");
        done = a.body == R"({"message":"Encrypted","success":true})";
        if (!done) {
          EXPECT_EQ(a.body, R"({"message":"Could not save the page","success":false})");
        }
        faults->SimulateCrash(crash);
      }
      const json::object rec = Stored("atomic");
      ASSERT_FALSE(rec.empty()) << "page file lost after a crash at step " << step;
      if (rec.at("IsEncrypted").as_bool()) {
        EXPECT_EQ(encrypt::DecryptString(CurrentText("atomic"), "pw").value(), "second") << step;
        EXPECT_EQ(NumEdits("atomic"), 1u) << step;
      } else {
        EXPECT_EQ(FileOf("atomic"), before) << "a crash at step " << step;
      }
      for (const auto& entry : fs::directory_iterator(*folder_)) fs::remove_all(entry.path());
      if (done) break;
      ASSERT_LT(step, 50);
    }
  }
}

TEST_F(ApiTest, ParallelUpdatesAreAllRecorded) {
  constexpr int kWriters = 16;
  std::vector<std::thread> threads;
  std::atomic<int> saved{0};
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      if (Update("busy", "text number " + std::to_string(i))
              .body.starts_with(R"({"message":"Saved","success":true,"version":")")) {
        ++saved;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(saved.load(), kWriters);
  // The file is valid and holds every text as its own edit.
  page::Page p = *api_->store.Open("busy");
  EXPECT_EQ(p.Text.NumEdits(), kWriters);
  std::set<std::string> versions;
  p.Text.ForEachVersion([&](int64_t, const std::string& text) { versions.insert(text); });
  EXPECT_EQ(versions.size(), static_cast<std::size_t>(kWriters));
  EXPECT_EQ(versions.count(p.Text.CurrentText), 1u);
}

TEST_F(ApiTest, LockRequestsDoNotDelayCheapRequests) {
  // One bcrypt at the real cost, measured here, is the bound.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(encrypt::HashPassword("x").ok());
  const auto one_bcrypt = std::chrono::steady_clock::now() - t0;

  auto real = StartServer(encrypt::kBcryptCost, 2);
  const uint16_t port = real->port();
  std::vector<std::thread> lockers;
  for (int i = 0; i < 4; ++i) {
    lockers.emplace_back([port, i] {
      CallServer(port, "POST", "/lock",
                 Body({{"page", "queued" + std::to_string(i)}, {"passphrase", "p"}}));
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the locks queue
  Update("viewed", "hello");
  std::chrono::steady_clock::duration slowest{};
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CallServer(port, "GET", "/ping").body, "pong");
    EXPECT_EQ(CallServer(port, "POST", "/exists", R"({"page":"viewed"})").status, 200);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
  }
  for (auto& t : lockers) t.join();
  EXPECT_LT(slowest, one_bcrypt);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(Flag("queued" + std::to_string(i), "IsLocked"));
}

TEST_F(ApiTest, LockHashesWithoutHoldingThePage) {
  // While a lock request hashes its passphrase (about a second at the real cost), a save of
  // the same page on the same store goes through; the lock then applies to the page as it
  // stands.
  http::Router real_cost;
  ASSERT_TRUE(
      RegisterRoutes(real_cost, {.store = api_->store, .bcrypt_cost = encrypt::kBcryptCost}).ok());
  Update("shared", "first");
  std::atomic<bool> lock_done{false};
  std::string lock_reply;
  std::thread locker([&] {
    lock_reply =
        CallHandler(real_cost, "POST", "/lock", Body({{"page", "shared"}, {"passphrase", "p"}}))
            .body;
    lock_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the lock is hashing now
  const auto saved = Update("shared", "second");
  EXPECT_FALSE(lock_done.load()) << "the save waited for the hash";
  EXPECT_TRUE(saved.body.starts_with(R"({"message":"Saved","success":true,"version":")"))
      << saved.body;
  locker.join();
  EXPECT_EQ(lock_reply, R"({"message":"Locked","success":true})");
  EXPECT_TRUE(Flag("shared", "IsLocked"));
  EXPECT_EQ(CurrentText("shared"), "second");
}

}  // namespace
}  // namespace velto::api

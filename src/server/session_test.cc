/*
 * Checks the cookie codec directly, with stores whose clock or key the test chooses, and through a
 * running server whose page keeps a list of visited names in the session. The direct tests match
 * bad cookies to their exact errors, find the length limit, and compare remembered cookies with
 * freshly signed ones. The server tests pass the cookie of one reply into a later request, so the
 * body shows what that cookie carried. Two tests also follow the key file through a restart and
 * through errors.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "page/file_store.h"
#include "page/file_system.h"
#include "server/server.h"
#include "server/session_store.h"
#include "server/test_client.h"

namespace velto::server {
namespace {

using http::Router;

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const std::string kKey(32, 'k');

int64_t RealNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The offset shifts the real clock: a negative one signs cookies that already look old to a plain
// store, a positive one cookies from the future. Name and maximum age stay at their defaults, so a
// plain store can judge the result.
CookieSessionStore StoreAt(int64_t offsetSeconds, std::string key = kKey) {
  SessionStoreOptions o;
  o.now = [offsetSeconds] { return RealNow() + offsetSeconds; };
  return CookieSessionStore(std::move(key), o);
}

// A correctly signed cookie around any timestamp and payload text, to reach the checks that
// come after the signature.
std::string SignedCookie(const std::string& timestamp, const std::string& payload) {
  // Builds the signed text without going through Mac, so it also pins the format. The name must be
  // the default cookieName, or the signature would fail first and hide the check under test.
  std::string message = "mysession|" + timestamp + "|" + payload;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len);
  return Base64UrlEncode(timestamp + "|" + payload + "|" +
                         std::string(reinterpret_cast<char*>(mac), len));
}

std::string FlipPayloadByte(const std::string& cookie) {
  std::string raw = *Base64UrlDecode(cookie);
  // The byte after the first '|' is the opening brace; the next is a quote when there are values,
  // and 0x22 becomes 0x23. No '|' appears or moves, so Decode gets past the framing and fails at
  // the signature.
  raw[raw.find('|') + 2] ^= 0x01;
  return Base64UrlEncode(raw);
}

TEST(SessionStore, RoundTripAndEveryKindOfBadCookie) {
  const CookieSessionStore store(kKey);
  // The bars inside the text make sure Decode finds the signature by its fixed size and not by
  // searching; quotes, a two-byte UTF-8 character and an empty value exercise the JSON side.
  const http::SessionValues values = {{"recentlyEdited", "A|||B \"quoted\"|||\xC3\xA9"},
                                      {"other", ""}};
  std::string good = *store.EncodeValue(values);
  EXPECT_EQ(good.find_first_of("+/=;, \""), std::string::npos) << good;  // cookie-safe
  auto back = store.Decode(good);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, values);

  const int64_t maxAge = 2592000;
  // A refused row passes the steps of Decode before the one it is meant for. The cut signature,
  // for example, makes 38 bytes with the first bar at 3, long enough for the size check (37), but
  // the byte at 38 - 33 = 5 is '}' and not a bar. "abcde" fails on length alone, as 5 % 4 is 1.
  struct Case {
    const char* why;
    std::string cookie;
    std::string error;  // "" when the cookie must be accepted
  } cases[] = {
      {"one flipped byte in the signed part", FlipPayloadByte(good),
       "the cookie signature is not valid"},
      {"signed with another key", *StoreAt(0, std::string(32, 'x')).EncodeValue(values),
       "the cookie signature is not valid"},
      {"exactly at the maximum age", *StoreAt(-maxAge).EncodeValue(values), ""},
      {"one second past the maximum age", *StoreAt(-maxAge - 1).EncodeValue(values),
       "the cookie timestamp is expired"},
      {"from the future", *StoreAt(120).EncodeValue(values),
       "the cookie timestamp is in the future"},
      {"longer than 4096 bytes", std::string(4097, 'A'), "the cookie value is too long"},
      {"not base64", "abc$def", "the cookie value is not valid base64"},
      {"bad base64 length", "abcde", "the cookie value is not valid base64"},
      {"no separators", Base64UrlEncode("just text"), "the cookie value is not valid"},
      {"signature cut short", Base64UrlEncode("123|{}|" + std::string(31, 'm')),
       "the cookie value is not valid"},
      {"empty", "", "the cookie value is not valid"},
      {"signed, but the timestamp is no number", SignedCookie("12x", "{}"),
       "the cookie value is not valid"},
      {"signed, but the values are no JSON", SignedCookie(std::to_string(RealNow()), "[1,"),
       "the cookie values cannot be decoded"},
      {"signed, but a value is no text", SignedCookie(std::to_string(RealNow()), "{\"a\":1}"),
       "the cookie values cannot be decoded"},
  };
  for (const auto& c : cases) {
    auto got = store.Decode(c.cookie);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << c.why << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got.ok()) << c.why;
      EXPECT_EQ(got.error().message, c.error) << c.why;
    }
  }
}

TEST(SessionStore, SetCookieHeaderAndLengthLimit) {
  const CookieSessionStore store(kKey);
  auto header = store.EncodeSetCookie({{"recentlyEdited", "A"}});
  ASSERT_TRUE(header.ok());
  EXPECT_THAT(*header, MatchesRegex("mysession=[A-Za-z0-9_-]+; Path=/; Expires=[A-Z][a-z][a-z], "
                                    "[0-9][0-9] [A-Z][a-z][a-z] 20[0-9][0-9] [0-9:]+ GMT; "
                                    "Max-Age=2592000"));
  // Walk up to the limit: the last accepted value is at most 4096 bytes and within one base64
  // quantum of it; the next one is refused with its size.
  size_t lastSize = 0;
  std::string refusal;
  // With a ten-digit timestamp, n letters make 65 + n bytes before base64: 44 for timestamp, bars
  // and signature, 21 for the JSON around the text. 3072 bytes encode to exactly 4096 characters,
  // so n = 3007 is the last accepted, inside the range walked.
  for (size_t n = 2900; n < 3300 && refusal.empty(); ++n) {
    auto value = store.EncodeValue({{"recentlyEdited", std::string(n, 'n')}});
    if (value.ok()) {
      lastSize = value->size();
    } else {
      refusal = value.error().message;
      EXPECT_FALSE(store.EncodeSetCookie({{"recentlyEdited", std::string(n, 'n')}}).ok());
    }
  }
  EXPECT_LE(lastSize, 4096u);
  EXPECT_GT(lastSize, 4092u);
  // n = 3008 gives 3073 bytes: 1024 full groups and two more characters, 4098 in all.
  EXPECT_THAT(refusal, MatchesRegex("the session cookie would be 409[7-9] bytes, over the "
                                    "4096-byte limit"));
}

// A thread's last Set-Cookie is given again for the same store, values and second: each
// header must be the one signed anew, whatever came before it on the thread.
TEST(SessionStore, SetCookieGivenAgainOnlyForTheSameStoreValuesAndSecond) {
  // One settable time for both stores; with a ticking clock two calls could fall in different
  // seconds and miss the remembered cookie.
  auto clock = std::make_shared<int64_t>(RealNow());
  const auto storeOf = [&clock](std::string key) {
    SessionStoreOptions o;
    o.now = [clock] { return *clock; };
    return std::make_unique<CookieSessionStore>(std::move(key), o);
  };
  const auto a = storeOf(kKey);
  const auto b = storeOf(std::string(32, 'b'));
  // Order matters, as each row meets the cookie the row before left on this thread. Only the
  // second row gets the remembered one; the others differ in store, payload or second. The fourth
  // signs again because a thread keeps just one cookie and store b replaced it.
  struct Case {
    const char* why;
    const CookieSessionStore* store;
    std::string value;
    int64_t later;  // seconds after the start
  } cases[] = {
      {"the first", a.get(), "A", 0},
      {"the same again", a.get(), "A", 0},
      {"another store (key) in the same second", b.get(), "A", 0},
      {"back to the first store", a.get(), "A", 0},
      {"other values", a.get(), "A|||B", 0},
      {"the next second", a.get(), "A|||B", 1},
  };
  const int64_t start = *clock;
  for (const Case& c : cases) {
    *clock = start + c.later;
    const http::SessionValues values{{"recentlyEdited", c.value}};
    auto header = c.store->EncodeSetCookie(values);
    ASSERT_TRUE(header.ok()) << c.why;
    // EncodeValue signs each time and leaves the remembered cookie alone, so it serves as the
    // reference without disturbing the next row.
    auto fresh = c.store->EncodeValue(values);
    ASSERT_TRUE(fresh.ok()) << c.why;
    EXPECT_EQ(header->substr(0, header->find(';')), "mysession=" + *fresh) << c.why;
    auto decoded = c.store->Decode(*fresh);
    ASSERT_TRUE(decoded.ok()) << c.why;
    EXPECT_EQ(*decoded, values) << c.why;
  }
}

// What the page views do with the session: read the list, add a name, save.
Router VisitRouter() {
  Router r;
  // The body is the list as it came in, before this visit is added, so a reply tells what the
  // request's cookie held. A failed save adds its message to the body while the status stays 200.
  EXPECT_TRUE(r.Get("/visit/:page", [](http::Request& q) {
                 std::string before = q.session.Get("recentlyEdited").value_or("");
                 std::string page(q.Param("page"));
                 q.session.Set("recentlyEdited", before.empty() ? page : before + "|||" + page);
                 http::Response resp = http::Response::Text(200, before);
                 Status saved = q.session.Save(resp);
                 if (!saved.ok()) resp.body += "\nsave failed: " + saved.message();
                 return resp;
               }).ok());
  return r;
}

// Port "0" has the system pick a free port, which callers read from port(). ASSERT macros cannot
// be used in a function that returns a value, so failure gives null and callers assert on it.
std::unique_ptr<Server> StartWithKey(const std::string& key) {
  ServerConfig c;
  c.host = "127.0.0.1";
  c.port = "0";
  c.networkThreads = 2;
  c.workerThreads = 1;
  c.accessLogFd = -1;
  auto s = Server::Start(c, VisitRouter(), std::make_shared<CookieSessionStore>(key));
  EXPECT_TRUE(s.ok()) << s.error().message;
  return s.ok() ? std::move(s).value() : nullptr;
}

// "mysession=<value>" from a Set-Cookie header.
std::string CookiePair(const testing::Reply& r) {
  std::string h = r.Header("Set-Cookie");
  return h.substr(0, h.find(';'));
}

// Gives each test its own folder, named by process and test so that parallel runs do not meet.
// SetUp clears it first, since process ids are reused and an interrupted run may leave files.
class SessionThroughServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("velto-session-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(SessionThroughServer, RoundTripBadCookieAndFullCookie) {
  auto server = StartWithKey(kKey);
  ASSERT_TRUE(server);
  auto port = server->port();

  auto a = testing::Fetch(port, "GET", "/visit/A");
  EXPECT_EQ(a.body, "");
  ASSERT_NE(CookiePair(a), "");
  auto b = testing::Fetch(port, "GET", "/visit/B", {{"Cookie", "other=1; " + CookiePair(a)}});
  EXPECT_EQ(b.body, "A");
  auto c = testing::Fetch(port, "GET", "/visit/C", {{"Cookie", CookiePair(b)}});
  EXPECT_EQ(c.body, "A|||B");

  // Another server's cookie: reported, then served with an empty session.
  std::string foreign =
      "mysession=" + *StoreAt(0, std::string(32, 'z')).EncodeValue({{"recentlyEdited", "X"}});
  ::testing::internal::CaptureStderr();
  auto d = testing::Fetch(port, "GET", "/visit/D", {{"Cookie", foreign}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[sessions] ERROR! the cookie signature is not valid\n");
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, "");

  // Grow the list until the cookie would pass 4096 bytes: then no new cookie is sent, and the
  // last one still works.
  std::string cookie = CookiePair(c);
  std::string lastGood = cookie;
  bool refused = false;
  // Each name adds 103 bytes with its separator to the 74 that the cookie holds before base64.
  // After 29 visits that is 3061, under the 3072 that fill 4096 characters; the 30th passes it, so
  // 100 rounds are ample.
  for (int i = 0; i < 100 && !refused; ++i) {
    auto r = testing::Fetch(port, "GET", "/visit/" + std::string(100, 'a' + i % 26),
                            {{"Cookie", cookie}});
    ASSERT_EQ(r.status, 200);
    if (r.Header("Set-Cookie").empty()) {
      refused = true;
      EXPECT_THAT(r.body, HasSubstr("save failed: the session cookie would be "));
    } else {
      EXPECT_LE(CookiePair(r).size() - strlen("mysession="), 4096u);
      cookie = lastGood = CookiePair(r);
    }
  }
  EXPECT_TRUE(refused);
  auto after = testing::Fetch(port, "GET", "/visit/A", {{"Cookie", lastGood}});
  EXPECT_THAT(after.body, ::testing::StartsWith("A|||B|||C|||aaaa"));
}

TEST_F(SessionThroughServer, KeyFileKeepsSessionsAcrossRestarts) {
  page::PosixFileSystem files;
  page::FileStore pages(dir_.string(), files);
  auto key = LoadOrCreateSessionKey(pages);
  ASSERT_TRUE(key.ok()) << key.error().message;
  EXPECT_EQ(key->size(), 32u);
  const auto keyPath = dir_ / page::FileStore::kSessionKeyFile;
  struct stat st {};
  ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the key file is left behind, no temporary.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);

  std::string cookie;
  {
    auto server = StartWithKey(*key);
    ASSERT_TRUE(server);
    cookie = CookiePair(testing::Fetch(server->port(), "GET", "/visit/Kept"));
  }
  // A new FileStore on the same folder stands for the restarted process: equal keys show that the
  // file was read and no new key made.
  page::FileStore restarted(dir_.string(), files);
  auto again = LoadOrCreateSessionKey(restarted);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *key);
  auto server = StartWithKey(*again);
  ASSERT_TRUE(server);
  EXPECT_EQ(testing::Fetch(server->port(), "GET", "/visit/Next", {{"Cookie", cookie}}).body,
            "Kept");
}

TEST_F(SessionThroughServer, KeyFileErrors) {
  page::PosixFileSystem files;
  const std::string keyFile = page::FileStore::kSessionKeyFile;
  {  // A damaged key file is reported and left as it is.
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the store reads it.
    std::ofstream(dir_ / keyFile) << "short";
    page::FileStore pages(dir_.string(), files);
    auto key = LoadOrCreateSessionKey(pages);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().message, "the session key file " + (dir_ / keyFile).string() +
                                       " does not hold 32 bytes; remove it to make a new key");
    std::ifstream in(dir_ / keyFile);
    std::string left;
    in >> left;
    EXPECT_EQ(left, "short");
  }
  {  // A data folder that does not exist.
    // The error comes from the store; LoadOrCreateSessionKey passes it on unchanged.
    page::FileStore nowhere((dir_ / "missing").string(), files);
    auto key = LoadOrCreateSessionKey(nowhere);
    ASSERT_FALSE(key.ok());
    EXPECT_THAT(key.error().message, HasSubstr("cannot create the session key file"));
  }
}

}  // namespace
}  // namespace velto::server

/*
 * Tests URL escaping, requests, responses and sessions by calling them directly, with no server or
 * socket. Requests are built with Request::FromTarget, and the lookup test then fills in headers
 * and route parameters by hand. FakeCodec stands in for a cookie codec, so that a test can choose
 * between a good cookie, a bad one and a refused save. The session test is one sequence: its first
 * session keeps its values from step to step, so the order of those steps matters.
 */
#include <gtest/gtest.h>

#include <string>

#include "http/escape.h"
#include "http/handler.h"

namespace velto::http {
namespace {

TEST(Escape, PercentDecode) {
  struct Case {
    std::string in;
    std::optional<std::string> want;  // nullopt: must fail with `err`
    std::string err;
  } cases[] = {
      {"/My%20Page/view", "/My Page/view", ""},              // the usual blank
      {"/a+b", "/a+b", ""},                                  // '+' is literal in a path
      {"/%2Fx%2f", "//x/", ""},                              // encoded slashes decode (either case)
      {"/%C3%A9", "/\xC3\xA9", ""},                          // UTF-8 bytes
      {"/%00", std::string("/\0", 2), ""},                   // NUL is data, not an end
      {"/%zz", std::nullopt, "invalid URL escape \"%zz\""},  // not hex
      {"/ab%4", std::nullopt, "invalid URL escape \"%4\""},  // cut short at the end
      {"/%", std::nullopt, "invalid URL escape \"%\""},
  };
  for (const auto& c : cases) {
    auto got = PercentDecode(c.in);
    // An engaged want means success and leaves err unused; otherwise err holds the full expected
    // message.
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message;
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().message, c.err) << c.in;
    }
  }
}

TEST(Escape, SegmentAndQueryRoundTrip) {
  // Every byte value, plus texts that would break a URL if left alone.
  std::string all;
  // The loop counts in an int because an 8-bit counter could never reach 256 and would not stop.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string texts[] = {all,       "a/b",       "x?y#z",           "100%",
                               "My Page", "a+b&c=d;e", "\xF0\x9F\x90\xA2"};
  for (const auto& t : texts) {
    std::string seg = EscapePathSegment(t);
    // These characters would end the segment or the path, or break the request line. '%' is not
    // listed, since the escapes themselves contain it.
    EXPECT_EQ(seg.find_first_of("/?# \r\n"), std::string::npos) << seg;
    EXPECT_EQ(*PercentDecode(seg), t) << seg;
    std::string q = QueryEscape(t);
    // '+' is not listed because it is how a blank is written here; the round trip below shows that
    // a literal '+' still comes back.
    EXPECT_EQ(q.find_first_of("&=;/?# "), std::string::npos) << q;
    EXPECT_EQ(*QueryUnescape(q), t) << q;
  }
  EXPECT_EQ(EscapePathSegment("My Page"), "My%20Page");
  EXPECT_EQ(EscapePathSegment("Hello-World_1.~!$&'()*+,;=:@"), "Hello-World_1.~!$&'()*+,;=:@");
  EXPECT_EQ(EscapePath("/My Page/edit"), "/My%20Page/edit");
  // The blank and the '&' take different routes: one becomes '+', the other an escape.
  EXPECT_EQ(QueryEscape("a b&c"), "a+b%26c");
}

TEST(Request, QueryParameters) {
  // One target gathers the awkward forms: a repeated name, an empty value, a name alone, a bad
  // escape and an empty pair between two '&'.
  auto r =
      Request::FromTarget("GET", "/p/view?version=12&version=13&e=&flag&sp=a+b%21&bad=%zz&&x=1");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->path, "/p/view");
  // The raw query is kept undecoded, with the bad escape and the empty pair still in it.
  EXPECT_EQ(r->rawQuery, "version=12&version=13&e=&flag&sp=a+b%21&bad=%zz&&x=1");
  struct Case {
    const char* name;
    std::optional<std::string> want;
  } cases[] = {
      {"version", "12"},      // first value wins
      {"e", ""},              // present but empty is not absent
      {"flag", ""},           // a name without '='
      {"sp", "a b!"},         // '+' and escapes decode in queries
      {"bad", std::nullopt},  // a bad escape drops only its pair...
      {"x", "1"},             // ...the pairs after it are kept
      {"missing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(r->GetQuery(c.name), c.want) << c.name;
  // GetQuery tells an absent name from an empty value by returning nullopt; Query gives an empty
  // string for the absent name.
  EXPECT_EQ(r->Query("missing"), "");
}

TEST(Request, FromTargetErrorsAndLookups) {
  // In both targets the failure is certain, so error() is read without asking ok() first. The '%'
  // is followed by 'g', which is no hexadecimal digit.
  EXPECT_EQ(Request::FromTarget("GET", "/a%g1").error().message, "invalid URL escape \"%g1\"");
  EXPECT_EQ(Request::FromTarget("GET", "*").error().message, "request target must start with /");
  // A '?' that is itself encoded belongs to the path.
  auto r = Request::FromTarget("GET", "/what%3F/raw");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->path, "/what?/raw");
  EXPECT_EQ(r->rawQuery, "");
  // The two names differ only in case, so the lookup below shows both that case is ignored and
  // that the first match wins.
  r->headers = {{"content-TYPE", "text/plain"}, {"Content-Type", "second"}};
  r->params = {{"page", "what?"}};
  EXPECT_EQ(r->Header("Content-Type"), "text/plain");
  EXPECT_EQ(r->Header("Accept"), "");
  EXPECT_EQ(r->Param("page"), "what?");
  EXPECT_EQ(r->Param("command"), "");
}

TEST(Response, Helpers) {
  struct Case {
    const char* name;
    Response r;
    int status;
    const char* contentType;
    const char* body;
  } cases[] = {
      {"text", Response::Text(500, "Could not find data"), 500, "text/plain; charset=utf-8",
       "Could not find data"},
      {"json", Response::Json(200, "{\"a\":1}"), 200, "application/json; charset=utf-8",
       "{\"a\":1}"},
      {"html", Response::Html(200, "<p>"), 200, "text/html; charset=utf-8", "<p>"},
      {"data", Response::Data(200, "text/css", "a{}"), 200, "text/css", "a{}"},
      {"empty", Response::Empty(500), 500, "", ""},
      // The GET note escapes the target for HTML.
      {"get302", Response::Redirect("GET", 302, "/a&b\"/edit"), 302, "text/html; charset=utf-8",
       "<a href=\"/a&amp;b&#34;/edit\">Found</a>.\n\n"},
      {"post307", Response::Redirect("POST", 307, "/update"), 307, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.status, c.status) << c.name;
    // The name is given in lower case on purpose, so the lookup also has to ignore case.
    EXPECT_EQ(c.r.Header("content-type"), c.contentType) << c.name;
    EXPECT_EQ(c.r.body, c.body) << c.name;
  }
  // Checked apart from the table, which has no column for Location.
  EXPECT_EQ(Response::Redirect("DELETE", 307, "/x").Header("Location"), "/x");

  // AddHeader appends even when the name is already there, while SetHeader replaces a header whose
  // name matches in any case. Two cookies and one X-A therefore make three headers.
  Response r;
  r.AddHeader("Set-Cookie", "a=1");
  r.AddHeader("set-cookie", "b=2");
  r.SetHeader("X-A", "1");
  r.SetHeader("x-a", "2");
  ASSERT_EQ(r.headers.size(), 3u);
  EXPECT_EQ(r.Header("X-A"), "2");
}

// A codec that accepts only "good" and encodes the number of values.
class FakeCodec : public SessionCodec {
 public:
  std::string_view CookieName() const override { return "mysession"; }
  // One fixed text is accepted and yields a single known value, so a test can tell loaded values
  // from an empty session.
  Result<SessionValues> Decode(std::string_view v) const override {
    if (v != "good") return Error{"bad cookie"};
    return SessionValues{{"k", "from-cookie"}};
  }
  Result<std::string> EncodeSetCookie(const SessionValues& values) const override {
    // The key "big" is the switch with which a test makes saving fail.
    if (values.count("big")) return Error{"too long"};
    // The count stands in for the contents, which lets a test see how many values reached the
    // codec.
    return "mysession=" + std::to_string(values.size());
  }
};

TEST(Session, LoadsOnFirstUseAndSavesOnlyWhenChanged) {
  // Declared before the sessions that take its address, so it is destroyed after them.
  FakeCodec codec;
  Session good(&codec, "good");
  EXPECT_EQ(good.Get("k"), "from-cookie");
  Response unchanged;
  EXPECT_TRUE(good.Save(unchanged).ok());
  EXPECT_TRUE(unchanged.headers.empty());  // nothing changed: no cookie

  // The new key joins the "k" loaded from the cookie, hence the count of 2 below; a session that
  // lost its loaded values would give 1.
  good.Set("recentlyEdited", "A|||B");
  Response saved;
  ASSERT_TRUE(good.Save(saved).ok());
  EXPECT_EQ(saved.Header("Set-Cookie"), "mysession=2");
  // A successful save clears the mark.
  EXPECT_FALSE(good.changed());

  good.Set("big", "x");
  Response refused;
  Status s = good.Save(refused);
  EXPECT_EQ(s.message(), "too long");
  EXPECT_TRUE(refused.headers.empty());  // the browser keeps its old cookie

  // Capturing starts before the session is built, so the message is caught whether it is written
  // then or at the first Get.
  testing::internal::CaptureStderr();
  Session bad(&codec, "tampered");
  EXPECT_EQ(bad.Get("k"), std::nullopt);  // starts empty
  // Reading the captured text also ends the capture, so the next block has to start its own.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[sessions] ERROR! bad cookie\n");

  testing::internal::CaptureStderr();
  Session none(&codec, std::nullopt);
  EXPECT_EQ(none.Get("k"), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // no cookie is no error

  // This session is built from values and has no codec. A change followed by Save succeeds without
  // adding a cookie, and the new value stays readable.
  Session detached(SessionValues{{"recentlyEdited", "A"}});
  detached.Set("recentlyEdited", "A|||B");
  Response d;
  EXPECT_TRUE(detached.Save(d).ok());
  EXPECT_TRUE(d.headers.empty());
  EXPECT_EQ(detached.Get("recentlyEdited"), "A|||B");
}

}  // namespace
}  // namespace velto::http

// The link-preview test: the robot patterns from isbot compiled with RE2, the rewriting of
// their look-around, a table of real user agents, and the headers of prefetch and prerender.
#include "views/link_preview.h"

#include <re2/re2.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "views/robot_patterns.h"

namespace velto::views {
namespace {

// Case and encoding are set as in RobotExpression, so that a pattern tried alone here matches as
// it does within the joined expression. Errors are not logged because the tests print them with
// the pattern they belong to.
RE2::Options Options() {
  RE2::Options o;
  o.set_case_sensitive(false);
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// The patterns are compiled one by one, since a failure of the joined expression would not tell
// which of them caused it.
TEST(RobotPatterns, EveryPatternOfTheListCompilesWithRe2) {
  // Guards against an empty or shortened list, with which the loop below would pass having checked
  // little or nothing.
  ASSERT_GT(internal::kRobotPatternCount, 100u) << "isbot " << internal::kIsbotVersion;
  int rewritten = 0;
  for (std::size_t i = 0; i < internal::kRobotPatternCount; ++i) {
    const auto& p = internal::kRobotPatterns[i];
    RE2 re(p.re2, Options());
    EXPECT_TRUE(re.ok()) << p.isbot << " as " << p.re2 << ": " << re.error();
    // "(?<" opens a look-behind and "(?!" a negative look-ahead. RE2 has neither, so the rewritten
    // form must be free of both.
    EXPECT_EQ(p.re2.find("(?<"), std::string_view::npos) << p.isbot;
    EXPECT_EQ(p.re2.find("(?!"), std::string_view::npos) << p.isbot;
    // The comparison adds 1 for a pattern whose RE2 form differs from the original and 0 for one
    // taken over as it is.
    rewritten += p.isbot != p.re2;
  }
  EXPECT_GE(rewritten, 1) << "the list has look-around that RE2 does not know";
}

// Each rewritten pattern alone, on texts around its look-around, against what the package's
// own JavaScript expression (with the i flag) gives for them.
TEST(RobotPatterns, RewrittenLookAroundMatchesWhatTheJavaScriptPatternMatches) {
  // `isbot` must repeat the list's pattern character for character, as it is the key to the
  // rewritten form. The texts sit close to the edge of each condition: "newsapphire" matches
  // because "news" is followed by "apphire", "cubots " because the look-behind wants a blank
  // before "cu", and "camScan scan" because its second "scan" stands free.
  const struct {
    const char* isbot;
    const char* text;
    bool matches;  // new RegExp(isbot, "i").test(text) under Node.js
  } cases[] = {
      {R"re((?:^|[^g])news(?!sapphire))re", "news", true},
      {R"re((?:^|[^g])news(?!sapphire))re", "xnews", true},
      {R"re((?:^|[^g])news(?!sapphire))re", "gnews", false},
      {R"re((?:^|[^g])news(?!sapphire))re", "newssapphire", false},
      {R"re((?:^|[^g])news(?!sapphire))re", "NewsSapphire", false},
      {R"re((?:^|[^g])news(?!sapphire))re", "newssapphir", true},
      {R"re((?:^|[^g])news(?!sapphire))re", "news sapphire", true},
      {R"re((?:^|[^g])news(?!sapphire))re", "a news", true},
      {R"re((?:^|[^g])news(?!sapphire))re", "newsapphire", true},
      {R"re((?<! channel/|google/)google(?!(?:wv|app|/google| pixel)))re", "google", true},
      {R"re((?<! channel/|google/)google(?!(?:wv|app|/google| pixel)))re", "googlewv", false},
      {R"re((?<! channel/|google/)google(?!(?:wv|app|/google| pixel)))re", "googleapp", false},
      {R"re((?<! channel/|google/)google(?!(?:wv|app|/google| pixel)))re", "googleap", true},
      {R"re((?<! channel/|google/)google(?!(?:wv|app|/google| pixel)))re", "google/google", false},
      {R"re((?<! channel/|google/)google(?!(?:wv|app|/google| pixel)))re", "google pixel", false},
      {R"re((?<! channel/|google/)google(?!(?:wv|app|/google| pixel)))re", "google pix", true},
      {R"re((?<! channel/|google/)google(?!(?:wv|app|/google| pixel)))re", "x channel/google",
       false},
      {R"re((?<! channel/|google/)google(?!(?:wv|app|/google| pixel)))re", "channel/google", true},
      {R"re((?<! channel/|google/)google(?!(?:wv|app|/google| pixel)))re", "google/googlebot",
       false},
      {R"re((?<! channel/|google/)google(?!(?:wv|app|/google| pixel)))re", "GOOGLE", true},
      {R"re((?<! channel/|google/)google(?!(?:wv|app|/google| pixel)))re", "x google/google",
       false},
      {R"re((?<! channel/|google/)google(?!(?:wv|app|/google| pixel)))re", "Google-Read-Aloud",
       true},
      {R"re((?<! channel/|google/)google(?!(?:wv|app|/google| pixel)))re", "googleWV", false},
      {R"re((?<! cu)bots?(?:\b|_))re", "bot", true},
      {R"re((?<! cu)bots?(?:\b|_))re", "a cubot", false},
      {R"re((?<! cu)bots?(?:\b|_))re", "a cu bot", true},
      {R"re((?<! cu)bots?(?:\b|_))re", "cubots ", true},
      {R"re((?<! cu)bots?(?:\b|_))re", "a cubot_", false},
      {R"re((?<! cu)bots?(?:\b|_))re", "robot", true},
      {R"re((?<! cu)bots?(?:\b|_))re", "a bots", true},
      {R"re((?<! cu)bots?(?:\b|_))re", "bott", false},
      {R"re((?<! cu)bots?(?:\b|_))re", "abot_", true},
      {R"re((?<! cu)bots?(?:\b|_))re", "x cubo bot", true},
      {R"re((?<!cam)scan)re", "scan", true},
      {R"re((?<!cam)scan)re", "camscan", false},
      {R"re((?<!cam)scan)re", "CamScanner", false},
      {R"re((?<!cam)scan)re", "xcamscan", false},
      {R"re((?<!cam)scan)re", "cascan", true},
      {R"re((?<!cam)scan)re", "amscan", true},
      {R"re((?<!cam)scan)re", "scamscan", false},
      {R"re((?<!cam)scan)re", "camScan scan", true},
      {R"re((?<!lib)http)re", "http", true},
      {R"re((?<!lib)http)re", "libhttp", false},
      {R"re((?<!lib)http)re", "LibHttp", false},
      {R"re((?<!lib)http)re", "ibhttp", true},
      {R"re((?<!lib)http)re", "lib http", true},
      {R"re((?<!lib)http)re", "libhttp http", true},
      {R"re((?<!lib)http)re", "xlibhttp", false},
      {R"re(java(?!;))re", "java", true},
      {R"re(java(?!;))re", "java;", false},
      {R"re(java(?!;))re", "Java;", false},
      {R"re(java(?!;))re", "javaX", true},
      {R"re(java(?!;))re", "java ;", true},
      {R"re(java(?!;))re", "x java; java", true},
  };
  // Goes from the original pattern to its RE2 form, so the cases do not depend on the order of the
  // list.
  std::map<std::string_view, std::string_view> rewritten;
  for (std::size_t i = 0; i < internal::kRobotPatternCount; ++i) {
    rewritten[internal::kRobotPatterns[i].isbot] = internal::kRobotPatterns[i].re2;
  }
  for (const auto& c : cases) {
    auto it = rewritten.find(c.isbot);
    if (it == rewritten.end()) {
      // Reported without ending the test, so that after a change of the list all outdated cases
      // show in one run.
      ADD_FAILURE() << "no longer in the list: " << c.isbot;
      continue;
    }
    RE2 re(it->second, Options());
    // An expression that did not compile matches nothing, and the cases expecting false would then
    // pass for the wrong reason.
    ASSERT_TRUE(re.ok()) << c.isbot;
    // PartialMatch finds the pattern anywhere in the text, as the JavaScript test() does.
    EXPECT_EQ(RE2::PartialMatch(c.text, re), c.matches) << c.isbot << " on \"" << c.text << "\"";
  }
}

// One row of the data file: `robot` is the expected answer, and `why` only explains a failure.
struct UserAgent {
  bool robot;
  std::string why;
  std::string value;
};

// tests/data/user_agents.tsv: robot or browser, why, the User-Agent value.
std::vector<UserAgent> ReadUserAgents() {
  // A file that cannot be opened yields no lines and so an empty result, which the size check in
  // the calling test catches.
  std::ifstream in(std::string(VELTO_TESTDATA_DIR) + "/user_agents.tsv");
  std::vector<UserAgent> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // For "robot\tchat\tX/1.0", a is 5 and b is 10, which gives "robot", "chat" and "X/1.0".
    // Without any tab, a + 1 wraps to 0 and the second search finds nothing either, so the check
    // below covers both cases.
    const std::size_t a = line.find('\t');
    const std::size_t b = line.find('\t', a + 1);
    if (a == std::string::npos || b == std::string::npos) {
      ADD_FAILURE() << "bad line: " << line;
      continue;
    }
    // Any first column other than "robot" counts as a browser. Further tabs stay in the value,
    // which runs to the end of the line.
    out.push_back(
        {line.substr(0, a) == "robot", line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  return out;
}

// Each value is tried twice: directly, and as the only header of a GET request, where nothing but
// the user agent can decide the answer of IsLinkPreview.
TEST(RobotPatterns, RealUserAgentsOfRobotsAndBrowsers) {
  const std::vector<UserAgent> agents = ReadUserAgents();
  ASSERT_GT(agents.size(), 40u);
  for (const UserAgent& ua : agents) {
    EXPECT_EQ(IsRobotUserAgent(ua.value), ua.robot) << ua.why << ": " << ua.value;
    http::Request get;
    get.method = "GET";
    get.headers = {{"User-Agent", ua.value}};
    EXPECT_EQ(IsLinkPreview(get), ua.robot) << ua.why;
  }
  // Case does not matter, and a header that is not UTF-8 is still read.
  EXPECT_TRUE(IsRobotUserAgent("TWITTERBOT/1.0"));
  // The bytes 0xFF and 0xFE never occur in UTF-8, while in Latin-1 each is an ordinary character.
  EXPECT_TRUE(IsRobotUserAgent("Mozilla/5.0 (compatible; Googlebot/2.1) \xff\xfe"));
}

// Every request carries the same browser user agent, so a true answer can come only from the
// method or a purpose header.
TEST(LinkPreview, HeadPrefetchAndPrerenderAreNoVisit) {
  // This value must not match the robot list, or the cases that expect a visit would fail.
  const std::string chrome =
      "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/124.0.0.0 Safari/537.36";
  // The words are searched for within the header's value, so "prefetch;anonymous-client-ip" counts
  // despite its parameter, while "navigate" contains none of them.
  const struct {
    const char* why;
    const char* method;
    std::vector<http::Field> headers;
    bool preview;
  } cases[] = {
      {"a browser opening the page", "GET", {}, false},
      {"HEAD: a robot checking the link first", "HEAD", {}, true},
      {"a prefetch (speculation rules)", "GET", {{"Sec-Purpose", "prefetch"}}, true},
      {"a prerender", "GET", {{"Sec-Purpose", "prefetch;prerender"}}, true},
      {"a prefetch through a private proxy",
       "GET",
       {{"Sec-Purpose", "prefetch;anonymous-client-ip"}},
       true},
      {"the older header of a prefetch", "GET", {{"Purpose", "prefetch"}}, true},
      {"Safari's preview of top sites", "GET", {{"X-Purpose", "preview"}}, true},
      {"Firefox's link prefetch", "GET", {{"X-Moz", "prefetch"}}, true},
      {"header names and values without case", "GET", {{"sec-purpose", "Prefetch"}}, true},
      {"another purpose is a visit", "GET", {{"Purpose", "navigate"}}, false},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.method = c.method;
    r.headers = c.headers;
    // Added to the case's own headers, so that the first case, which has none, still looks like a
    // browser.
    r.headers.emplace_back("User-Agent", chrome);
    EXPECT_EQ(IsLinkPreview(r), c.preview) << c.why;
  }
}

// The body element is compared with both its tags and nothing between them, so any text placed in
// the page would fail the test.
TEST(LinkPreview, ReplyHasANeutralTitleAndNoText) {
  const http::Response r = LinkPreviewReply();
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<title>velto</title>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<body></body>"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace velto::views

#include "api/reply.h"

#include <gtest/gtest.h>

namespace velto::api {
namespace {

TEST(Reply, KeysInByteOrderCompact) {
  Reply r(true, "Relinquished");
  r.Set("name", "shopping").Set("text", "buy milk").Set("locked", false);
  r.Set("encrypted", false).Set("destroyed", false);
  EXPECT_EQ(r.Body(),
            R"({"destroyed":false,"encrypted":false,"locked":false,"message":"Relinquished",)"
            R"("name":"shopping","success":true,"text":"buy milk"})");
  // Upper-case letters sort before lower case in byte order; a later Set replaces.
  Reply s(false, "x");
  s.Set("Z", true).Set("message", "y");
  EXPECT_EQ(s.Body(), R"({"Z":true,"message":"y","success":false})");
}

TEST(AppendJSONString, Escapes) {
  const struct {
    const char* why;
    std::string in, want;
  } cases[] = {
      {"HTML specials", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"named control escapes", "a\nb\rc\td\\", R"("a\nb\rc\td\\")"},
      {"other controls lower-case hex", std::string("\x01\x1f\x7f\b\f", 5),
       "\"\\u0001\\u001f\x7f\\u0008\\u000c\""},
      {"NUL byte", std::string("a\0b", 3), R"("a\u0000b")"},
      {"line and paragraph separators", "\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xA7",
       "\"\\u2028|\\u2029|\xE2\x80\xA7\""},
      {"invalid UTF-8", "a\xFFz", R"("a\ufffdz")"},
      {"non-ASCII kept", "caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << c.why;
  }
}

}  // namespace
}  // namespace velto::api

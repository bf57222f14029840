#include "render/sanitize.h"

#include <gtest/gtest.h>

#include <string>

namespace velto::render {
namespace {

struct Case {
  const char* why;
  const char* in;
  const char* want;
};

TEST(SanitizeHtmlTest, KeepsRendererOutput) {
  const Case cases[] = {
      {"empty text stays empty", "", ""},
      {"list line structure", "<ul>\n<li>a</li>\n<li><del>b</del></li>\n</ul>\n",
       "<ul>\n<li>a</li>\n<li><del>b</del></li>\n</ul>\n"},
      {"link gains nofollow", "<p><a href=\"/other/view\">x</a></p>\n",
       "<p><a href=\"/other/view\" rel=\"nofollow\">x</a></p>\n"},
      {"script goes with content", "<p>a<script>alert(1)</script>b</p>", "<p>ab</p>"},
      {"xhtml break kept", "<p>a<br />\nb</p>", "<p>a<br />\nb</p>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SanitizeHtml(c.in), c.want) << c.why << "\n  input: " << c.in;
  }
}

}  // namespace
}  // namespace velto::render

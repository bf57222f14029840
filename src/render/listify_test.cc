#include "render/listify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto::render {
namespace {

using Lines = std::vector<std::string>;

TEST(ReorderList, DescribedExample) {
  const ReorderedList list = reorderList("eggs\n- ~~milk~~\n\nbread");
  EXPECT_EQ(list.html_lines, (Lines{"<ul>", "<li>eggs</li>", "<li>bread</li>",
                                    "<li><del>milk</del></li>", "</ul>"}));
  EXPECT_EQ(list.item_lines, (Lines{"- eggs", "- bread", "- ~~milk~~"}));
}

TEST(ReorderList, EdgeCases) {
  struct Case {
    const char* why;
    const char* text;
    Lines html;
    Lines items;
  };
  const Case cases[] = {
      {"empty text", "", {}, {}},
      {"only lines shorter than two bytes", "x\n\ny\n", {}, {}},
      {"a two-byte line is an item, a one-byte line is not",
       "ab\nx",
       {"<ul>", "<li>ab</li>", "</ul>"},
       {"- ab"}},
      {"a line that already has a bullet gets none more",
       "- ab\nab",
       {"<ul>", "<li>ab</li>", "<li>ab</li>", "</ul>"},
       {"- ab", "- ab"}},
      {"blank lines vanish, so items hold no paragraphs",
       "one\n\n\ntwo\n",
       {"<ul>", "<li>one</li>", "<li>two</li>", "</ul>"},
       {"- one", "- two"}},
      {"a line struck in part is done",
       "- buy ~~milk~~ eggs\nbread",
       {"<ul>", "<li>bread</li>", "<li>buy <del>milk</del> eggs</li>", "</ul>"},
       {"- bread", "- buy ~~milk~~ eggs"}},
      {"a lone ~~ is done among items but renders open",
       "a ~~ b\ncc",
       {"<ul>", "<li>a ~~ b</li>", "<li>cc</li>", "</ul>"},
       {"- cc", "- a ~~ b"}},
      {"a leading space gets the prefix too",
       " indented",
       {"<ul>", "<li>indented</li>", "</ul>"},
       {"-  indented"}},
      {"a carriage return stays part of its line",
       "ab\r\ncd\r\n",
       {"<ul>", "<li>ab</li>", "<li>cd</li>", "</ul>"},
       {"- ab\r", "- cd\r"}},
  };
  for (const Case& c : cases) {
    const ReorderedList list = reorderList(c.text);
    EXPECT_EQ(list.html_lines, c.html) << c.why;
    EXPECT_EQ(list.item_lines, c.items) << c.why;
  }
}

TEST(ReorderList, DashWithoutSpaceIsNoItemOfItsOwn) {
  // "-x" joins the previous item's paragraph, so the numbers after it stop matching.
  const ReorderedList list = reorderList("ab\n-x\ncd");
  EXPECT_EQ(list.item_lines, (Lines{"- ab", "-x", "- cd"}));
  EXPECT_EQ(list.html_lines, (Lines{"<ul>", "<li>ab", "-x</li>", "<li>cd</li>", "</ul>"}));
}

TEST(RenderList, DescribedExample) {
  EXPECT_EQ(renderList("eggs\n- ~~milk~~\n\nbread"),
            (Lines{"<ul>", "<li><span id=\"1\" class=\"deletable\">eggs</span></li>",
                   "<li><span id=\"2\" class=\"deletable\">bread</span></li>",
                   "<li><del><span id=\"3\" class=\"deletable\">milk</span></del></li>", "</ul>"}));
}

TEST(RenderList, LinksAndPartlyStruckItems) {
  const Lines lines = renderList("aa\nsee [x](/x/view) now\n- buy ~~milk~~ eggs\n");
  ASSERT_EQ(lines.size(), 5u);
  // Only the text outside the link toggles the item; the link keeps working.
  EXPECT_EQ(lines[2],
            "<li><span id=\"2\" class=\"deletable\">see </span>"
            "<a href=\"/x/view\" rel=\"nofollow\">x</a>"
            "<span id=\"2\" class=\"deletable\"> now</span></li>");
  // Struck only in part: the span stays outside the strike-through.
  EXPECT_EQ(lines[3],
            "<li><span id=\"3\" class=\"deletable\">buy <del>milk</del> eggs</span></li>");
  EXPECT_EQ(lines[4], "</ul>");
}

}  // namespace
}  // namespace velto::render

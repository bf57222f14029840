#include "render/listify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto::render {
namespace {

using Lines = std::vector<std::string>;

TEST(ListItems, DisplayOrderAndSourceLines) {
  const std::vector<ListItem> items = ListItems("eggs\n- ~~milk~~\n\nx\nbread\n-ab\r");
  ASSERT_EQ(items.size(), 4u);
  const struct {
    std::string line;
    std::size_t page_line;
    bool done;
  } want[] = {
      {"- eggs", 0, false}, {"- bread", 4, false}, {"-ab\r", 5, false}, {"- ~~milk~~", 1, true}};
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].line, want[i].line) << i;
    EXPECT_EQ(items[i].page_line, want[i].page_line) << i;
    EXPECT_EQ(items[i].done, want[i].done) << i;
  }
  EXPECT_TRUE(ListItems("").empty());
  EXPECT_TRUE(ListItems("a\n\nb").empty());  // one-byte lines are not items
}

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
      // One rule for both lists: the item toggles as done, so it is shown with the done ones.
      {"a lone ~~ is done though it renders without a strike-through",
       "a ~~ b\ncc",
       {"<ul>", "<li>cc</li>", "<li>a ~~ b</li>", "</ul>"},
       {"- cc", "- a ~~ b"}},
      {"struck-through HTML is not a done mark",
       "<del>x</del> y\ncc",
       {"<ul>", "<li><del>x</del> y</li>", "<li>cc</li>", "</ul>"},
       {"- <del>x</del> y", "- cc"}},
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
  // "-x" joins the previous item's paragraph: it is shown inside that item and has no HTML of
  // its own, so the numbers after it still match the item lines.
  const ReorderedList list = reorderList("ab\n-x\ncd");
  EXPECT_EQ(list.item_lines, (Lines{"- ab", "-x", "- cd"}));
  EXPECT_EQ(list.html_lines, (Lines{"<ul>", "<li>ab\n-x</li>", "", "<li>cd</li>", "</ul>"}));
}

// Items move whole: an item that renders over several lines, or as several nodes, stays in one
// piece, in the place of the line its Markdown block begins on.
TEST(ReorderList, ItemsMoveWhole) {
  struct Case {
    const char* why;
    const char* text;
    Lines html;
  };
  const Case cases[] = {
      {"a line feed given as a reference in an open item's text",
       "a&#10;b\n~~cc~~\ndd",
       {"<ul>", "<li>a\nb</li>", "<li>dd</li>", "<li><del>cc</del></li>", "</ul>"}},
      {"a line feed given as a reference in a done item's text",
       "a&#10;~~b~~\ncc",
       {"<ul>", "<li>cc</li>", "<li>a\n<del>b</del></li>", "</ul>"}},
      // The first line is open; the two that continue it (one done) show nothing of their own.
      {"an image title over two lines with a done mark after it, a link continuing the item",
       "![a](/x.png \"foo\n-x bar\") ~~z~~\n-y http://h/onerror=alert(1)//\ncc",
       {"<ul>",
        "<li><img src=\"/x.png\" alt=\"a\" title=\"foo&#10;-x bar\" /> <del>z</del>\n-y "
        "<a href=\"http://h/onerror=alert(1)//\" rel=\"nofollow\">http://h/onerror=alert(1)//"
        "</a></li>",
        "", "<li>cc</li>", "", "</ul>"}},
      {"a list inside an item",
       "- - x\n~~y~~",
       {"<ul>", "<li>\n<ul>\n<li>x</li>\n</ul>\n</li>", "<li><del>y</del></li>", "</ul>"}},
      {"a lone carriage return starts an item of the same line",
       "~~a~~\r- b\ncc",
       {"<ul>", "<li>cc</li>", "<li><del>a</del></li>\n<li>b</li>", "</ul>"}},
      {"an item split by raw HTML stays with its line",
       "~~a~~</li><li>b\ncc",
       {"<ul>", "<li>cc</li>", "<li><del>a</del></li>\n<li>b</li>", "</ul>"}},
      {"a rule and a paragraph at the top are nodes of their lines",
       "-x\nab\n---\n~~cd~~",
       {"<ul>", "<p>-x</p>", "<li>ab</li>", "<hr />", "<li><del>cd</del></li>", "</ul>"}},
  };
  for (const Case& c : cases) EXPECT_EQ(reorderList(c.text).html_lines, c.html) << c.why;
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

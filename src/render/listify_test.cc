#include "render/listify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "render/markdown.h"
#include "render/test_data.h"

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

// ---------------------------------------------------------------------------------------------
// The list view against the sanitizer's own output, both parsed by gumbo as a browser would:
// the list is one <ul> whose children are the nodes of the rendering of the list source (its
// top-level nodes, a top-level <ul>'s children one by one), each subtree unchanged, open items'
// nodes first and done items' after them, each group in text order; and the clickable spans
// add no attribute that the sanitizer would not have kept.

// A gumbo parse of a fragment in a body element; freed with the object.
class Parsed {
 public:
  explicit Parsed(const std::string& html) {
    options_.fragment_context = GUMBO_TAG_BODY;
    output_ = gumbo_parse_with_options(&options_, html.data(), html.size());
  }
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;
  ~Parsed() { gumbo_destroy_output(&options_, output_); }

  // The parsed nodes (the children of the fragment's root).
  std::vector<const GumboNode*> Nodes() const { return Children(output_->root); }

  static std::vector<const GumboNode*> Children(const GumboNode* node) {
    std::vector<const GumboNode*> children;
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return children;
    const GumboVector& v = node->v.element.children;
    for (unsigned i = 0; i < v.length; ++i) children.push_back(static_cast<GumboNode*>(v.data[i]));
    return children;
  }

 private:
  GumboOptions options_ = kGumboDefaultOptions;
  GumboOutput* output_;
};

bool IsElement(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

std::string TagName(const GumboNode* node) {
  const GumboElement& e = node->v.element;
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece piece = e.original_tag;
  if (piece.length == 0 || piece.data[0] != '<') return "?";  // made by the parser
  gumbo_tag_from_original_text(&piece);
  std::string name(piece.data, piece.length);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

std::vector<std::pair<std::string, std::string>> Attributes(const GumboNode* node) {
  std::vector<std::pair<std::string, std::string>> attributes;
  const GumboVector& v = node->v.element.attributes;
  for (unsigned i = 0; i < v.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(v.data[i]);
    attributes.emplace_back(a->name, a->value);
  }
  return attributes;
}

// An exact, unambiguous dump of a subtree.
void Dump(const GumboNode* node, std::string& out) {
  if (!IsElement(node)) {
    out += '"';
    for (char c : std::string_view(node->v.text.text))
      out += c == '"' ? std::string("\\\"") : std::string(1, c);
    out += '"';
    return;
  }
  out += "<" + TagName(node);
  for (const auto& [name, value] : Attributes(node)) out += " " + name + "=[" + value + "]";
  out += ">";
  for (const GumboNode* child : Parsed::Children(node)) Dump(child, out);
  out += "</>";
}

// The items of a run of sibling nodes: each element's dump, and each line of text that is not
// blank (trimmed), so that text nodes which end up next to each other compare the same.
void AddItems(const std::vector<const GumboNode*>& nodes, std::vector<std::string>& items) {
  for (const GumboNode* node : nodes) {
    if (IsElement(node)) {
      items.emplace_back();
      Dump(node, items.back());
      continue;
    }
    std::string_view text = node->v.text.text;
    while (!text.empty()) {
      const size_t lf = text.find('\n');
      std::string_view line = text.substr(0, lf);
      text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
      const size_t first = line.find_first_not_of(" \t\r\f");
      if (first == std::string_view::npos) continue;
      line = line.substr(first, line.find_last_not_of(" \t\r\f") - first + 1);
      items.push_back("text:" + std::string(line));
    }
  }
}

bool IsPlainList(const GumboNode* node) {
  return IsElement(node) && TagName(node) == "ul" && node->v.element.attributes.length == 0;
}

// Every (element, attribute, value) below `nodes`, and every element name.
void Collect(const std::vector<const GumboNode*>& nodes, std::set<std::string>& attributes,
             std::set<std::string>& elements) {
  for (const GumboNode* node : nodes) {
    if (!IsElement(node)) continue;
    elements.insert(TagName(node));
    for (const auto& [name, value] : Attributes(node)) {
      attributes.insert(TagName(node) + " " + name + "=" + value);
    }
    Collect(Parsed::Children(node), attributes, elements);
  }
}

std::string TextOf(const std::vector<const GumboNode*>& nodes) {
  std::string text;
  for (const GumboNode* node : nodes) {
    text += IsElement(node) ? TextOf(Parsed::Children(node)) : std::string(node->v.text.text);
  }
  return text;
}

// Whether `items` is an interleaving of `first` and `second`: both keep their order in it.
bool IsInterleaving(const std::vector<std::string>& items, const std::vector<std::string>& first,
                    const std::vector<std::string>& second) {
  if (items.size() != first.size() + second.size()) return false;
  // reach[i], for the current j: items[0, i + j) interleaves first[0, i) and second[0, j).
  std::vector<char> reach(first.size() + 1, 0);
  for (size_t j = 0; j <= second.size(); ++j) {
    for (size_t i = 0; i <= first.size(); ++i) {
      if (i == 0 && j == 0) {
        reach[i] = 1;
        continue;
      }
      const bool from_first = i > 0 && reach[i - 1] && first[i - 1] == items[i + j - 1];
      const bool from_second = j > 0 && reach[i] && second[j - 1] == items[i + j - 1];
      reach[i] = from_first || from_second;
    }
  }
  return reach[first.size()] != 0;
}

// The lines of `text`, split at line feeds.
std::vector<std::string> SplitAtLineFeeds(std::string_view text) {
  std::vector<std::string> lines;
  for (;;) {
    const size_t lf = text.find('\n');
    lines.emplace_back(text.substr(0, lf));
    if (lf == std::string_view::npos) return lines;
    text.remove_prefix(lf + 1);
  }
}

// The list source as the list view builds it, from the lines of two or more bytes.
std::string ListSource(std::string_view text) {
  std::string source;
  for (const std::string& line : SplitAtLineFeeds(text)) {
    if (line.size() >= 2) source += (line.front() == '-' ? "" : "- ") + line + "\n";
  }
  return source;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string html;
  for (const std::string& line : lines) html += line + "\n";
  return html;
}

bool IsBlankText(const GumboNode* node) {
  return !IsElement(node) && TextOf({node}).find_first_not_of(" \t\n\r\f") == std::string::npos;
}

// The problems of the list view of `text`, none when it holds the rendering's nodes whole.
std::vector<std::string> ListViewProblems(const std::string& text) {
  std::vector<std::string> problems;
  const Parsed own(MarkdownToHtml(ListSource(text)));
  const ReorderedList list = reorderList(text);
  const Parsed shown(Joined(list.html_lines));

  // The clickable list adds its spans' id and class and nothing else.
  std::set<std::string> own_attributes, own_elements, attributes, elements;
  Collect(own.Nodes(), own_attributes, own_elements);
  const Parsed clickable(Joined(renderList(text)));
  Collect(clickable.Nodes(), attributes, elements);
  for (const std::string& a : attributes) {
    const bool span_id = a.starts_with("span id=") && a.size() > 8 &&
                         a.find_first_not_of("0123456789", 8) == std::string::npos;
    if (!span_id && a != "span class=deletable" && !own_attributes.contains(a)) {
      problems.push_back("new attribute " + a);
    }
  }
  for (const std::string& e : elements) {
    if (e != "span" && e != "ul" && !own_elements.contains(e))
      problems.push_back("new element " + e);
  }
  if (TextOf(clickable.Nodes()) != TextOf(shown.Nodes())) {
    problems.push_back("the clickable list shows other text");
  }

  // The list is one <ul> holding the rendering's nodes, an entry for each item.
  std::vector<std::string> items;
  for (const GumboNode* node : own.Nodes()) {
    AddItems(IsPlainList(node) ? Parsed::Children(node) : std::vector{node}, items);
  }
  if (list.html_lines.empty()) {
    if (!items.empty()) problems.push_back("no list, but the rendering has nodes");
    return problems;
  }
  std::vector<const GumboNode*> tops = shown.Nodes();
  std::erase_if(tops, IsBlankText);
  const std::vector<ListItem> rule = ListItems(text);
  if (tops.size() != 1 || !IsPlainList(tops[0]) || list.html_lines.size() != rule.size() + 2) {
    problems.push_back("the list view is not one <ul> with an entry for each item");
    return problems;
  }
  std::vector<std::string> nodes;
  AddItems(Parsed::Children(tops[0]), nodes);
  // Open items' nodes first, then done ones', each group in the rendering's order.
  std::string open_html = "<ul>\n";
  for (size_t n = 1; n <= rule.size() && !rule[n - 1].done; ++n) {
    open_html += list.html_lines[n] + "\n";
  }
  const Parsed open_parse(open_html + "</ul>");
  std::vector<std::string> open;
  AddItems(Parsed::Children(open_parse.Nodes().front()), open);
  const auto split = static_cast<std::ptrdiff_t>(std::min(open.size(), nodes.size()));
  if (!IsInterleaving(items, std::vector<std::string>(nodes.begin(), nodes.begin() + split),
                      std::vector<std::string>(nodes.begin() + split, nodes.end()))) {
    problems.push_back("the nodes are not the rendering's, open ones first");
  }
  return problems;
}

// Texts of every kind: the fuzz corpora of the repository and the XSS collection.
std::vector<std::string> HostileTexts() {
  std::vector<std::string> texts = test_data::FuzzCorpora();
  for (std::string& vector : test_data::XssVectors()) texts.push_back(std::move(vector));
  // Attribute values over two lines, as in the attack on the list view that cut them apart.
  for (const char* split :
       {"![a](/x.png \"foo\n-x bar\") ~~z~~\n-y http://h/onerror=alert(1)//",
        "<img src=\"/x.png\" alt=\"a&#10;b\"> ~~z~~\n-y http://h/onerror=alert(1)//",
        "<img src=/x.png alt=\"a\nb\"> ~~z~~\n-y http://h/onerror=alert(1)//"}) {
    texts.emplace_back(split);
  }
  return texts;
}

// The text with a change to each of its lines: `change(line, index)`.
template <typename Change>
std::string EachLine(std::string_view text, Change change) {
  std::string out;
  size_t index = 0;
  for (const std::string& line : SplitAtLineFeeds(text)) {
    if (index > 0) out += '\n';
    out += change(line, index++);
  }
  return out;
}

TEST(ReorderList, HoldsTheRenderingsNodesWholeForAnyText) {
  const std::vector<std::string> texts = HostileTexts();
  ASSERT_GT(texts.size(), 180u) << "corpora or XSS collection missing";
  size_t checked = 0;
  for (size_t t = 0; t < texts.size(); ++t) {
    const std::string& text = texts[t];
    const std::string variants[] = {
        text,
        EachLine(text, [](const std::string& line, size_t) { return "- " + line; }),
        EachLine(text, [](const std::string& line, size_t) { return "- ~~" + line + "~~"; }),
        // Open and done lines in turn: every item moves.
        EachLine(text, [](const std::string& line,
                          size_t i) { return i % 2 == 1 ? "~~" + line + "~~" : line; }),
    };
    for (size_t v = 0; v < std::size(variants); ++v) {
      ++checked;
      EXPECT_THAT(ListViewProblems(variants[v]), testing::IsEmpty())
          << "text " << t << " variant " << v << ":\n"
          << variants[v];
    }
  }
  EXPECT_EQ(checked, texts.size() * 4);
}

}  // namespace
}  // namespace velto::render

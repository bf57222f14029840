/*
 * Tests the two Markdown renderings, plain and GitHub, from text to sanitized HTML, together with
 * the cutting of big texts into parts, the node list of the list view and the plan made before
 * parsing. Most expectations go through Structure, which parses the HTML with gumbo and writes it
 * in one canonical form, so that rows can be written without regard to white space between blocks,
 * attribute order or entity spelling. Tests about exact bytes compare the string itself. Other
 * groups walk the parsed tree for active content or nesting depth, run renderings on several
 * threads at once, and bound the total time for inputs of 100 KB.
 */
#include "render/markdown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gumbo.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "render/guard.h"
#include "render/listify.h"
#include "render/markdown_internal.h"
#include "render/pathological_inputs.h"
#include "render/sanitize.h"
#include "render/test_data.h"

namespace velto::render {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// ---- structural comparison: HTML parsed as a browser would, white space and entity form
// ---- ignored, attributes sorted.

bool IsBlockContainer(GumboTag tag) {
  // Tags inside which white space at the edges and between children does not count for the
  // comparison. PRE is left out because its white space is shown, and inline elements are left out
  // because a space inside them is part of the sentence. A tag added here makes the comparison
  // looser for each test that uses Structure.
  switch (tag) {
    case GUMBO_TAG_HTML:
    case GUMBO_TAG_BODY:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_THEAD:
    case GUMBO_TAG_TBODY:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_P:
    case GUMBO_TAG_TD:
    case GUMBO_TAG_TH:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
      return true;
    default:
      return false;
  }
}

// Turns each run of white space into one space, written only when the next character or the end of
// the text is reached. A run at either end is kept as one space, " a \n b" giving " a b", since
// only the caller knows whether the text stands at the edge of a block.
std::string CollapseSpace(std::string_view text) {
  std::string out;
  bool pending = false;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      pending = true;
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out += c;
  }
  if (pending) out += ' ';
  return out;
}

// Declared ahead because Canonical and CanonicalChildren call each other, one for a node and the
// other for the list below it.
void Canonical(const GumboNode* node, std::string& out, bool in_pre);

// Writes the children of an element in order. The decision to drop white space is made here and
// not in Canonical, because it depends on the parent's tag and on the child's position among its
// siblings.
void CanonicalChildren(const GumboElement& element, std::string& out, bool in_pre) {
  const bool block = IsBlockContainer(element.tag);
  for (unsigned i = 0; i < element.children.length; ++i) {
    const auto* child = static_cast<const GumboNode*>(element.children.data[i]);
    // A text node of nothing but white space disappears inside a block container, also when it
    // stands between two inline elements of a paragraph. Inside an inline element it is kept as
    // one space, and inside pre it is kept byte for byte.
    if (child->type == GUMBO_NODE_WHITESPACE && !in_pre && block) continue;
    std::string piece;
    Canonical(child, piece, in_pre);
    if (!in_pre && block && child->type == GUMBO_NODE_TEXT) {
      // White space at the edges of a block is not shown.
      if (i == 0 && piece.starts_with(' ')) piece.erase(0, 1);
      // Only the first and the last child are trimmed, so a space next to an inline element stays:
      // in "see <a>x</a>" the text "see " is first but not last and keeps its end. For the same
      // reason the text after a <br> keeps its leading space, and expected rows must have the line
      // feed there too. If the erase above left the piece empty, ends_with is false and pop_back
      // is not reached.
      if (i + 1 == element.children.length && piece.ends_with(' ')) piece.pop_back();
    }
    out += piece;
  }
}

void Canonical(const GumboNode* node, std::string& out, bool in_pre) {
  switch (node->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA: {
      // The parser has already decoded entities, so "&lt;" and "<" in a text arrive here as the
      // same character. The result is written without escaping again: it is meant for comparison
      // with another canonical string, not for parsing.
      const std::string_view text = node->v.text.text;
      out += in_pre ? std::string(text) : CollapseSpace(text);
      return;
    }
    // Comments are written out and not ignored, so one that is left in the output makes a test
    // fail.
    case GUMBO_NODE_COMMENT:
      out += "<!--" + std::string(node->v.text.text) + "-->";
      return;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: {
      const GumboElement& element = node->v.element;
      const std::string name = gumbo_normalized_tagname(element.tag);
      std::vector<std::pair<std::string, std::string>> attributes;
      for (unsigned i = 0; i < element.attributes.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(element.attributes.data[i]);
        attributes.emplace_back(a->name, a->value);
      }
      // The order of attributes has no meaning in HTML, so they are sorted by name and then value.
      // Rows may therefore list them in another order than the renderer writes them.
      std::sort(attributes.begin(), attributes.end());
      out += "<" + name;
      for (const auto& [key, value] : attributes) out += " " + key + "=\"" + value + "\"";
      out += ">";
      // Once inside pre the flag stays set for all descendants, so the spaces between the spans of
      // highlighted code are compared exactly.
      CanonicalChildren(element, out, in_pre || element.tag == GUMBO_TAG_PRE);
      out += "</" + name + ">";
      return;
    }
    default:
      return;
  }
}

// The structure of an HTML fragment as a browser builds it.
std::string Structure(const std::string& html) {
  // Parsed as a fragment inside body, which gives a root element whose children are the top nodes
  // of the fragment. Only the children are written, so an empty text gives an empty structure. The
  // string must be complete before the output is destroyed, because the nodes and their texts
  // belong to it. The copied options differ from the defaults only in the context, so the defaults
  // will do for freeing.
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_BODY;
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  std::string out;
  CanonicalChildren(output->root->v.element, out, false);
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  return out;
}

// One row of a table test: `why` is printed when the row fails, and `markdown` is the input given
// to the renderer.
struct Case {
  const char* why;
  std::string markdown;
  std::string html;  // compared by structure
};

// Takes the renderer as a function pointer so that both flavours share the check. The expected
// HTML goes through Structure as well, so it is read by the same parser rules as the output. A
// failing row does not stop the rows after it.
void ExpectRenders(std::string (*render)(std::string_view), const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const std::string got = render(c.markdown);
    EXPECT_EQ(Structure(got), Structure(c.html))
        << c.why << "\n markdown: " << c.markdown << "\n got: " << got;
  }
}

TEST(MarkdownToHtml, EmptyTextGivesEmptyText) { EXPECT_EQ(MarkdownToHtml(""), ""); }

// A big text is rendered in parts; the HTML must be that of the whole text, whatever the text
// holds. Each row is rendered whole and cut before every heading it may be cut at.
TEST(MarkdownToHtml, InPartsGivesTheHtmlOfTheWhole) {
  struct PartsCase {
    const char* why;
    std::string text;
    size_t parts;  // how many parts it is cut into (1: not cut)
  } cases[] = {
      {"paragraphs and headings: cut before each heading after an empty line",
       "# One\n\ntext *a*\nmore\n\n## Two {#two}\n\n\"quoted\" -- dash...\n\n### Three\n", 3},
      {"a heading right after a paragraph line is no cut point",
       "para\n## Not cut\n\npara\n\n## Cut\n", 2},
      {"a list and a quote end at the heading", "- a\n- b\n\n  more\n\n# H\n\n> q\n\n# I\n", 3},
      {"fenced code holding an empty line and a heading line is not cut inside",
       "```\ncode\n\n# not a heading\n```\n\n# H\n\n~~~~ info\n\n# no\n~~~\n\n# still code\n~~~~\n",
       2},
      {"a fence closed by a longer one with spaces after", "```\n\n# in\n`````  \n\n# out\n", 2},
      {"an unclosed fence runs to the end: nothing after it is cut", "# A\n\n```\n\n# B\n", 1},
      {"backticks inside a line are no fence", "# A\n\nx ``` y\n\n# B\n", 1},
      {"a fence in a list item: not cut at all", "- ```\n\n# B\n\n  ```\n\n# C\n", 1},
      {"a table, definition lists, indented code and a setext heading",
       "| a | b |\n|---|---|\n| 1 | 2 |\n\n# H\n\nTerm\n: meaning\n\n#  H2\n\n    code\n\n"
       "# H3\nSetext\n===\n\n#\n\n#no\n\n####### seven\n",
       4},
      {"wiki links and emphasis", "[[Some Page]] and **bold**\n\n# H\n\n[[Other|label]] _x_\n", 2},
      {"a link reference defined after its use: never cut",
       "[x][ref]\n\n# H\n\n[ref]: http://example.org\n", 1},
      {"raw HTML may span parts: never cut", "<div>\n\n# H\n\n</div>\n", 1},
      {"carriage returns: never cut", "a\r\n\r\n# H\r\n\r\nb\r\n", 1},
      {"a heading at the very start is not a cut (the first part would be empty)", "# H\n\nx\n",
       1},
  };
  // With a wanted size of 1 byte, a cut is made at each heading where one is allowed, so the
  // number of parts is the number of allowed cut points plus one. In the first row "# One" opens
  // the text and is no cut, while "## Two" and "### Three" each follow an empty line, which gives
  // 3. The HTML is compared byte for byte, also for rows that are not cut.
  for (const PartsCase& c : cases) {
    EXPECT_EQ(RenderingParts(c.text, 1).size(), c.parts) << c.why;
    EXPECT_EQ(MarkdownToHtmlInParts(c.text, 1), MarkdownToHtml(c.text)) << c.why;
  }
  // A text big enough to be cut when rendered: the same HTML as rendered whole.
  std::string big;
  // Builds about 3 MiB of sections, each ending with an empty line so that the next "## Part" is a
  // possible cut. Every seventh section has a fence with an empty line and a heading-like line
  // inside, where a cut would split the code block.
  for (int i = 0; big.size() < (3u << 20); ++i) {
    big += "## Part " + std::to_string(i) + "\n\n";
    for (int line = 0; line < 40; ++line) big += "word *w" + std::to_string(line) + "* [[Page]]\n";
    big += i % 7 == 0 ? "\n```\n\n## in code\n```\n\n" : "\n- item\n- item\n\n";
  }
  // Makes sure the text really can be cut, or the comparison below would prove nothing. At 256 KiB
  // or more to a part, 3 MiB gives about 12 parts at most, well above the bound of 5.
  ASSERT_GT(RenderingParts(big, 256u << 10).size(), 5u);
  // The right side runs the parser and the sanitizer once over the whole text, without going
  // through MarkdownToHtml, so it is an independent yardstick for the public function.
  EXPECT_EQ(MarkdownToHtml(big), SanitizeHtml(RenderUnsanitized(big, Flavor::kPlain)));
}

// Rows for an extension come with rows that look like it but must stay as written, such as
// "~kept~", "#nope", "{#}" and ":)". When a rule is widened, these are the ones that show it has
// gone too far. Structure does not tell "<br>" from "<br />"; the spelling of empty elements has
// its own test.
TEST(MarkdownToHtml, Extensions) {
  ExpectRenders(
      MarkdownToHtml,
      {
          {"plain emphasis still works", "*a* and **b** and _c_",
           "<p><em>a</em> and <strong>b</strong> and <em>c</em></p>"},
          {"underscores inside a word are literal", "snake_case_word", "<p>snake_case_word</p>"},
          {"a star closing inside a word is literal", "a*b*c and x**y**z",
           "<p>a*b*c and x**y**z</p>"},
          {"a star closing before punctuation or the end counts", "foo*bar*, *baz*",
           "<p>foo<em>bar</em>, <em>baz</em></p>"},
          {"pipe table with alignment", "| a | b |\n|---|:-:|\n| 1 | 2 |",
           "<table><thead><tr><th>a</th><th align=\"center\">b</th></tr></thead>"
           "<tbody><tr><td>1</td><td align=\"center\">2</td></tr></tbody></table>"},
          {"fenced code with backquotes and tildes", "```go\nx := 1\n```\n\n~~~\ny\n~~~",
           "<pre><code>x := 1\n</code></pre><pre><code>y\n</code></pre>"},
          {"bare URLs become links", "see https://example.com/a and www.example.org",
           "<p>see <a href=\"https://example.com/a\" rel=\"nofollow\">https://example.com/a</a> "
           "and "
           "<a href=\"http://www.example.org\" rel=\"nofollow\">www.example.org</a></p>"},
          {"double tildes strike, single ones do not", "~~gone~~ ~kept~",
           "<p><del>gone</del> ~kept~</p>"},
          {"a heading needs a space after the marks", "#nope\n\n# yes", "<p>#nope</p><h1>yes</h1>"},
          {"explicit heading id", "## Intro {#intro}", "<h2 id=\"intro\">Intro</h2>"},
          {"heading id on a setext heading, with inline markup",
           "*Big* title {#top}\n===", "<h1 id=\"top\"><em>Big</em> title</h1>"},
          {"an empty id is no id", "## a {#}", "<h2>a {#}</h2>"},
          {"trailing backslash breaks the line", "one\\\ntwo", "<p>one<br>\ntwo</p>"},
          {"definition list", "Term\n: its definition",
           "<dl><dt>Term</dt><dd>its definition</dd></dl>"},
          {"several terms, definitions and a continuation line", "A\nB\n: one\n: two\ncontinued",
           "<dl><dt>A</dt><dt>B</dt><dd>one</dd><dd>two continued</dd></dl>"},
          {"terms separated by blank lines make one list", "Apple\n\n: fruit\n\nOrange\n: citrus",
           "<dl><dt>Apple</dt><dd>fruit</dd><dt>Orange</dt><dd>citrus</dd></dl>"},
          {"code and raw HTML in terms and definitions survive the move into the list",
           "`code` term <i>x</i>\n\n: `def` <b>y</b>",
           "<dl><dt><code>code</code> term <i>x</i></dt><dd><code>def</code> <b>y</b></dd></dl>"},
          {"a colon without a space starts no definition", "Note\n:)", "<p>Note\n:)</p>"},
          {"a definition line without a term stays a paragraph", ": alone", "<p>: alone</p>"},
      });
}

// The substitutions apply to ordinary text, link text and text between raw tags, but not to code,
// attribute values or the text of bare URLs. In alt text "(c)" becomes a sign while "1/2" stays as
// it is, because a fraction needs sup and sub elements and an attribute cannot hold markup.
TEST(MarkdownToHtml, TypographicSubstitutions) {
  ExpectRenders(
      MarkdownToHtml,
      {
          {"quotes and apostrophes", "\"q\" and 'single' it's",
           "<p>\u201cq\u201d and \u2018single\u2019 it\u2019s</p>"},
          {"two backquotes open a double quote", "``hi", "<p>\u201chi</p>"},
          {"signs in either case", "(c) (C) (r) (R) (tm) (TM) (Tm)",
           "<p>\u00a9 \u00a9 \u00ae \u00ae \u2122 \u2122 \u2122</p>"},
          {"dashes and ellipses", "a -- b --- c... d . . . e",
           "<p>a \u2013 b \u2014 c\u2026 d \u2026 e</p>"},
          {"fractions between word boundaries", "1/2 and 10/25.",
           "<p><sup>1</sup>\u2044<sub>2</sub> and <sup>10</sup>\u2044<sub>25</sub>.</p>"},
          {"no fraction inside a word, in dates or paths", "a1/2 1/2b 3/x 12/25/2024 x/1/2",
           "<p>a1/2 1/2b 3/x 12/25/2024 x/1/2</p>"},
          {"none of it in inline code", "`(c) -- 1/2 \"q\" ... ``x`",
           "<p><code>(c) -- 1/2 \"q\" ... ``x</code></p>"},
          {"none of it in code blocks", "```\n(c) -- 1/2 \"q\" . . . ``\n```\n\n    (tm) --- 3/4",
           "<pre><code>(c) -- 1/2 \"q\" . . . ``\n</code></pre><pre><code>(tm) --- "
           "3/4\n</code></pre>"},
          {"a bare URL keeps its text", "http://example.com/1/2/(c)",
           "<p><a href=\"http://example.com/1/2/(c)\" "
           "rel=\"nofollow\">http://example.com/1/2/(c)</a></p>"},
          {"tags are left alone, the text between them is not",
           "<span title=\"a--b\">(c) 1/2</span>",
           "<p><span title=\"a--b\">\u00a9 <sup>1</sup>\u2044<sub>2</sub></span></p>"},
          {"image alt text takes the signs but no markup", "![1/2 (c)](x.png)",
           "<p><img alt=\"1/2 \u00a9\" src=\"x.png\"></p>"},
          {"link text is ordinary text", "[(c) 1/2](/a)",
           "<p><a href=\"/a\" rel=\"nofollow\">\u00a9 <sup>1</sup>\u2044<sub>2</sub></a></p>"},
      });
}

// Compares the strings themselves, since the parsed structure is the same for "<br>" and "<br />".
// The order of src and alt is fixed by this test too.
TEST(MarkdownToHtml, EmptyElementsAreXhtml) {
  const std::string html = MarkdownToHtml("a\\\nb\n\n---\n\n![alt](/i.png)");
  EXPECT_THAT(html, HasSubstr("a<br />\nb"));
  EXPECT_THAT(html, HasSubstr("<hr />"));
  EXPECT_THAT(html, HasSubstr("<img src=\"/i.png\" alt=\"alt\" />"));
  EXPECT_THAT(html, Not(HasSubstr("<br>")));
}

// Two ways of removal are told apart here: script and iframe go together with what they hold,
// while a link with a refused URL loses only its element and keeps its text. An image with a
// refused URL stays, without its src.
TEST(MarkdownToHtml, SanitizesTheResult) {
  ExpectRenders(
      MarkdownToHtml,
      {
          {"script goes with its content", "a\n\n<script>alert(1)</script>\n\nb",
           "<p>a</p><p>b</p>"},
          {"inline script too", "x <script>alert(1)</script> y", "<p>x  y</p>"},
          {"event attributes are dropped", "<b onclick=\"evil()\">bold</b>", "<p><b>bold</b></p>"},
          {"a javascript link loses href and element, keeps its text",
           "[click](javascript:alert(1))", "<p>click</p>"},
          {"http and relative links keep href and gain nofollow",
           "[a](http://x.org/) [b](/other/view)",
           "<p><a href=\"http://x.org/\" rel=\"nofollow\">a</a> "
           "<a href=\"/other/view\" rel=\"nofollow\">b</a></p>"},
          {"a base-64 PNG image is kept", "![p](data:image/png;base64,iVBORw0KGgo=)",
           "<p><img alt=\"p\" src=\"data:image/png;base64,iVBORw0KGgo=\"></p>"},
          {"an HTML data URL is not", "![h](data:text/html;base64,PHNjcmlwdD4=)",
           "<p><img alt=\"h\"></p>"},
          {"an iframe in raw HTML goes", "<iframe src=\"https://x.org\">inner</iframe>\n", ""},
      });
}

// What a browser could run in the result: script-capable elements, event attributes and
// script URLs, found in the parsed tree. Returns a description of the first one, or "".
std::string FindActiveContent(const GumboNode* node) {
  // Goes depth first and looks at an element's tag, then its attributes, then its children, so the
  // first thing found is the outermost on its path. Working on the parsed tree means that text
  // which merely reads like markup, for example an escaped "<script>", is not reported.
  if (node->type != GUMBO_NODE_ELEMENT) return "";
  const GumboElement& element = node->v.element;
  switch (element.tag) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_EMBED:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_META:
    case GUMBO_TAG_LINK:
    case GUMBO_TAG_BASE:
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_MATH:
    case GUMBO_TAG_FRAME:
      return std::string("element ") + gumbo_normalized_tagname(element.tag);
    default:
      break;
  }
  for (unsigned i = 0; i < element.attributes.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(element.attributes.data[i]);
    // The name needs no lower-casing, as an HTML parser has already done that for attribute names,
    // but the value keeps its case and is folded here. The cast to unsigned char is needed because
    // tolower is undefined for negative values, which bytes above 127 have where char is signed.
    std::string name = a->name;
    std::string value = a->value;
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool url = name == "href" || name == "src" || name == "cite";
    // "script:" is searched for anywhere in a URL, which covers several schemes and also leading
    // spaces or control bytes. A data URL passes only as an image: "data:image/png;base64,..." is
    // accepted and "data:text/html;base64,..." is reported. The check is deliberately broad, so a
    // harmless URL with "script:" in its path would be reported as well.
    if (name.starts_with("on") || name == "style" || name == "formaction" ||
        (url && (value.find("script:") != std::string::npos ||
                 (value.starts_with("data:") && !value.starts_with("data:image/"))))) {
      return "attribute " + name + "=" + a->value;
    }
  }
  for (unsigned i = 0; i < element.children.length; ++i) {
    std::string found = FindActiveContent(static_cast<const GumboNode*>(element.children.data[i]));
    if (!found.empty()) return found;
  }
  return "";
}

TEST(MarkdownToHtml, KnownAttackVectorsComeOutHarmless) {
  const std::vector<std::string> vectors = test_data::XssVectors();
  // Without this a missing or nearly empty data file would let the loop below pass with little or
  // nothing checked.
  ASSERT_GT(vectors.size(), 100u) << "missing test data";
  for (const std::string& input : vectors) {
    // Also as the item of a list and inside a link text, where our passes touch the text.
    for (const std::string& markdown : {input, "- " + input, "[" + input + "](/x)"}) {
      // Each vector is rendered six times, in three surroundings and two flavours.
      for (auto render : {MarkdownToHtml, GithubMarkdownToHTML}) {
        const std::string html = render(markdown);
        GumboOptions options = kGumboDefaultOptions;
        options.fragment_context = GUMBO_TAG_BODY;
        GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
        EXPECT_EQ(FindActiveContent(output->root), "") << markdown << "\n gave: " << html;
        gumbo_destroy_output(&kGumboDefaultOptions, output);
      }
    }
  }
}

TEST(MarkdownToHtml, TightBulletListKeepsOneItemPerLine) {
  // The list view splits this output at line feeds.
  EXPECT_EQ(MarkdownToHtml("- eggs\n- ~~milk~~\n- see [x](/x/view) now\n"),
            "<ul>\n<li>eggs</li>\n<li><del>milk</del></li>\n"
            "<li>see <a href=\"/x/view\" rel=\"nofollow\">x</a> now</li>\n</ul>\n");
}

// The list view's rendering, node by node: each node with the start of the line on which its
// Markdown block begins (lines end at "\n", "\r" or "\r\n").
TEST(MarkdownToHtmlNodes, NodesNameTheLineTheirBlockBeganOn) {
  // Mixes the three line endings on purpose. The lines that begin a block start at byte 0, 7, 15,
  // 20, 24, 38 and 53; "-x" at 4 begins none, since a bullet needs a space after it. A change to
  // this text must keep the strings searched for below unique up to their first match.
  const std::string text =
      "- a\n-x\n- ~~b~~\r- c\r\n---\n- d</li><li>e\n<div>\nf</div>\n\n## T {#t}\n";
  const SanitizedHtml out = MarkdownToHtmlNodes(text);
  EXPECT_EQ(out.html, MarkdownToHtml(text));
  std::vector<std::pair<std::string, size_t>> nodes;  // the node, its line's start
  // Cuts the node's own HTML out of the whole by its begin and end, so wrong offsets show up as a
  // wrong piece. Nodes that hold only line feeds are left out, as they stand between blocks and
  // are of no interest here.
  const auto add = [&](const SanitizedNode& node) {
    const std::string piece = out.html.substr(node.begin, node.end - node.begin);
    if (piece.find_first_not_of('\n') != std::string::npos) nodes.emplace_back(piece, node.source);
  };
  // A list is opened one level, because its items begin on different lines and each has its own
  // source. Other elements are taken whole.
  for (const SanitizedNode& node : out.nodes) {
    if (node.element != "ul") {
      add(node);
      continue;
    }
    for (const SanitizedNode& child : node.children) add(child);
  }
  const std::vector<std::pair<std::string, size_t>> want = {
      {"<li>a\n-x</li>", 0},  // "-x" continues the item's paragraph
      {"<li><del>b</del></li>", text.find("- ~~b")},
      {"<li>c</li>", text.find("- c")},  // after a lone carriage return
      {"<hr />", text.find("---")},      // after "\r\n"
      {"<li>d</li>", text.find("- d")},  // raw HTML splits the item in two,
      {"<li>e</li>", text.find("- d")},  // both from its line
      {"<div>\nf</div>", text.find("<div>")},
      {"<h2 id=\"t\">T</h2>", text.find("## T")},  // written as HTML by a pass
  };
  EXPECT_EQ(nodes, want);
  EXPECT_TRUE(MarkdownToHtmlNodes("").nodes.empty());
}

TEST(MarkdownToHtmlNodes, GivesTheHtmlOfMarkdownToHtml) {
  // Real pages and hostile ones together, each also as a list item, where the first block of the
  // text is parsed inside a list.
  std::vector<std::string> texts =
      test_data::FilesBelow(std::filesystem::path(VELTO_SOURCE_DIR) / "src/render/corpus/markdown");
  for (std::string& vector : test_data::XssVectors()) texts.push_back(std::move(vector));
  for (const std::string& text : texts) {
    for (const std::string& markdown : {text, "- " + text}) {
      EXPECT_EQ(MarkdownToHtmlNodes(markdown).html, MarkdownToHtml(markdown)) << markdown;
    }
  }
}

TEST(MarkdownToHtml, OddBytesAreAccepted) {
  // An array and not a pointer, so that sizeof counts past the zero byte in the middle: 12 bytes
  // with the terminator, 11 passed on. A string built from the bare pointer would end at "b", and
  // neither the zero byte nor the emphasis after it would be tested.
  static constexpr char kInput[] = "a\xff\xfe b\0c *d*";
  const std::string html = MarkdownToHtml(std::string(kInput, sizeof(kInput) - 1));
  EXPECT_THAT(html, HasSubstr("\uFFFD"));
  EXPECT_THAT(html, HasSubstr("<em>d</em>"));
  // Deep nesting must not exhaust the stack of the passes.
  EXPECT_THAT(MarkdownToHtml(std::string(2000, '>') + " deep"), HasSubstr("deep"));
  EXPECT_THAT(MarkdownToHtml(std::string(5000, '*') + "x" + std::string(5000, '*')),
              HasSubstr("x"));
}

TEST(MarkdownToHtml, ConcurrentCallsAgree) {
  // Request threads render at once; cmark-gfm's extensions share one table of special
  // characters, so overlapping parses lost strikethrough and links before it was guarded.
  std::string text = "# T {#t}\n\nTerm\n: def (c) 1/2\n\n| a |\n|---|\n| b |\n\n";
  for (int i = 0; i < 100; ++i) text += "a ~~b~~ www.example.org c\n\n";
  // The reference results are made before the first thread starts, so no other rendering of this
  // test can disturb them.
  const std::string plain = MarkdownToHtml(text);
  const std::string github = GithubMarkdownToHTML(text);
  std::vector<std::thread> threads;
  // One counter for each thread. A thread writes only its own element, so no lock is needed, and
  // the counters are read only after all threads have been joined.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Even threads render the plain flavour and odd ones the GitHub flavour, four of each, so
        // that parses of both kinds overlap.
        const bool ok =
            t % 2 == 0 ? MarkdownToHtml(text) == plain : GithubMarkdownToHTML(text) == github;
        if (!ok) ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

TEST(MarkdownToHtml, ConcurrentCallsAgreeWhenSomeLeaveAnExtensionOut) {
  // A text at fault is parsed without the bare-URL or table extension (render/guard.h), so its
  // parse needs the shared table of special characters without theirs, while parses with
  // every extension go on beside it: each must still see the table as it would alone.
  std::string text = "| a |\n|---|\n| b |\n\n";
  for (int i = 0; i < 50; ++i) text += "a ~~b~~ www.example.org c: w\n\n";
  std::string no_autolinks = text;
  for (int i = 0; i < 4000; ++i) no_autolinks += "www.a_";
  const std::string no_tables = text + "a|b\n-|-\n" + std::string(60000, '|') + "\n\n" + text;
  // If the guard's limits change and these texts no longer lose their extension, the test would
  // still pass without testing the mix. These two checks stop it in that case.
  ASSERT_FALSE(PlanRendering(no_autolinks).autolinks);
  ASSERT_FALSE(PlanRendering(no_tables).tables);
  const std::vector<std::string> texts = {text, no_autolinks, no_tables};
  std::vector<std::string> plain, github;
  for (const std::string& t : texts) {
    plain.push_back(MarkdownToHtml(t));
    github.push_back(GithubMarkdownToHTML(t));
  }
  std::vector<std::thread> threads;
  std::vector<int> mismatches(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Threads start on different texts and move on in turn. Threads t and t + 3 follow the
        // same order of texts but differ in flavour, so at equal steps the six threads cover all
        // three texts in both flavours.
        const std::size_t which = (t + i) % texts.size();
        const bool ok = t % 2 == 0 ? MarkdownToHtml(texts[which]) == plain[which]
                                   : GithubMarkdownToHTML(texts[which]) == github[which];
        if (!ok) ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(6, 0));
}

// ---- pathological inputs -----------------------------------------------------------------

// The deepest element nesting of an HTML fragment as a browser builds it.
int NestingDepth(const std::string& html) {
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_BODY;
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  int deepest = 0;
  // Uses its own stack instead of recursion, so a deeply nested result cannot exhaust the call
  // stack of the test. The root made by the parser counts as 0 and a top element as 1:
  // "<ul><li>a</li></ul>" gives 2.
  std::vector<std::pair<const GumboNode*, int>> stack{{output->root, 0}};
  while (!stack.empty()) {
    // Copies the pair before it is popped; a reference into the vector would dangle after
    // pop_back.
    const auto [node, depth] = stack.back();
    stack.pop_back();
    // Text and comments have no element data and add no depth, so they are skipped before their
    // union member could be read as an element.
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    deepest = std::max(deepest, depth);
    const GumboVector& children = node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
      stack.emplace_back(static_cast<const GumboNode*>(children.data[i]), depth + 1);
    }
  }
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  return deepest;
}

// Every pathological input of 100 KB renders in both flavours and as a list within a minute
// in all: a guard against work that grows with the square of the text (they took from seconds
// to minutes each), not a speed test (pathological_benchmark.cc holds the speed goal). The
// rendering nests no deeper than the sanitizer's bound.
TEST(Pathological, EveryInputCompletes) {
  constexpr size_t kSize = 100 * 1024;
  const auto start = std::chrono::steady_clock::now();
  std::vector<testing::PathologicalInput> inputs = {
      {"plain", "ordinary prose, the yardstick", testing::PlainText}};
  for (const testing::PathologicalInput& input : testing::PathologicalInputs()) {
    inputs.push_back(input);
  }
  for (const testing::PathologicalInput& input : inputs) {
    const std::string text = input.make(kSize);
    // A generator may go past the wanted size by up to 16 bytes, enough to finish its last piece.
    // More than that would make the times of the inputs hard to compare.
    ASSERT_LE(text.size(), kSize + 16) << input.name;
    const std::string html = MarkdownToHtml(text);
    EXPECT_FALSE(html.empty()) << input.name << ": " << input.why;
    EXPECT_LE(NestingDepth(html), kMaxNestingDepth) << input.name << ": " << input.why;
    EXPECT_LE(NestingDepth(GithubMarkdownToHTML(text)), kMaxNestingDepth) << input.name;
    EXPECT_FALSE(renderList(text).empty()) << input.name;
    // The time is counted from the start of the test over all inputs so far, not for each input.
    // It is looked at only after an input is done, so a single slow one is not interrupted but is
    // the one named in the message.
    const auto spent = std::chrono::steady_clock::now() - start;
    ASSERT_LT(spent, std::chrono::seconds(60)) << "still rendering after " << input.name << ": "
                                               << input.why;
  }
}

// The plan around cmark-gfm's own quadratic cases leaves ordinary pages alone, large ones too,
// and steps in for the shapes that cost it the square of their size.
TEST(PlanRendering, StepsInOnlyForWorkOfTheSquareOfTheText) {
  using testing::pathological::Lines;
  using testing::pathological::Repeat;
  // The expected plan: `tables` and `autolinks` are true when that extension stays on, and
  // `escaped` is true when the text is rewritten before parsing. Ordinary text therefore reads
  // true, true, false.
  struct Plan {
    const char* why;
    std::string text;
    bool tables, autolinks, escaped;
  };
  // Sizes are written as a count times the length of the piece: 30 cells of the 6 bytes "| *a* ".
  // Whoever changes the piece must change the factor with it.
  const std::string row = Repeat("| *a* ", 30 * 6) + "|\n";
  const Plan cases[] = {
      {"ordinary prose", testing::PlainText(1 << 20), true, true, false},
      {"a page of many sections",
       Lines(1 << 20,
             [](size_t i) {
               return "## S" + std::to_string(i) + "\n\nSome *emphasis*, **strong**, a_b_c, "
                      "www.example.com/x and a [link](/p/view).\n\n| a | b |\n|---|---|\n| *x* | "
                      "y |\n\n- one *item*\n- two\n\n";
             }),
       true, true, false},
      {"a table of 30 columns and 3000 rows, emphasis in each cell",
       row + Repeat("|---", 30 * 4) + "|\n" + Repeat(row, 3000 * row.size()), true, true, false},
      {"the list view of a long page: every line an item",
       Lines(1 << 20, [](size_t i) { return "- *item* " + std::to_string(i) + " _x_\n"; }), true,
       true, false},
      {"a long paragraph heavy with emphasis",
       Repeat("word *emphasis* and **strong** text ", 100'000), true, true, false},
      {"a row of 50,000 pipes", "a|b\n-|-\n" + Repeat("|", 100'000), false, true, false},
      {"a 200-column header and rows of one cell",
       Repeat("|a", 200) + "|\n" + Repeat("|-", 200) + "|\n" + Repeat("a\n", 200'000), false,
       true, false},
      {"bare-URL starts in one run of domain bytes", Repeat("www.a_", 100'000), true, false,
       false},
      {"address starts in one run of address bytes", Repeat("a@", 100'000), true, false, false},
      {"openers, then closers that search them all",
       Repeat("*a ", 50'000) + Repeat("a*_ ", 50'000), true, true, true},
      {"the same spread over lines of one paragraph",
       Lines(200'000, [](size_t i) { return i < 10'000 ? "*a\n" : "a*_\n"; }), true, true, true},
      {"the same, the lines deep continuation lines of one paragraph",
       Lines(200'000,
             [](size_t i) {
               return i == 0 ? "a\n" : i < 10'000 ? "      - *a\n" : "      - a*_\n";
             }),
       true, true, true},
  };
  for (const Plan& c : cases) {
    const RenderPlan plan = PlanRendering(c.text);
    EXPECT_EQ(plan.tables, c.tables) << c.why;
    EXPECT_EQ(plan.autolinks, c.autolinks) << c.why;
    EXPECT_EQ(plan.escaped, c.escaped) << c.why;
  }
  // Escaping keeps the text as it reads, and list items as they are.
  const RenderPlan plan =
      PlanRendering("* item\n" + Repeat("*a ", 50'000) + Repeat("a*_ ", 50'000));
  ASSERT_TRUE(plan.escaped);
  // The first 17 bytes are "* item" with its line feed (7) and then "\*a \*a \*" (10). The star
  // that opens the list item has no backslash, while those that could open emphasis do.
  EXPECT_EQ(plan.text.substr(0, 17), "* item\n\\*a \\*a \\*");
  const std::string html =
      MarkdownToHtml("* item\n" + Repeat("*a ", 30'000) + Repeat("a*_ ", 40'000));
  // Escaping must not show in the result: the backslashes are gone and the stars read as typed.
  // The long line has no bullet of its own, so it continues the paragraph of the item and stands
  // inside the same <li>.
  EXPECT_EQ(html.substr(0, 28), "<ul>\n<li>item\n*a *a *a *a *a");
}

TEST(GithubMarkdownToHTML, HeadingAnchorIsExact) {
  // The whole string is fixed, with attribute order and the final line feed. In the name, the
  // comma and space together become one hyphen and the "!" at the end is dropped, giving
  // "hello-world".
  EXPECT_EQ(GithubMarkdownToHTML("# Hello, World!"),
            "<h1><a name=\"hello-world\" class=\"anchor\" href=\"#hello-world\" rel=\"nofollow\" "
            "aria-hidden=\"true\"><span class=\"octicon octicon-link\"></span></a>"
            "Hello, World!</h1>\n");
}

TEST(GithubMarkdownToHTML, AnchorNames) {
  struct NameCase {
    const char* why;
    const char* heading;
    const char* name;
  };
  // In the first row the underscore and the two spaces each become one hyphen, while "--" in front
  // and "--!" behind vanish. In the last row the mark for an explicit id is plain text here, so "
  // {#" and "} (" become hyphens and ")" is dropped: "a-x-c".
  const NameCase cases[] = {
      {"runs of other characters become one hyphen, ends dropped", "## --Foo_bar  baz--!",
       "foo-bar-baz"},
      {"inline code and emphasis count by their text", "## `Code` and *Em*", "code-and-em"},
      {"digits are kept", "### Version 2.0.1", "version-2-0-1"},
      {"non-ASCII letters are lower-cased", "## \u00dcber Stra\u00dfe", "\u00fcber-stra\u00dfe"},
      {"no typography and no ids in this flavour", "## A {#x} (c)", "a-x-c"},
  };
  for (const NameCase& c : cases) {
    const std::string html = GithubMarkdownToHTML(c.heading);
    // The closing quote is part of the searched text, so a name with something left over at its
    // end does not match.
    EXPECT_THAT(html, HasSubstr(std::string("name=\"") + c.name + "\"")) << c.why << ": " << html;
  }
}

// Rows shared with the plain flavour show what is the same, and the typography row shows what must
// stay off here. Inside pre the white space counts, so the line feed before </pre> has to be in
// the expected HTML.
TEST(GithubMarkdownToHTML, Blocks) {
  ExpectRenders(
      GithubMarkdownToHTML,
      {
          {"task list items", "- [x] done\n- [X] big\n- [ ] open\n- [y] not one",
           "<ul><li><input checked=\"\" disabled=\"\" type=\"checkbox\"> done</li>"
           "<li><input checked=\"\" disabled=\"\" type=\"checkbox\"> big</li>"
           "<li><input disabled=\"\" type=\"checkbox\"> open</li><li>[y] not one</li></ul>"},
          {"code with a language is highlighted in a div", "```go\nreturn \"s\" // c\n```",
           "<div class=\"highlight highlight-go\"><pre><span class=\"pl-k\">return</span> "
           "<span class=\"pl-s\">\"s\"</span> <span class=\"pl-c\">// c</span>\n</pre></div>"},
          {"a leading period of the language is dropped, unknown languages are escaped",
           "```.zig extra words\nconst x = a < b;\n```",
           "<div class=\"highlight highlight-zig\"><pre>const x = a &lt; b;\n</pre></div>"},
          {"code without a language", "```\nx < y\n```\n\n    indented",
           "<pre><code>x &lt; y\n</code></pre><pre><code>indented\n</code></pre>"},
          {"blocks need no blank line before them",
           "para\n# Head\npara\n```\ncode\n```\npara\n> quote\n\npara\n- item",
           "<p>para</p><h1><a aria-hidden=\"true\" class=\"anchor\" href=\"#head\" name=\"head\" "
           "rel=\"nofollow\"><span class=\"octicon octicon-link\"></span></a>Head</h1><p>para</p>"
           "<pre><code>code\n</code></pre><p>para</p><blockquote><p>quote</p></blockquote>"
           "<p>para</p><ul><li>item</li></ul>"},
          {"no typography, no definition lists, no intraword emphasis",
           "(c) -- 1/2 \"q\" a*b*c\n: not a definition",
           "<p>(c) -- 1/2 \"q\" a*b*c\n: not a definition</p>"},
          {"strikethrough, tables and bare links as in the plain flavour",
           "~~x~~ https://a.org\n\n| h |\n|---|\n| v |",
           "<p><del>x</del> <a href=\"https://a.org\" rel=\"nofollow\">https://a.org</a></p>"
           "<table><thead><tr><th>h</th></tr></thead><tbody><tr><td>v</td></tr></tbody></table>"},
          {"sanitized with its own policy",
           "<div class=\"x\" onclick=\"y\">d</div>\n\n<script>s</script>",
           "<div class=\"x\">d</div>"},
      });
}

// The counterpart of the XHTML test above: this flavour writes empty elements without the slash.
// The search for " />" covers the whole output, so it also catches elements not named in the other
// checks.
TEST(GithubMarkdownToHTML, EmptyElementsAreHtml) {
  const std::string html = GithubMarkdownToHTML("a\\\nb\n\n***\n\n![i](/i.png)\n\n- [x] t");
  EXPECT_THAT(html, HasSubstr("a<br>\nb"));
  EXPECT_THAT(html, HasSubstr("<hr>"));
  EXPECT_THAT(html, HasSubstr("<img src=\"/i.png\" alt=\"i\">"));
  EXPECT_THAT(html, HasSubstr("<input type=\"checkbox\" checked=\"\" disabled=\"\">"));
  EXPECT_THAT(html, Not(HasSubstr(" />")));
  EXPECT_EQ(GithubMarkdownToHTML(""), "");
}

}  // namespace
}  // namespace velto::render

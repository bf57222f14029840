/*
 * Tests SanitizeHtml, SanitizeGithubHtml and SanitizeHtmlNodes with tables of inputs and exact
 * outputs, and with properties that must hold over long input lists. Where comparing strings says
 * too little, ParseElements flattens gumbo's tree of the output into a list of elements, which
 * KeptAttribute and ExpectHarmless read. InContext and AttributeText work the other way, building
 * markup from which a parser recovers a given element and value. Several tests sanitize the output
 * a second time and expect no change, because output that parses differently the next time could
 * mean something else to a browser. The last tests cover parser state kept between calls,
 * concurrent calls and input whose cost could grow with its square.
 */
#include "render/sanitize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "render/test_data.h"

namespace velto::render {
namespace {

using Sanitizer = std::string (*)(std::string_view);
using namespace std::string_literals;

// ---------------------------------------------------------------------------------------------
// An independent view of the output: gumbo re-parses it the way a browser would, as the content
// of a body element. The sanitizer itself parses with myhtml.

struct Element {
  std::string tag;  // lower case; foreign elements too
  // Names and values in the order gumbo lists them, with character references already decoded, so
  // a value written as a&amp;b is held as a&b.
  std::vector<std::pair<std::string, std::string>> attributes;

  // Tells an attribute that is absent (nothing) from one that is present but empty (an empty
  // string), a difference the rows for open, checked and nowrap depend on. The value is returned
  // as a copy, so it outlives the element.
  std::optional<std::string> Attribute(std::string_view name) const {
    for (const auto& [k, v] : attributes) {
      if (k == name) return v;
    }
    return std::nullopt;
  }
};

// Walks the tree depth first with its own stack instead of recursion, so deeply nested output
// costs heap and not call stack. The elements come out in document order, as plain strings that no
// longer depend on the gumbo tree.
std::vector<Element> ParseElements(const std::string& html) {
  GumboOptions options = kGumboDefaultOptions;
  // Makes gumbo parse the text as the inside of a body, so it does not build a head and body of
  // its own that would then show up among the elements.
  options.fragment_context = GUMBO_TAG_BODY;
  GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
  std::vector<Element> elements;
  std::vector<const GumboNode*> stack{out->root};
  // The first node popped is the html element that gumbo makes itself as the root of a fragment.
  // It is not part of the output under test, so it is not recorded, but its children are still
  // pushed.
  bool root = true;
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    // The type has to be tested before v.element is read, because v is a union and text or comment
    // nodes hold another member there. Template nodes use the element member too.
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    const GumboElement& e = node->v.element;
    if (!root) {
      Element element;
      // gumbo has a name of its own just for tags it knows. For others, such as custom elements,
      // the name has to be cut out of the source text.
      if (e.tag != GUMBO_TAG_UNKNOWN) {
        element.tag = gumbo_normalized_tagname(e.tag);
      } else {
        GumboStringPiece piece = e.original_tag;
        // Narrows the piece in place from the whole tag to its name: x-widget with attributes and
        // brackets becomes x-widget. The piece is a copy, so the node keeps its original range.
        gumbo_tag_from_original_text(&piece);
        element.tag.assign(piece.data, piece.length);
      }
      // Names cut from the source keep the case they were written in, while the tests compare with
      // lower-case names. The cast to unsigned char is needed because tolower is undefined for
      // negative values, which bytes above 0x7F can be where char is signed.
      for (char& c : element.tag)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (unsigned i = 0; i < e.attributes.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
        element.attributes.emplace_back(a->name, a->value);
      }
      elements.push_back(std::move(element));
    }
    root = false;
    // Pushes the children last to first, so the first child is popped next and document order
    // holds; with three children the indexes pushed are 2, 1, 0. The loop counts from length down
    // to 1 and uses i - 1 because an unsigned i could never drop below zero to end it.
    for (unsigned i = e.children.length; i > 0; --i) {
      stack.push_back(static_cast<const GumboNode*>(e.children.data[i - 1]));
    }
  }
  // Frees the tree and the attribute strings it owns, so it must come after the copies above are
  // made. It takes the same options as the parse because they carry the allocator.
  gumbo_destroy_output(&options, out);
  return elements;
}

// The value of `attribute` on the first `tag` element of the sanitized output, if any.
std::optional<std::string> KeptAttribute(const std::string& out, std::string_view tag,
                                         std::string_view attribute) {
  // Stops at the first element with the tag, even if that one lacks the attribute. The result is
  // therefore nothing in two cases: the element is gone, or it is there without the attribute.
  for (const Element& e : ParseElements(out)) {
    if (e.tag == tag) return e.Attribute(attribute);
  }
  return std::nullopt;
}

// `value` written as a double-quoted attribute value that the parser hands back exactly.
std::string AttributeText(std::string_view value) {
  // Inside double quotes a quote mark would end the value and an ampersand could start a character
  // reference, so these two are replaced. Angle brackets have no meaning there and stay: a<b is
  // written as it is, while say "hi" becomes say &quot;hi&quot;.
  std::string out;
  for (char c : value) {
    if (c == '"') {
      out += "&quot;";
    } else if (c == '&') {
      out += "&amp;";
    } else {
      out += c;
    }
  }
  return out;
}

// The smallest input in which the parser keeps an element `tag` carrying `attributes`.
std::string InContext(std::string_view tag, const std::string& attributes) {
  std::string t(tag);
  // The attributes are glued straight to the tag name, so a text that is not empty has to start
  // with a space.
  std::string open = "<" + t + attributes + ">";
  // Table parts outside a table are ignored by an HTML parser in a body, so a bare cell would lose
  // its tag before the sanitizer's rules ever saw it. Each table part is therefore wrapped in the
  // parents it needs, written out so that the parser has none to add.
  if (t == "td" || t == "th")
    return "<table><tbody><tr>" + open + "x</" + t + "></tr></tbody></table>";
  if (t == "tr") return "<table><tbody>" + open + "<td>x</td></tr></tbody></table>";
  if (t == "thead" || t == "tbody" || t == "tfoot") {
    return "<table>" + open + "<tr><td>x</td></tr></" + t + "></table>";
  }
  // col is a void element, so it gets no content and no end tag; the end tag here belongs to the
  // colgroup around it.
  if (t == "col") return "<table><colgroup>" + open + "</colgroup></table>";
  if (t == "colgroup") return "<table>" + open + "<col></colgroup></table>";
  // Void elements stand alone, since content could not be placed inside them.
  if (t == "img" || t == "area" || t == "input" || t == "br" || t == "hr") return open;
  return open + "x</" + t + ">";
}

// ---------------------------------------------------------------------------------------------
// Renderer output goes through unchanged, apart from rel="nofollow" on links.

TEST(SanitizeHtmlTest, KeepsRendererOutputAndLineStructure) {
  struct Case {
    const char* why;
    std::string in;
    std::string want;
  };
  // The strings are compared byte for byte, line feeds included. In the pre case the parser drops
  // the first of the two line feeds and keeps the second as text. Writing just that one would let
  // the next parser drop it as well, so the output must again hold two.
  const Case cases[] = {
      {"the empty text stays empty", "", ""},
      {"a bullet list keeps one item per line, which the list view relies on",
       "<ul>\n<li>a</li>\n<li><del>b</del> <a href=\"/x/view\">x</a></li>\n</ul>\n",
       "<ul>\n<li>a</li>\n<li><del>b</del> <a href=\"/x/view\" "
       "rel=\"nofollow\">x</a></li>\n</ul>\n"},
      {"headings with ids, breaks and rules keep their XHTML form",
       "<h2 id=\"intro\">Intro</h2>\n<p>a<br />\nb</p>\n<hr />\n",
       "<h2 id=\"intro\">Intro</h2>\n<p>a<br />\nb</p>\n<hr />\n"},
      {"a table with aligned cells",
       "<table>\n<thead>\n<tr>\n<th align=\"right\">n</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n"
       "<td align=\"right\">1</td>\n</tr>\n</tbody>\n</table>\n",
       "<table>\n<thead>\n<tr>\n<th align=\"right\">n</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n"
       "<td align=\"right\">1</td>\n</tr>\n</tbody>\n</table>\n"},
      {"escaped code text stays escaped; the code's class is not allowed",
       "<pre><code class=\"language-c\">if (a &lt; b &amp;&amp; c) &quot;x&quot;\n</code></pre>\n",
       "<pre><code>if (a &lt; b &amp;&amp; c) &quot;x&quot;\n</code></pre>\n"},
      {"entities of typographic substitutions come back as characters",
       "<p>&ldquo;a&rdquo; &ndash; &copy; 1&frasl;2&hellip;&nbsp;</p>\n",
       "<p>\u201ca\u201d \u2013 \u00a9 1\u20442\u2026\u00a0</p>\n"},
      {"a second line feed after <pre> survives (the parser eats the first)", "<pre>\n\ncode</pre>",
       "<pre>\n\ncode</pre>"},
      {"a definition list and an image",
       "<dl>\n<dt>term</dt>\n<dd>def <img src=\"/a.png\" alt=\"A &amp; B\" /></dd>\n</dl>\n",
       "<dl>\n<dt>term</dt>\n<dd>def <img src=\"/a.png\" alt=\"A &amp; B\" /></dd>\n</dl>\n"},
  };
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the streamed
    // reason tells which row it was.
    EXPECT_EQ(SanitizeHtml(c.in), c.want) << c.why << "\n  input: " << c.in;
  }
}

TEST(SanitizeGithubHtmlTest, KeepsGithubRendererOutput) {
  // This sample writes br and input without a slash, while the plain renderer's sample above
  // writes br with one. Both are expected back as written, so the sanitizer has to remember which
  // form each void element had.
  const std::string in =
      "<h1><a name=\"hello-world\" class=\"anchor\" href=\"#hello-world\" rel=\"nofollow\" "
      "aria-hidden=\"true\"><span class=\"octicon octicon-link\"></span></a>Hello, World!</h1>\n"
      "<ul>\n<li><input type=\"checkbox\" checked=\"\" disabled=\"\"> done</li>\n"
      "<li><input type=\"checkbox\" disabled=\"\"> open</li>\n</ul>\n"
      "<div class=\"highlight highlight-go\"><pre><span class=\"kd\">func</span> f()</pre></div>\n"
      "<pre><code>plain</code></pre>\n<p>a<br>\nb</p>\n";
  // Input and expected output are the same string: the link already has rel nofollow, so not even
  // that may be added or moved.
  EXPECT_EQ(SanitizeGithubHtml(in), in);
  // The plain policy knows neither the anchor attributes nor classes on span and div, nor input.
  EXPECT_EQ(
      SanitizeHtml(in),
      "<h1><a class=\"anchor\" href=\"#hello-world\" rel=\"nofollow\"><span></span></a>Hello, "
      "World!</h1>\n<ul>\n<li> done</li>\n<li> open</li>\n</ul>\n"
      "<div><pre><span>func</span> f()</pre></div>\n<pre><code>plain</code></pre>\n"
      "<p>a<br>\nb</p>\n");
}

// ---------------------------------------------------------------------------------------------
// Elements.

TEST(SanitizeHtmlTest, ElementClasses) {
  struct Case {
    const char* why;
    std::string in;
    std::string want;
  };
  // The rows show three fates of an element: kept, removed while its content stays, and removed
  // together with its content. In the last kind, digits stand between the elements and letters
  // inside them, so 1234567890 followed by the dot proves that the inner text went and the text
  // around it stayed. The row for elements without attributes works alike: each digit of 123456 is
  // the content of one removed element, and img and area leave nothing since they have no content.
  const Case cases[] = {
      {"formatting and sectioning elements are kept without attributes",
       "<article><section><p><b>b</b><i>i</i><u>u</u><s>s</s><strike>k</strike><tt>t</tt>"
       "<mark>m</mark><q>q</q><sub>1</sub><sup>2</sup><abbr>a</abbr><acronym>c</acronym>"
       "<bdi>d</bdi><dfn>f</dfn><samp>p</samp><small>l</small><var>v</var><time>t</time>"
       "<ruby>r<rp>(</rp><rt>x</rt><rp>)</rp></ruby><wbr></p></section></article>",
       "<article><section><p><b>b</b><i>i</i><u>u</u><s>s</s><strike>k</strike><tt>t</tt>"
       "<mark>m</mark><q>q</q><sub>1</sub><sup>2</sup><abbr>a</abbr><acronym>c</acronym>"
       "<bdi>d</bdi><dfn>f</dfn><samp>p</samp><small>l</small><var>v</var><time>t</time>"
       "<ruby>r<rp>(</rp><rt>x</rt><rp>)</rp></ruby><wbr></p></section></article>"},
      {"details, figure and hgroup",
       "<details><summary>s</summary><figure><figcaption>c</figcaption></figure></details>"
       "<aside><hgroup><h1>1</h1><h6>6</h6></hgroup></aside>",
       "<details><summary>s</summary><figure><figcaption>c</figcaption></figure></details>"
       "<aside><hgroup><h1>1</h1><h6>6</h6></hgroup></aside>"},
      {"a, img, map, area, meter, progress and bdo go when no attribute is left",
       "<a>1</a><a onclick=\"x\">2</a><img><map>3</map><area><meter>4</meter>"
       "<progress>5</progress><bdo>6</bdo>",
       "123456"},
      {"the same elements stay with one valid attribute",
       "<a href=\"/\">1</a><img alt=\"\"><map name=\"m\">3</map><area shape=\"rect\">"
       "<meter value=\"1\">4</meter><progress max=\"2\">5</progress><bdo dir=\"rtl\">6</bdo>",
       "<a href=\"/\" rel=\"nofollow\">1</a><img alt=\"\"><map name=\"m\">3</map>"
       "<area shape=\"rect\"><meter value=\"1\">4</meter><progress max=\"2\">5</progress>"
       "<bdo dir=\"rtl\">6</bdo>"},
      {"unknown and disallowed elements go, their content stays",
       "<center><font color=red>a</font></center><form action=/x><button>b</button>"
       "<label>c</label></form><x-widget>d</x-widget><marquee>e</marquee><textarea>&lt;f&gt;"
       "</textarea><template><b>g</b></template>",
       "a"
       "bcd"
       "e&lt;f&gt;<b>g</b>"},
      {"these go together with their content",
       "1<script>a</script>2<style>b</style>3<iframe>c</iframe>4<noscript>d</noscript>"
       "5<noembed>e</noembed>6<noframes>f</noframes>7<object><p>g</p></object>8<title>h</title>"
       "9<nostyle>i</nostyle>0<frameset><frame></frameset>.",
       "1234567890."},
      {"comments go, also unterminated ones and bogus ones",
       "a<!-- x -->b<!--> c<!---->d<? pi ?>e<!-- open", "ab cde"},
      {"head and document elements go, base and meta and link with them",
       "<html><head><base href=\"//evil\"><meta http-equiv=refresh content=0><link rel=x>"
       "</head><body>t</body></html>",
       "t"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SanitizeHtml(c.in), c.want) << c.why << "\n  input: " << c.in;
  }
}

// ---------------------------------------------------------------------------------------------
// Attributes: each rule with a value that passes and one that fails.

TEST(SanitizeHtmlTest, AttributeRules) {
  struct Case {
    const char* why;
    // The variant under test, as a function pointer, so that rows for both policies share one
    // loop.
    Sanitizer sanitize;
    const char* tag;
    const char* attribute;
    // The value as the parser should hand it over, unescaped; the loop below does the escaping.
    const char* value;
    std::optional<std::string> want;  // the value written back, nothing when dropped
  };
  const auto plain = &SanitizeHtml;
  const auto github = &SanitizeGithubHtml;
  // An empty optional, which is not the same as an empty string: details with an empty open
  // attribute keeps it and expects "", while open="yes" loses it and expects this.
  const std::optional<std::string> dropped;
  // Some rules look for a match anywhere in the value and others need the whole value to match,
  // and the rows pin down which is which. The id !!a!! passes because of the one letter inside,
  // and the lang value e-1 fails as it has no two letters side by side. The height 10px fails
  // although it starts with digits, since nothing but digits and a percent sign may stand there.
  const Case cases[] = {
      // Rules for every element.
      {"dir rtl in any case", plain, "p", "dir", "RTL", "RTL"},
      {"dir only rtl or ltr", plain, "p", "dir", "auto", dropped},
      {"lang contains two letters", plain, "p", "lang", "1 en-US", "1 en-US"},
      {"lang needs two letters in a row", plain, "p", "lang", "e-1", dropped},
      {"id contains one allowed character anywhere", plain, "p", "id", "!!a!!", "!!a!!"},
      {"id of only other characters", plain, "p", "id", "!?*", dropped},
      {"title of paragraph text, any script", plain, "span", "title", "\u00c9t\u00e9 (2) [x], /\\!",
       "\u00c9t\u00e9 (2) [x], /\\!"},
      {"title with a character outside paragraph text", plain, "span", "title", "a<b", dropped},
      {"title with a quote mark outside the list", plain, "span", "title", "say \"hi\"", dropped},
      {"an attribute on no list", plain, "p", "style", "color:red", dropped},
      {"event handlers are never kept", plain, "p", "onclick", "alert(1)", dropped},
      // a
      {"a class takes any value", plain, "a", "class", "x<y\"", "x<y\""},
      {"a id takes any value (its own rule first)", plain, "a", "id", "!?*", "!?*"},
      {"a rel is not kept by the plain policy; the link gets its own", plain, "a", "rel",
       "noopener", "nofollow"},
      // img
      {"img alt takes any value", plain, "img", "alt", "<\">", "<\">"},
      {"img align in any case", plain, "img", "align", "AbsMiddle", "AbsMiddle"},
      {"img align not on the list", plain, "img", "align", "center", dropped},
      {"img width digits with percent", plain, "img", "width", "50%", "50%"},
      {"img height not digits", plain, "img", "height", "10px", dropped},
      {"img usemap a hash and a name", plain, "img", "usemap", "#map_1-a", "#map_1-a"},
      {"img usemap without hash", plain, "img", "usemap", "map", dropped},
      // quotes and edits
      {"blockquote cite a URL", plain, "blockquote", "cite", "https://example.com/q",
       "https://example.com/q"},
      {"q cite not an allowed URL", plain, "q", "cite", "javascript:x", dropped},
      {"del cite is paragraph text", plain, "del", "cite", "Some reason.", "Some reason."},
      {"ins cite with other characters", plain, "ins", "cite", "http://x?a=1", dropped},
      {"del datetime date and time with fraction, Z and offset", plain, "del", "datetime",
       "2024-05-06T07:08:09.123456Z+02:00", "2024-05-06T07:08:09.123456Z+02:00"},
      {"time datetime year only", plain, "time", "datetime", "2024", "2024"},
      {"ins datetime with a space and minutes only", plain, "ins", "datetime", "2024-05-06 07:08",
       "2024-05-06 07:08"},
      {"time datetime fraction of seven digits", plain, "time", "datetime",
       "2024-05-06T07:08:09.1234567", dropped},
      {"time datetime day without month", plain, "time", "datetime", "2024--06", dropped},
      // details, map, area
      {"details open empty", plain, "details", "open", "", ""},
      {"details open other value", plain, "details", "open", "yes", dropped},
      {"map name", plain, "map", "name", "m_1-x", "m_1-x"},
      {"map name with a space", plain, "map", "name", "m 1", dropped},
      {"area alt paragraph text", plain, "area", "alt", "A map.", "A map."},
      {"area coords two or more", plain, "area", "coords", "0,10,20", "0,10,20"},
      {"area coords one number", plain, "area", "coords", "10", dropped},
      {"area coords negative", plain, "area", "coords", "1,-2", dropped},
      {"area rel names, with nofollow appended", plain, "area", "rel", "next", "next nofollow"},
      {"area rel with punctuation is replaced", plain, "area", "rel", "a;b", "nofollow"},
      {"area shape in any case", plain, "area", "shape", "POLY", "POLY"},
      {"area shape other", plain, "area", "shape", "star", dropped},
      // lists
      {"ol type upper-case letter", plain, "ol", "type", "A", "A"},
      {"ul type not on the list", plain, "ul", "type", "2", dropped},
      {"li value digits", plain, "li", "value", "12", "12"},
      {"li value signed", plain, "li", "value", "-1", dropped},
      // tables
      {"table width", plain, "table", "width", "100%", "100%"},
      {"table summary paragraph text", plain, "table", "summary", "a;b", dropped},
      {"col align", plain, "col", "align", "char", "char"},
      {"colgroup span digits", plain, "colgroup", "span", "2", "2"},
      {"colgroup span not digits", plain, "colgroup", "span", "two", dropped},
      {"tbody valign", plain, "tbody", "valign", "Middle", "Middle"},
      {"tr valign other", plain, "tr", "valign", "center", dropped},
      {"thead align", plain, "thead", "align", "justify", "justify"},
      {"td colspan digits", plain, "td", "colspan", "3", "3"},
      {"th rowspan with a sign", plain, "th", "rowspan", "+3", dropped},
      {"td headers names with spaces", plain, "td", "headers", "h1 h2", "h1 h2"},
      {"td scope contains row", plain, "td", "scope", "ROWgroup", "ROWgroup"},
      {"th scope without row or col", plain, "th", "scope", "all", dropped},
      {"td nowrap any value", plain, "td", "nowrap", "", ""},
      {"th abbr paragraph text", plain, "th", "abbr", "<x>", dropped},
      // numbers
      {"meter value signed with fraction and exponent", plain, "meter", "value", "-1.5e+3",
       "-1.5e+3"},
      {"meter optimum fraction only", plain, "meter", "optimum", ".5", ".5"},
      {"meter low not a number", plain, "meter", "low", "1e", dropped},
      {"progress max", plain, "progress", "max", "100", "100"},
      {"progress value with a unit", plain, "progress", "value", "5%", dropped},
      // the GitHub variant's differences
      {"github: a class of names", github, "a", "class", "anchor x_1", "anchor x_1"},
      {"github: a class with punctuation", github, "a", "class", "a:b", dropped},
      {"github: a id follows the rule for every element", github, "a", "id", "!?*", dropped},
      {"github: a name", github, "a", "name", "hello-world", "hello-world"},
      {"github: a rel exactly nofollow", github, "a", "rel", "nofollow", "nofollow"},
      {"github: a rel other is replaced", github, "a", "rel", "noopener", "nofollow"},
      {"github: a aria-hidden true", github, "a", "aria-hidden", "true", "true"},
      {"github: a aria-hidden false", github, "a", "aria-hidden", "false", dropped},
      {"github: img alt paragraph text", github, "img", "alt", "a picture", "a picture"},
      {"github: img alt other text", github, "img", "alt", "<x>", dropped},
      {"github: div class", github, "div", "class", "highlight highlight-go",
       "highlight highlight-go"},
      {"github: span class with punctuation", github, "span", "class", "k;x", dropped},
      {"plain: span class is not allowed", plain, "span", "class", "k", dropped},
      {"github: input type checkbox", github, "input", "type", "checkbox", "checkbox"},
      {"github: input type text", github, "input", "type", "text", dropped},
      {"github: input checked empty", github, "input", "checked", "", ""},
      {"github: input disabled with a value", github, "input", "disabled", "disabled", dropped},
      {"github: input value is not allowed", github, "input", "value", "x", dropped},
  };
  for (const Case& c : cases) {
    // The space in front is what InContext needs between the tag name and the first attribute.
    std::string attrs = std::string(" ") + c.attribute + "=\"" + AttributeText(c.value) + "\"";
    // a, img, area and meter need a second attribute that always stays, or they would vanish.
    std::string tag = c.tag;
    // The href also makes the sanitizer see to nofollow, which is why a refused rel is expected to
    // read nofollow and not to be missing. No row tests href, src or title on the tags that get
    // them here: the attribute would then occur twice, and the first one counts.
    if (tag == "a" || tag == "area") attrs += " href=\"/k\"";
    if (tag == "img") attrs += " src=\"/k.png\"";
    if (tag == "meter" || tag == "progress" || tag == "map") attrs += " title=\"k\"";
    std::string in = InContext(tag, attrs);
    std::string out = c.sanitize(in);
    // Reading the attribute back through gumbo compares decoded values, so the table need not
    // repeat how the sanitizer escapes them. A row that expects nothing also passes when the whole
    // element went, as it may for a lone refused attribute.
    std::optional<std::string> got = KeptAttribute(out, tag, c.attribute);
    EXPECT_EQ(got, c.want) << c.why << "\n  input: " << in << "\n  output: " << out;
  }
}

// Compares whole strings because KeptAttribute cannot see the order of attributes. A rel that is
// kept is extended where it stands, while a new one goes to the end, also when it replaces a
// refused rel that came first.
TEST(SanitizeHtmlTest, NofollowAndAttributeOrder) {
  struct Case {
    const char* why;
    Sanitizer sanitize;
    std::string in;
    std::string want;
  };
  // In the row with two href attributes the first is the javascript one. It counts and is dropped,
  // and the valid second one must not step in for it, so the link vanishes and leaves just t.
  const Case cases[] = {
      {"rel comes last when the link had none", &SanitizeHtml,
       "<a id=\"x\" href=\"http://e.com/\" class=\"c\">t</a>",
       "<a id=\"x\" href=\"http://e.com/\" class=\"c\" rel=\"nofollow\">t</a>"},
      {"nofollow is appended to a kept rel that lacks it", &SanitizeHtml,
       "<area rel=\"next\" href=\"/n\">", "<area rel=\"next nofollow\" href=\"/n\">"},
      {"a kept rel that has it in another case is left alone", &SanitizeHtml,
       "<area rel=\"NoFollow\" href=\"/n\">", "<area rel=\"NoFollow\" href=\"/n\">"},
      {"no href, no nofollow", &SanitizeHtml, "<a class=\"c\">t</a>", "<a class=\"c\">t</a>"},
      {"a link whose href is dropped loses the element", &SanitizeHtml,
       "<a href=\"javascript:alert(1)\">t</a>", "t"},
      {"github: an existing rel nofollow is not doubled", &SanitizeGithubHtml,
       "<a href=\"#x\" rel=\"nofollow\">t</a>", "<a href=\"#x\" rel=\"nofollow\">t</a>"},
      {"github: a rel that fails is replaced", &SanitizeGithubHtml,
       "<a rel=\"me\" href=\"#x\">t</a>", "<a href=\"#x\" rel=\"nofollow\">t</a>"},
      {"duplicate attributes: the first one counts, as in a browser", &SanitizeHtml,
       "<a href=\"javascript:x\" href=\"/ok\">t</a><p id=a id=b>u</p>", "t<p id=\"a\">u</p>"},
      {"attribute values are escaped on output", &SanitizeHtml,
       "<a class='\"&gt;<x>&amp;' href=/>t</a>",
       "<a class=\"&quot;&gt;&lt;x&gt;&amp;\" href=\"/\" rel=\"nofollow\">t</a>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.sanitize(c.in), c.want) << c.why << "\n  input: " << c.in;
  }
}

// An attribute value never holds a raw line break or tab: the list view cuts items at line
// feeds, and a cut inside a quoted value would let later markup run on inside the tag. Each is
// written as a character reference, which a browser reads back as the same character.
TEST(SanitizeHtmlTest, LineBreaksAndTabsInAttributeValuesAreReferences) {
  struct Case {
    const char* why;
    std::string in;
    std::string want;
    std::string_view tag, attribute, value;  // what a browser reads back
  };
  // The carriage return rows differ because an HTML parser turns raw ones, alone or before a line
  // feed, into line feeds before it reads any tags, but leaves one given as a reference alone. So
  // a raw CR LF comes out as &#10; and the reference &#13; as &#13; again.
  const Case cases[] = {
      {"a line feed in an image title, as the renderer writes it",
       "<p><img src=\"/x.png\" alt=\"a\" title=\"foo\n-x bar\" /></p>",
       "<p><img src=\"/x.png\" alt=\"a\" title=\"foo&#10;-x bar\" /></p>", "img", "title",
       "foo\n-x bar"},
      {"a line feed given as a reference in raw HTML", "<img alt=\"a&#10;b\">",
       "<img alt=\"a&#10;b\">", "img", "alt", "a\nb"},
      {"a carriage return, which a raw one would turn into a line feed", "<img alt=\"a&#13;b\">",
       "<img alt=\"a&#13;b\">", "img", "alt", "a\rb"},
      {"a raw carriage return reaches the value as a line feed", "<img alt=\"a\r\nb\rc\">",
       "<img alt=\"a&#10;b&#10;c\">", "img", "alt", "a\nb\nc"},
      {"a tab in a title of paragraph text", "<p title=\"a\tb\">x</p>", "<p title=\"a&#9;b\">x</p>",
       "p", "title", "a\tb"},
      {"all three with the other escapes", "<a class=\"&quot;\n&lt;\t&amp;\r\" href=\"/\">t</a>",
       "<a class=\"&quot;&#10;&lt;&#9;&amp;&#10;\" href=\"/\" rel=\"nofollow\">t</a>", "a", "class",
       "\"\n<\t&\n"},
      {"text keeps its line feeds and tabs as they are", "<p>a\n\tb</p>", "<p>a\n\tb</p>", "p",
       "title", ""},
  };
  // Output escapes "<" and ">" everywhere else, so a tag runs from a "<" to the next ">".
  const auto break_inside_tag = [](const std::string& out) {
    // Follows whether the scan stands between an opening and a closing bracket, and reports a raw
    // break found there. A tab inside a quoted title gives true; a line feed between the p tags
    // gives false, because the closing bracket has cleared the flag.
    bool in_tag = false;
    for (char ch : out) {
      if (ch == '<' || ch == '>') in_tag = ch == '<';
      if (in_tag && (ch == '\n' || ch == '\r' || ch == '\t')) return true;
    }
    return false;
  };
  for (const Case& c : cases) {
    const std::string out = SanitizeHtml(c.in);
    EXPECT_EQ(out, c.want) << c.why;
    // An empty value marks the row about text, which has no attribute to read back.
    if (!c.value.empty()) {
      EXPECT_EQ(KeptAttribute(out, c.tag, c.attribute), std::string(c.value)) << c.why;
    }
    // The references decode to the same characters in the second parse and must be written as
    // references again, so a second pass changes nothing.
    EXPECT_EQ(SanitizeHtml(out), out) << "not stable: " << c.why;
    // The GitHub policy keeps other attributes, for instance no class with quote marks, so its
    // output is not compared with the expected text. It is checked for the two properties that
    // matter here: no raw break inside a tag, and no change in a second pass.
    const std::string github = SanitizeGithubHtml(c.in);
    EXPECT_FALSE(break_inside_tag(github)) << "github: " << c.why << "\n  output: " << github;
    EXPECT_EQ(SanitizeGithubHtml(github), github) << "github, not stable: " << c.why;
  }
}

// ---------------------------------------------------------------------------------------------
// URLs.

TEST(SanitizeHtmlTest, UrlRules) {
  struct Case {
    const char* why;
    const char* tag;  // a or img
    std::string url;
    // The URL as written back, which can differ from the input because the sanitizer normalises
    // it; nothing when it is refused.
    std::optional<std::string> want;
  };
  const std::optional<std::string> dropped;
  const Case cases[] = {
      {"relative path", "a", "/other/view", "/other/view"},
      {"relative with query and fragment", "a", "x?a=1&b=2#f", "x?a=1&b=2#f"},
      {"fragment only", "a", "#top", "#top"},
      {"protocol-relative", "a", "//example.com/x", "//example.com/x"},
      {"http with port and user", "a", "http://u@example.com:8080/p",
       "http://u@example.com:8080/p"},
      {"https with IPv6 host", "a", "https://[::1]:443/", "https://[::1]:443/"},
      {"mailto", "a", "mailto:someone@example.com", "mailto:someone@example.com"},
      {"the scheme is normalised to lower case", "a", "HTTPS://Example.com/",
       "https://Example.com/"},
      {"non-ASCII in the path is percent-encoded", "a", "/wiki/\u00e4?q=\u00df",
       "/wiki/%C3%A4?q=%C3%9F"},
      {"valid percent escapes stay", "a", "/a%20b", "/a%20b"},
      {"a space inside drops it", "a", "/a b", dropped},
      {"a tab inside drops it", "a", "/a\tb", dropped},
      {"a line feed inside drops it", "a", "/a\nb", dropped},
      {"a leading space drops it", "a", " http://x/", dropped},
      {"a carriage return inside drops it (browsers would remove it)", "a", "java\rscript:x",
       dropped},
      {"a broken percent escape", "a", "/a%zz", dropped},
      {"an empty scheme", "a", ":x", dropped},
      {"a colon in the first segment of a relative URL", "a", "1x:y", dropped},
      {"a bad port", "a", "http://example.com:8a/", dropped},
      {"an unclosed IPv6 host", "a", "http://[::1/", dropped},
      {"javascript", "a", "javascript:alert(1)", dropped},
      {"javascript in mixed case", "a", "JaVaScRiPt:alert(1)", dropped},
      {"vbscript", "a", "vbscript:msgbox", dropped},
      {"ftp is not on the list", "a", "ftp://example.com/", dropped},
      {"data on a link", "a", "data:image/png;base64,iVBORw0KGgo=", dropped},
      {"data png image", "img",
       "data:image/png;base64,iVBORw0KGgo=", "data:image/png;base64,iVBORw0KGgo="},
      {"data gif image with padding", "img",
       "data:image/gif;base64,R0lGOD==", "data:image/gif;base64,R0lGOD=="},
      {"data jpeg and webp", "img", "DATA:image/webp;base64,UklG", "data:image/webp;base64,UklG"},
      {"data svg image", "img", "data:image/svg+xml;base64,PHN2Zz4=", dropped},
      {"data text/html", "img", "data:text/html;base64,PHNjcmlwdD4=", dropped},
      {"data without base64", "img", "data:image/png,xyz", dropped},
      {"data with invalid base 64 (length)", "img", "data:image/png;base64,iVBORw0KGg", dropped},
      {"data with invalid base 64 (alphabet)", "img", "data:image/png;base64,iVBO-w0K", dropped},
      {"data with a query", "img", "data:image/png;base64,iVBORw0KGgo=?x", dropped},
      {"data with a fragment", "img", "data:image/png;base64,iVBORw0KGgo=#x", dropped},
      {"http image", "img", "http://example.com/a.png", "http://example.com/a.png"},
  };
  for (const Case& c : cases) {
    std::string tag = c.tag;
    std::string attr = tag == "img" ? "src" : "href";
    // The value is written as a character reference where needed so the parser hands it over
    // exactly; the title keeps img and a alive when the URL is dropped.
    std::string value;
    // Spaces, tabs and line breaks are passed on raw. The parser turns the raw carriage return of
    // one row into a line feed, so the sanitizer sees a line feed inside the scheme there and has
    // to refuse that as well.
    for (char ch : c.url) {
      if (ch == '"')
        value += "&quot;";
      else if (ch == '&')
        value += "&amp;";
      else
        value += ch;
    }
    std::string in =
        "<" + tag + " title=\"k\" " + attr + "=\"" + value + "\">" + (tag == "a" ? "t</a>" : "");
    std::string out = SanitizeHtml(in);
    EXPECT_EQ(KeptAttribute(out, tag, attr), c.want) << c.why << "\n  output: " << out;
    // Both variants share their URL rules, so the same expectation is used for each.
    EXPECT_EQ(KeptAttribute(SanitizeGithubHtml(in), tag, attr), c.want) << "github: " << c.why;
  }
}

// ---------------------------------------------------------------------------------------------
// Classic evasions: what the browser would see must be harmless, and the result is exact.

TEST(SanitizeHtmlTest, Evasions) {
  struct Case {
    const char* why;
    std::string in;
    std::string want;
  };
  // Rows with a NUL byte need the s suffix: it builds the string with its full length, where a
  // plain literal would end at the NUL and cut the input short. In the row with the doubled
  // bracket the first bracket is followed by another, so it is text; the script element that
  // starts at the second takes everything up to its end tag, which leaves just the escaped
  // bracket.
  const Case cases[] = {
      {"entity-encoded scheme", "<a href=\"&#106;&#x61;vascript&colon;alert(1)\">t</a>", "t"},
      {"tab encoded inside the scheme", "<a href=\"jav&#x09;ascript:alert(1)\">t</a>", "t"},
      {"null byte inside the scheme", "<a href=\"java\0script:alert(1)\">t</a>"s, "t"},
      {"backticks are part of an unquoted value", "<img src=`javascript:alert(1)` alt=x>",
       "<img alt=\"x\">"},
      {"unquoted attributes", "<img src=/a.png onerror=alert(1) alt=ok>",
       "<img src=\"/a.png\" alt=\"ok\">"},
      {"a tag split by a script tag is a tag named scr<script",
       "<scr<script>x</script>ipt>alert(1)</script>", "xipt&gt;alert(1)"},
      {"a doubled bracket", "<<script>alert(1)//<</script>", "&lt;"},
      {"a null byte in a tag name", "<scr\0ipt>alert(1)</script>"s, "alert(1)"},
      // A browser drops a tag cut off by the end of the input; myhtml keeps it. Harmless: its
      // attributes are checked like any others.
      {"an unterminated tag at the end", "<p>a</p><img src=x onerror=alert(1)",
       "<p>a</p><img src=\"x\">"},
      {"an unterminated script at the end eats the rest, as in a browser", "a<script>b<p>c", "a"},
      {"svg with a script and an onload",
       "<svg onload=alert(1)><script>alert(2)</script>"
       "<a xlink:href=\"javascript:alert(3)\"><text>t</text></a></svg>",
       "t"},
      {"a style in svg has parsed content, dropped with it",
       "<svg><style><img src=x onerror=alert(1)></style></svg>", ""},
      {"mathml with an html integration point",
       "<math><mi><b onclick=1>m</b></mi><mtext><a href=\"javascript:x\">n</a></mtext></math>",
       "<b>m</b>n"},
      {"the noscript differential: the title text never becomes markup",
       "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>", ""},
      {"an end tag with attributes", "<b>x</b onclick=alert(1)>", "<b>x</b>"},
      {"nested formatting is re-nested like a browser does", "<b><i>a</b>b</i>",
       "<b><i>a</i></b><i>b</i>"},
      {"CDATA outside foreign content is a bogus comment up to the first >",
       "<![CDATA[<script>x</script>]]>", "x]]&gt;"},
  };
  for (const Case& c : cases) {
    std::string out = SanitizeHtml(c.in);
    EXPECT_EQ(out, c.want) << c.why << "\n  input: " << c.in;
    // A second pass catches output that a parser reads as another tree than the one it was written
    // from, which is how markup hidden in text or in a value could come to life later.
    EXPECT_EQ(SanitizeHtml(out), out) << "not stable: " << c.why;
  }
}

TEST(SanitizeHtmlTest, InvalidUtf8AndNulBecomeReplacementCharacters) {
  struct Case {
    const char* why;
    // Some literals below are split in two because a hex escape takes all hex digits that follow
    // it: written in one piece, the b after \x80 would be read as part of the escape.
    std::string in;
    std::string want;
  };
  // The number of replacement characters follows from how far a byte sequence is valid. E2 82 is a
  // proper start of a three-byte character, so the pair counts as one error. After ED no valid
  // character goes on with A0, so each of the three bytes is an error of its own, and the same
  // holds for F4 followed by 90, which makes four. C0 can start no character at all, which leaves
  // the 80 after it as a second stray byte.
  const Case cases[] = {
      {"stray bytes, one each", "<p>\xff\xfe</p>", "<p>\ufffd\ufffd</p>"},
      {"an overlong form is two errors",
       "a\xc0\x80"
       "b",
       "a\ufffd\ufffdb"},
      {"a surrogate is three errors",
       "a\xed\xa0\x80"
       "b",
       "a\ufffd\ufffd\ufffdb"},
      {"a sequence cut short is one error",
       "a\xe2\x82"
       "b",
       "a\ufffdb"},
      {"a sequence cut off by the end of the input", "a\xf0\x9f\x98", "a\ufffd"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\ufffd\ufffd\ufffd\ufffd"},
      {"a NUL in text, next to multi-byte characters", "\u00e9\0\u00e9\xff\0"s,
       "\u00e9\ufffd\u00e9\ufffd\ufffd"},
      {"valid four-byte characters stay", "\U0001F600 \u00e9", "\U0001F600 \u00e9"},
      {"also inside attribute values", "<img alt=\"a\xff\" src=\"/i\">",
       "<img alt=\"a\ufffd\" src=\"/i\">"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SanitizeHtml(c.in), c.want) << c.why;
  }
}

// ---------------------------------------------------------------------------------------------
// The public XSS corpus, through both variants, judged on gumbo's parse of the output.

std::vector<std::string> LoadVectors() { return test_data::XssVectors(); }

// The scheme of a URL as a browser reads it (leading C0 controls and spaces skipped, tabs and
// line breaks removed), lower-cased; empty for a relative URL.
std::string BrowserScheme(std::string_view url) {
  std::string cleaned;
  for (char c : url) {
    // Tabs and line breaks are taken out wherever they stand, so a scheme split by a line feed is
    // still recognised: java, a line feed, then script: gives javascript.
    if (c == '\t' || c == '\n' || c == '\r') continue;
    // Applies just until the first character is kept. A later space stays in the text, where it
    // ends the scan for the scheme below.
    if (cleaned.empty() && static_cast<unsigned char>(c) <= 0x20) continue;
    cleaned += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  size_t i = 0;
  // A scheme starts with a letter, so 1x:y, /path and #top all count as relative.
  if (cleaned.empty() || !std::isalpha(static_cast<unsigned char>(cleaned[0]))) return "";
  while (i < cleaned.size() && (std::isalnum(static_cast<unsigned char>(cleaned[i])) ||
                                cleaned[i] == '+' || cleaned[i] == '-' || cleaned[i] == '.')) {
    ++i;
  }
  // The run of scheme characters counts when a colon follows directly. For mailto:x the scan stops
  // at index 6, on the colon, and gives mailto; for a/b:c it stops at the slash and gives the
  // empty string.
  return i < cleaned.size() && cleaned[i] == ':' ? cleaned.substr(0, i) : "";
}

void ExpectHarmless(const std::string& out, const std::string& why) {
  // Compared with whole tag names in lower case, the form ParseElements gives them. Static, so the
  // lists are built once and not again for every vector.
  static const std::vector<std::string> kForbidden = {"script", "iframe", "object", "embed",
                                                      "style",  "form",   "base",   "meta",
                                                      "svg",    "math",   "link",   "frame"};
  static const std::vector<std::string> kUrlAttributes = {
      "href",       "src",  "cite",   "action",   "formaction", "background", "poster",
      "xlink:href", "data", "srcset", "codebase", "dynsrc",     "lowsrc"};
  for (const Element& e : ParseElements(out)) {
    for (const std::string& f : kForbidden) {
      EXPECT_NE(e.tag, f) << why << "\n  output: " << out;
    }
    for (const auto& [name, value] : e.attributes) {
      // Takes any attribute whose name starts with on for an event handler, so no list of handler
      // names has to be kept complete.
      EXPECT_FALSE(name.size() >= 2 && name[0] == 'o' && name[1] == 'n')
          << name << " survives: " << why << "\n  output: " << out;
      for (const std::string& u : kUrlAttributes) {
        if (name != u) continue;
        std::string scheme = BrowserScheme(value);
        // An empty scheme means a relative URL and passes. data: passes just as the src of an img
        // and with an image type. rfind with position 0 is a test for a prefix; it looks at the
        // raw value, which works as the sanitizer writes the scheme in lower case.
        bool ok = scheme.empty() || scheme == "http" || scheme == "https" || scheme == "mailto" ||
                  (scheme == "data" && e.tag == "img" && name == "src" &&
                   value.rfind("data:image/", 0) == 0);
        EXPECT_TRUE(ok) << name << "=" << value << ": " << why << "\n  output: " << out;
      }
    }
  }
}

TEST(SanitizeHtmlTest, XssCorpusComesOutHarmlessAndStable) {
  std::vector<std::string> vectors = LoadVectors();
  // Guards against a list that loads empty or short, with which the loop below would pass without
  // having checked much.
  ASSERT_GT(vectors.size(), 100u);
  for (size_t i = 0; i < vectors.size(); ++i) {
    for (Sanitizer sanitize : {&SanitizeHtml, &SanitizeGithubHtml}) {
      // Holds the index and the text of the vector, so a failure can be repeated without searching
      // the corpus.
      std::string why = "vector " + std::to_string(i) + ": " + vectors[i];
      std::string once = sanitize(vectors[i]);
      ExpectHarmless(once, why);
      EXPECT_EQ(sanitize(once), once) << "not stable, " << why;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The nodes of the parse: whole subtrees of the output, found where their tags were written.

// Checks that `nodes` lie one after the other from `begin` to `end`, children inside their
// parent, and that each top-level element's range holds a whole subtree: sanitized again on its
// own, it comes back.
void ExpectTiles(const std::string& html, const std::vector<SanitizedNode>& nodes, size_t begin,
                 size_t end, const std::string& why, bool top = true) {
  // begin serves as a cursor: it is where the next node has to start and moves to the end of each
  // node in turn. A gap or an overlap thus shows at the first node out of place. A removed element
  // has an empty range, passes these checks and leaves the cursor where it was.
  for (const SanitizedNode& node : nodes) {
    ASSERT_EQ(node.begin, begin) << why;
    // Has to hold before the substr below, whose length would wrap around to a huge number if end
    // lay before begin.
    ASSERT_LE(node.begin, node.end) << why;
    const std::string piece = html.substr(node.begin, node.end - node.begin);
    // Just top-level elements are sanitized again on their own. A nested one may need its parent:
    // a td cut out of its table would lose its tag in the parser. Text nodes have an empty element
    // name and are skipped.
    if (top && !node.element.empty()) {
      EXPECT_EQ(SanitizeHtml(piece), piece) << why << "\n  node: " << piece;
    }
    if (!node.children.empty()) {
      ASSERT_GE(node.children.front().begin, node.begin) << why;
      ASSERT_LE(node.children.back().end, node.end) << why;
      // The range starts at the first child and not at the parent's begin, because the parent's
      // own start tag lies between them: the first child of a plain ul starts 4 bytes after it.
      // The checks above have already made sure that the children lie within the parent.
      ExpectTiles(html, node.children, node.children.front().begin, node.children.back().end, why,
                  false);
    }
    begin = node.end;
  }
  // The nodes have to reach the end, so no output is left without a node. With no nodes at all
  // this asks for an empty range.
  EXPECT_EQ(begin, end) << why;
}

TEST(SanitizeHtmlNodesTest, NodesAndWhereTheirTagsWere) {
  // Holds an attribute to drop, a b element left open and a script, so the offsets in the input
  // and in the output drift apart. The b starts at 32 in the input and the script at 46; in the
  // output the list takes up bytes 0 to 40, the script the empty range at 40, and the reopened b
  // bytes 40 to 48.
  const std::string in = "<ul>\n<li>a</li>\n<li onclick=x>b <b>c</li></ul><script>x</script>d";
  const SanitizedHtml out = SanitizeHtmlNodes(in);
  EXPECT_EQ(out.html, "<ul>\n<li>a</li>\n<li>b <b>c</b></li></ul><b>d</b>");
  // Stops the test here on a wrong count, since the table below indexes these nodes.
  ASSERT_EQ(out.nodes.size(), 3u);
  const struct {
    const SanitizedNode& node;
    std::string html;
    // An offset into the input, while begin and end of a node are offsets into the sanitized text.
    size_t source;
    std::string_view element;
  } want[] = {
      {out.nodes[0], "<ul>\n<li>a</li>\n<li>b <b>c</b></li></ul>", 0, "ul"},
      {out.nodes[0].children[0], "\n", in.find('\n'), ""},
      {out.nodes[0].children[1], "<li>a</li>", in.find("<li>a"), "li"},
      {out.nodes[0].children[3], "<li>b <b>c</b></li>", in.find("<li onclick"), "li"},
      {out.nodes[1], "", in.find("<script"), ""},  // removed with its content
      // The parser opens the unclosed <b> again: the repeated element has its tag's offset.
      {out.nodes[2], "<b>d</b>", in.find("<b>"), "b"},
  };
  ASSERT_EQ(out.nodes[0].children.size(), 4u);
  for (const auto& w : want) {
    EXPECT_EQ(out.html.substr(w.node.begin, w.node.end - w.node.begin), w.html);
    EXPECT_EQ(w.node.source, w.source) << w.html;
    EXPECT_EQ(w.node.element, w.element) << w.html;
  }
  EXPECT_TRUE(SanitizeHtmlNodes("").nodes.empty());
}

TEST(SanitizeHtmlNodesTest, GivesSanitizeHtmlCutIntoWholeNodes) {
  std::vector<std::string> inputs =
      test_data::FilesBelow(std::filesystem::path(VELTO_SOURCE_DIR) / "src/render/corpus/sanitize");
  // The vectors are moved out of a list made just for this loop, so none is copied.
  for (std::string& vector : LoadVectors()) inputs.push_back(std::move(vector));
  for (const std::string& in : inputs) {
    const SanitizedHtml out = SanitizeHtmlNodes(in);
    // The node variant must give the same text as the plain call, or the offsets would describe
    // other output than callers of SanitizeHtml get.
    EXPECT_EQ(out.html, SanitizeHtml(in)) << in;
    ExpectTiles(out.html, out.nodes, 0, out.html.size(), in);
  }
}

// ---------------------------------------------------------------------------------------------
// Robustness.

// `unit` n times.
std::string Times(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(SanitizeHtmlTest, DeepNestingAndConcurrentCalls) {
  // The walk does not recurse, so nesting depth is no stack risk; up to the bound, nesting is
  // kept as it is.
  const int kept = kMaxNestingDepth - 32;
  // The input never closes its div elements, so the end tags expected here are the sanitizer's
  // own. Comparing inside EXPECT_TRUE keeps a failure from printing both long strings, as
  // EXPECT_EQ would.
  EXPECT_TRUE(SanitizeHtml(Times("<div>", kept) + "x") ==
              Times("<div>", kept) + "x" + Times("</div>", kept));

  // Calls on many threads at once give the same results as one at a time.
  std::vector<std::string> inputs = LoadVectors();
  std::vector<std::string> expected;
  // Worked out on this thread before the others start; from then on the inputs and expected
  // results are just read, so the threads need no lock for them.
  for (const std::string& in : inputs) expected.push_back(SanitizeGithubHtml(in));
  std::vector<std::thread> threads;
  // One counter per thread. Different elements of a vector of int may be written at the same time
  // without a data race, so no atomic is needed.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference, which holds because all threads are joined before those variables go
    // away.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < inputs.size(); ++i) {
          if (SanitizeGithubHtml(inputs[i]) != expected[i]) ++mismatches[t];
        }
      }
    });
  }
  // Joining also makes the counters' final values visible to this thread, so it has to come before
  // they are read.
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

// Each thread keeps its parser for the next call: a parse after any other, hostile or cut off
// in the middle of a table, a template or a formatting element, gives exactly what a fresh
// parser gives (each input's expected result is made on a thread of its own, whose parser has
// parsed nothing before).
TEST(SanitizeHtmlTest, AParseAfterAnyOtherGivesWhatAFreshParserGives) {
  std::vector<std::string> inputs = LoadVectors();
  // Each of these leaves the parser in the middle of something: an open cell, a template,
  // formatting elements waiting to be reopened, foreign content, or a mode in which the rest is
  // plain text. State left over from one of them would show in the result of the next input.
  for (const char* leftover : {"<table><tr><td>cell", "<template><b>x", "<b><i><u>open",
                               "<select><option>o", "<svg><desc><b>x", "<frameset>",
                               "<!DOCTYPE html><p>quirks?", "<plaintext>rest", "text"}) {
    inputs.emplace_back(leftover);
  }
  inputs.push_back(Times("<div>", 3000) + "x");  // beyond the nesting bound
  // The unit is 8 bytes long, so this input has 320,000 bytes.
  inputs.push_back(Times("<p>word ", 40'000));   // beyond the size of input a kept parser takes
  // Given their full size up front so that each thread writes into its own slot and neither vector
  // has to grow.
  std::vector<std::string> fresh(inputs.size()), fresh_github(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    // The thread is joined at once, so the inputs are handled one after another. The thread is
    // there for the parser of its own that comes with it, not for speed.
    std::thread([&, i] {
      fresh[i] = SanitizeHtml(inputs[i]);
      fresh_github[i] = SanitizeGithubHtml(inputs[i]);
    }).join();
  }
  // All parses of this part run on one new thread, so each of them follows the one before on the
  // same thread.
  std::thread([&] {
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t k = 0; k < inputs.size(); ++k) {
        // Turning the order round gives each input another predecessor: with inputs 0, 1 and 2 the
        // passes run 0 1 2 and then 2 1 0, so 1 is parsed once after 0 and once after 2.
        const size_t i = pass == 0 ? k : inputs.size() - 1 - k;  // then in reverse order
        EXPECT_TRUE(SanitizeHtml(inputs[i]) == fresh[i]) << "input " << i << ", pass " << pass;
        EXPECT_TRUE(SanitizeGithubHtml(inputs[i]) == fresh_github[i])
            << "input " << i << ", pass " << pass;
      }
    }
  }).join();
}

// The parser's work stays linear: nesting beyond the bound is flattened (the elements go, the
// text stays), formatting elements are reopened no more than kMaxNestingDepth allows, and text
// after ignored tags (appended to the text before it, each time copied whole by the parser)
// comes out as it went in. Each case took seconds to minutes, or gigabytes of output, at 1 MB.
TEST(SanitizeHtmlTest, WorkStaysLinear) {
  // 3000 nested elements: the first ones up to the bound are kept, the text is not lost.
  const std::string deep = SanitizeHtml(Times("<div>", 3000) + "x" + Times("</div>", 3000));
  // The tag holds no x, so the first x is the text, and its offset divided by the 5 bytes of a tag
  // is the number of div elements kept: an offset of 50 would mean 10.
  const size_t opened = deep.find('x') / std::string_view("<div>").size();
  EXPECT_LE(opened, static_cast<size_t>(kMaxNestingDepth));
  EXPECT_GE(opened, static_cast<size_t>(kMaxNestingDepth - 32));
  // Rebuilds the whole output from that number. This proves that nothing but start tags stood
  // before the x, which the division takes for granted, and that each has its end tag.
  EXPECT_TRUE(deep == Times("<div>", static_cast<int>(opened)) + "x" +
                          Times("</div>", static_cast<int>(opened)));

  // Bold elements left open that every later text reopened: output grew with the square.
  std::string reopened;
  // Each unit closes its div while b is still open, so the parser opens b again for the text that
  // follows. The ids differ because a parser keeps no more than three identical formatting
  // elements for reopening. Without a bound, the text of unit k would reopen k elements, about 4.5
  // million for 3000 units.
  for (int i = 0; i < 3000; ++i) reopened += "<div><b id=\"b" + std::to_string(i) + "\"></div>x";
  const std::string out = SanitizeHtml(reopened);
  // A bound relative to the input: growth by a constant factor passes, growth with the square does
  // not.
  EXPECT_LT(out.size(), 64 * reopened.size());
  // No tag or id here contains an x, so the count shows that each piece of text came out exactly
  // once.
  EXPECT_EQ(std::count(out.begin(), out.end(), 'x'), 3000);
  // Shows the reopening on the first unit: the b is closed with its div and then opened again,
  // with the same id, around the x after it.
  EXPECT_THAT(out.substr(0, 64), ::testing::StartsWith("<div><b id=\"b0\"></b></div><b id=\"b0\">x"));

  // Text after ignored end tags, also when it goes before a table, is kept whole.
  EXPECT_TRUE(SanitizeHtml(Times("x</b>", 20000)) == std::string(20000, 'x'));
  // Text directly inside a table is moved in front of it by the parser, so all 3000 x end up
  // together before the table. The cells stay behind, in the tbody and the single row that the
  // parser adds for them.
  EXPECT_TRUE(SanitizeHtml("<table>" + Times("x<td>y</td>", 3000)) ==
              std::string(3000, 'x') + "<table><tbody><tr>" + Times("<td>y</td>", 3000) +
                  "</tr></tbody></table>");
}

}  // namespace
}  // namespace velto::render

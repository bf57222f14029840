// Compares the two installed HTML5 parsers on the sanitizer's input, realistic renderer output,
// and times the sanitizer itself. The parser rows do what the sanitizer needs from a parser:
// parse a body fragment and visit every node, its tag and its attributes.
//
//   cmake --build build-sanitizer --target sanitize_bench &&
//   build-sanitizer/src/render/sanitize_bench
#include <benchmark/benchmark.h>
#include <gumbo.h>
#include <myhtml/api.h>

#include <string>
#include <vector>

#include "render/sanitize.h"

namespace {

// Renderer-shaped HTML: headings with ids, paragraphs with emphasis, code, links and typographic
// entities, bullet lists, a table, a fenced code block and a block quote, repeated `sections`
// times.
std::string RenderedPage(int sections) {
  std::string html;
  for (int i = 0; i < sections; ++i) {
    std::string n = std::to_string(i);
    html += "<h2 id=\"section-" + n + "\">Section " + n + "</h2>\n";
    html +=
        "<p>Some <em>text</em> with <strong>strong words</strong>, <code>inline_code()</code> and "
        "a <a href=\"/page-" +
        n +
        "/view\">wiki link</a> &ndash; also "
        "<a href=\"https://example.com/docs?id=" +
        n +
        "&amp;q=x#top\">an outside link</a> "
        "&ldquo;quoted&rdquo; text&hellip;<br />\nnext line with &copy; and 1&frasl;2.</p>\n";
    html +=
        "<ul>\n<li>first item</li>\n<li><del>done item</del></li>\n"
        "<li>item with <a href=\"http://example.org/\">a link</a></li>\n</ul>\n";
    html +=
        "<table>\n<thead>\n<tr>\n<th>Name</th>\n<th align=\"right\">Count</th>\n</tr>\n"
        "</thead>\n<tbody>\n<tr>\n<td>apples</td>\n<td align=\"right\">" +
        n +
        "</td>\n</tr>\n<tr>\n<td>pears</td>\n<td align=\"right\">7</td>\n</tr>\n</tbody>\n"
        "</table>\n";
    html +=
        "<pre><code class=\"language-cpp\">int main() {\n  return x &lt; 3 &amp;&amp; y;\n}\n"
        "</code></pre>\n";
    html +=
        "<blockquote>\n<p>A quote with an <img src=\"/static/img/pic.png\" alt=\"picture\" "
        "/> image.</p>\n</blockquote>\n";
  }
  return html;
}

const std::string& Page(int sections) {
  static std::vector<std::string>* pages = new std::vector<std::string>(4);
  size_t slot = sections == 1 ? 0 : sections == 20 ? 1 : 2;
  std::string& page = (*pages)[slot];
  if (page.empty()) page = RenderedPage(sections);
  return page;
}

size_t WalkGumbo(const GumboNode* node) {
  size_t seen = 0;
  std::vector<const GumboNode*> stack{node};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    ++seen;
    if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) {
      const GumboElement& e = n->v.element;
      seen += e.tag;
      for (unsigned i = 0; i < e.attributes.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
        seen += a->name[0] + a->value[0];
      }
      for (unsigned i = e.children.length; i > 0; --i) {
        stack.push_back(static_cast<const GumboNode*>(e.children.data[i - 1]));
      }
    } else if (n->type != GUMBO_NODE_DOCUMENT) {
      seen += n->v.text.text[0];
    }
  }
  return seen;
}

void BM_GumboParse(benchmark::State& state) {
  const std::string& html = Page(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    GumboOptions options = kGumboDefaultOptions;
    options.fragment_context = GUMBO_TAG_BODY;
    options.max_errors = 0;
    GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
    benchmark::DoNotOptimize(WalkGumbo(out->root));
    gumbo_destroy_output(&options, out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}

size_t WalkMyhtml(myhtml_tree_node_t* root) {
  size_t seen = 0;
  std::vector<myhtml_tree_node_t*> stack{root};
  while (!stack.empty()) {
    myhtml_tree_node_t* n = stack.back();
    stack.pop_back();
    ++seen;
    seen += myhtml_node_tag_id(n);
    size_t length = 0;
    if (myhtml_node_text(n, &length) != nullptr) seen += length;
    for (myhtml_tree_attr_t* a = myhtml_node_attribute_first(n); a; a = myhtml_attribute_next(a)) {
      size_t k = 0, v = 0;
      myhtml_attribute_key(a, &k);
      myhtml_attribute_value(a, &v);
      seen += k + v;
    }
    std::vector<myhtml_tree_node_t*> children;
    for (myhtml_tree_node_t* c = myhtml_node_child(n); c; c = myhtml_node_next(c)) {
      children.push_back(c);
    }
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
  return seen;
}

// myhtml with its parser object made once and reused (the cheapest way to use it: one per
// thread), single-threaded parse mode.
void BM_MyhtmlParseReused(benchmark::State& state) {
  const std::string& html = Page(static_cast<int>(state.range(0)));
  myhtml_t* myhtml = myhtml_create();
  myhtml_init(myhtml, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0);
  myhtml_tree_t* tree = myhtml_tree_create();
  myhtml_tree_init(tree, myhtml);
  for (auto _ : state) {
    myhtml_parse_fragment_single(tree, MyENCODING_UTF_8, html.data(), html.size(), MyHTML_TAG_BODY,
                                 MyHTML_NAMESPACE_HTML);
    benchmark::DoNotOptimize(WalkMyhtml(myhtml_tree_get_node_html(tree)));
    myhtml_tree_clean(tree);
  }
  myhtml_tree_destroy(tree);
  myhtml_destroy(myhtml);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}

// myhtml with a fresh parser object per call, as a stateless function would need it.
void BM_MyhtmlParseFresh(benchmark::State& state) {
  const std::string& html = Page(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    myhtml_t* myhtml = myhtml_create();
    myhtml_init(myhtml, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0);
    myhtml_tree_t* tree = myhtml_tree_create();
    myhtml_tree_init(tree, myhtml);
    myhtml_parse_fragment_single(tree, MyENCODING_UTF_8, html.data(), html.size(), MyHTML_TAG_BODY,
                                 MyHTML_NAMESPACE_HTML);
    benchmark::DoNotOptimize(WalkMyhtml(myhtml_tree_get_node_html(tree)));
    myhtml_tree_destroy(tree);
    myhtml_destroy(myhtml);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}

void BM_SanitizeHtml(benchmark::State& state) {
  const std::string& html = Page(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(velto::render::SanitizeHtml(html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}

// Hostile shapes, to see how cost grows with size: one element with n attributes (the sanitizer's
// own work must stay linear), and n nested div elements (both parsers check scopes by walking
// the stack of open elements, so this one grows with the square of n).
void BM_SanitizeManyAttributes(benchmark::State& state) {
  std::string html = "<p";
  for (int64_t i = 0; i < state.range(0); ++i) html += " a" + std::to_string(i) + "=1 title=x";
  html += ">x</p>";
  for (auto _ : state) benchmark::DoNotOptimize(velto::render::SanitizeHtml(html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}

void BM_SanitizeNestedDivs(benchmark::State& state) {
  std::string html;
  for (int64_t i = 0; i < state.range(0); ++i) html += "<div>";
  for (auto _ : state) benchmark::DoNotOptimize(velto::render::SanitizeHtml(html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}

BENCHMARK(BM_SanitizeManyAttributes)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_SanitizeNestedDivs)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);

// 1 section is about 1.3 KB, 20 a typical page of 26 KB, 800 a large page of 1 MB.
BENCHMARK(BM_GumboParse)->Arg(1)->Arg(20)->Arg(800);
BENCHMARK(BM_MyhtmlParseReused)->Arg(1)->Arg(20)->Arg(800);
BENCHMARK(BM_MyhtmlParseFresh)->Arg(1)->Arg(20)->Arg(800);
BENCHMARK(BM_SanitizeHtml)->Arg(1)->Arg(20)->Arg(800);

}  // namespace

BENCHMARK_MAIN();

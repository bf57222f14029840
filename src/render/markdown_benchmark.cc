// MarkdownToHtml (cmark-gfm, our tree passes, sanitizer) beside cmark-gfm alone on the same
// input, for a 10 KB page and a 1 MB document. The goal is the whole rendering within 3x of
// cmark-gfm alone; compare the *_Cmark and *_MarkdownToHtml rows of one run. The
// *_CmarkAndPasses and *_SanitizerOnly rows show where the time goes.
#include <benchmark/benchmark.h>
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "render/markdown.h"
#include "render/markdown_internal.h"
#include "render/sanitize.h"

namespace {

// One section of a realistic page: headings, prose with links and emphasis, lists, a table,
// fenced code, a quote and some raw HTML.
std::string Section(int n) {
  const std::string i = std::to_string(n);
  return "## Section " + i + " {#s" + i +
         "}\n\n"
         "Some *emphasis*, **strong text**, `inline code` and a [link](/page" +
         i +
         "/view) to another page. "
         "It's \"quoted\" -- and --- dashes... (c) 2024, 1/2 of the time; see "
         "https://example.com/docs/" +
         i +
         " for more. Words_with_underscores stay as they are.\n\n"
         "- first item with ~~struck~~ text\n"
         "- second item with a [link](https://example.org/" +
         i +
         ")\n"
         "- third item\n"
         "  1. nested one\n"
         "  2. nested two\n\n"
         "| Name | Value | Note |\n"
         "|------|------:|:----:|\n"
         "| alpha | " +
         i +
         " | ok |\n"
         "| beta | 42 | *fine* |\n\n"
         "```go\n"
         "func main() {\n"
         "\tfmt.Println(\"hello\") // greet\n"
         "}\n"
         "```\n\n"
         "> A quote with a line break\\\n"
         "> on two lines.\n\n"
         "<div class=\"note\"><b>Note:</b> raw <em>HTML</em> here "
         "<span onclick=\"x()\">and there</span>.</div>\n\n"
         "Term " +
         i +
         "\n: its definition\n\n"
         "![image](/static/img/" +
         i + ".png \"title\")\n\n---\n\n";
}

std::string Document(size_t size) {
  std::string doc = "# A realistic page\n\n";
  for (int n = 0; doc.size() < size; ++n) doc += Section(n);
  return doc;
}

const std::string& Page() {
  static const std::string page = Document(10 * 1024);
  return page;
}

const std::string& Big() {
  static const std::string big = Document(1024 * 1024);
  return big;
}

// cmark-gfm alone: the same options and extensions as MarkdownToHtml, parse and render.
std::string CmarkOnly(const std::string& text) {
  const int options = CMARK_OPT_UNSAFE | CMARK_OPT_SMART | CMARK_OPT_STRIKETHROUGH_DOUBLE_TILDE |
                      CMARK_OPT_VALIDATE_UTF8;
  cmark_gfm_core_extensions_ensure_registered();  // idempotent; the benchmark is one thread
  cmark_parser* parser = cmark_parser_new(options);
  for (const char* name : {"table", "strikethrough", "autolink"}) {
    cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
  }
  cmark_parser_feed(parser, text.data(), text.size());
  cmark_node* root = cmark_parser_finish(parser);
  char* html = cmark_render_html(root, options, cmark_parser_get_syntax_extensions(parser));
  std::string out(html);
  cmark_get_default_mem_allocator()->free(html);
  cmark_node_free(root);
  cmark_parser_free(parser);
  return out;
}

void Run(benchmark::State& state, const std::string& text,
         std::string (*render)(const std::string&)) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(render(text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

std::string Cmark(const std::string& text) { return CmarkOnly(text); }
std::string Passes(const std::string& text) {
  return velto::render::RenderUnsanitized(text, velto::render::Flavor::kPlain);
}
// The sanitizer alone, on the HTML that cmark-gfm and the passes make of `text`.
void RunSanitizer(benchmark::State& state, const std::string& text) {
  const std::string html = Passes(text);
  for (auto _ : state) {
    benchmark::DoNotOptimize(velto::render::SanitizeHtml(html));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
std::string Whole(const std::string& text) { return velto::render::MarkdownToHtml(text); }
// The page with its tildes replaced: no strikethrough, so its parses need not take turns.
const std::string& PageWithoutTildes() {
  static const std::string page = [] {
    std::string out = Page();
    std::ranges::replace(out, '~', '-');
    return out;
  }();
  return page;
}
std::string Github(const std::string& text) { return velto::render::GithubMarkdownToHTML(text); }

void Page_Cmark(benchmark::State& s) { Run(s, Page(), Cmark); }
void Page_CmarkAndPasses(benchmark::State& s) { Run(s, Page(), Passes); }
void Page_SanitizerOnly(benchmark::State& s) { RunSanitizer(s, Page()); }
void Page_MarkdownToHtml(benchmark::State& s) { Run(s, Page(), Whole); }
void Page_GithubMarkdownToHTML(benchmark::State& s) { Run(s, Page(), Github); }
void Big_Cmark(benchmark::State& s) { Run(s, Big(), Cmark); }
void Big_CmarkAndPasses(benchmark::State& s) { Run(s, Big(), Passes); }
void Big_SanitizerOnly(benchmark::State& s) { RunSanitizer(s, Big()); }
void Big_MarkdownToHtml(benchmark::State& s) { Run(s, Big(), Whole); }
void Big_GithubMarkdownToHTML(benchmark::State& s) { Run(s, Big(), Github); }

BENCHMARK(Page_Cmark);
BENCHMARK(Page_CmarkAndPasses);
BENCHMARK(Page_SanitizerOnly);
BENCHMARK(Page_MarkdownToHtml);
BENCHMARK(Page_GithubMarkdownToHTML);
// Renders on several threads at once, as the request threads of saves to different pages do:
// the real time per render falls with the threads as far as the renders run side by side.
void Threads_MarkdownToHtml(benchmark::State& s) { Run(s, Page(), Whole); }
void Threads_MarkdownToHtmlWithoutTildes(benchmark::State& s) {
  Run(s, PageWithoutTildes(), Whole);
}
BENCHMARK(Threads_MarkdownToHtml)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(Threads_MarkdownToHtmlWithoutTildes)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(Big_Cmark)->Unit(benchmark::kMillisecond);
BENCHMARK(Big_CmarkAndPasses)->Unit(benchmark::kMillisecond);
BENCHMARK(Big_SanitizerOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(Big_MarkdownToHtml)->Unit(benchmark::kMillisecond);
BENCHMARK(Big_GithubMarkdownToHTML)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

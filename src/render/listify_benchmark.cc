// The list view (renderList) beside the one Markdown rendering it needs (MarkdownToHtml of the
// list source), for a check list of 300 items, a 10 KB page of mixed Markdown shown as a list,
// and a 1 MB check list. The *_renderList rows over the *_MarkdownToHtml rows of one run give
// what building the list costs on top of the rendering.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "render/listify.h"
#include "render/markdown.h"

namespace {

// Items with links, emphasis and done marks, as a shopping or to-do list has them.
std::string CheckList(size_t size) {
  std::string text;
  for (int n = 0; text.size() < size; ++n) {
    const std::string i = std::to_string(n);
    switch (n % 4) {
      case 0:
        text += "buy " + i + " apples\n";
        break;
      case 1:
        text += "- ~~call [Ann](/ann/view) about " + i + "~~\n";
        break;
      case 2:
        text += "- read *chapter* " + i + " of https://example.com/book\n";
        break;
      default:
        text += "fix the ~~door~~ window " + i + "\n\n";
        break;
    }
  }
  return text;
}

// A page of headings, prose, a table, code and raw HTML, as a page that was not written as a
// list is shown by the list view.
std::string MixedPage(size_t size) {
  std::string text;
  for (int n = 0; text.size() < size; ++n) {
    const std::string i = std::to_string(n);
    text += "## Part " + i + "\n\nSome *emphasis* and a [link](/p" + i +
            "/view). It's \"quoted\" -- see https://example.com/" + i +
            ".\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n```\ncode " + i +
            "\n```\n\n<div class=\"x\"><b>raw</b> html</div>\n\n- ~~done " + i + "~~\n";
  }
  return text;
}

// The list source: each line of two or more bytes as a bullet line.
std::string ListSource(std::string_view text) {
  std::string source;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    const std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (line.size() < 2) continue;
    if (line.front() != '-') source += "- ";
    source.append(line);
    source += '\n';
  }
  return source;
}

const std::string& Checks() {
  static const std::string text = CheckList(10 * 1024);
  return text;
}
const std::string& Mixed() {
  static const std::string text = MixedPage(10 * 1024);
  return text;
}
const std::string& BigChecks() {
  static const std::string text = CheckList(1024 * 1024);
  return text;
}

void RenderSource(benchmark::State& state, const std::string& text) {
  const std::string source = ListSource(text);
  for (auto _ : state) benchmark::DoNotOptimize(velto::render::MarkdownToHtml(source));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void RenderList(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(velto::render::renderList(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void Checks_MarkdownToHtml(benchmark::State& s) { RenderSource(s, Checks()); }
void Checks_renderList(benchmark::State& s) { RenderList(s, Checks()); }
void Mixed_MarkdownToHtml(benchmark::State& s) { RenderSource(s, Mixed()); }
void Mixed_renderList(benchmark::State& s) { RenderList(s, Mixed()); }
void Big_MarkdownToHtml(benchmark::State& s) { RenderSource(s, BigChecks()); }
void Big_renderList(benchmark::State& s) { RenderList(s, BigChecks()); }

BENCHMARK(Checks_MarkdownToHtml);
BENCHMARK(Checks_renderList);
BENCHMARK(Mixed_MarkdownToHtml);
BENCHMARK(Mixed_renderList);
BENCHMARK(Big_MarkdownToHtml)->Unit(benchmark::kMillisecond);
BENCHMARK(Big_renderList)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

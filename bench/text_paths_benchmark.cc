// The UTF-8 and escaping paths shared through base/ (the UTF-8 decoder, the JSON string writer,
// HTML text escaping), measured where the product runs them, on texts that are not ASCII: the
// other benchmarks mostly write English, whose bytes never reach the multi-byte decoder.
//   Texts: "latin" (accents, 1 byte in 8 multi-byte), "cyrillic" (nearly every letter two bytes),
//   "cjk" (three bytes a character) and "mixed" (all of them, emoji, < & " and a few invalid
//   bytes), each about 64 KB.
// The figures are for before/after comparisons of one change (two builds side by side in one
// run); there is no goal of their own.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "api/reply.h"
#include "hystra/diff.h"
#include "page/page.h"
#include "page/page_file.h"
#include "render/highlight.h"
#include "render/sanitize.h"
#include "views/template.h"

namespace {

using namespace velto;

std::string Text(int kind) {
  static const std::vector<std::vector<std::string>> kWords = {
      {"café ", "naïve ", "über ", "the ", "plain ", "words\n", "résumé "},
      {"Привет ", "мир ", "страница ", "текст\n", "и ", "вики "},
      {"頁面", "文字", "維基", "編輯", "。\n", "歷史"},
      {"mixed ", "смесь ", "混合", "🙂 ", "<b>", "a & b ", "\"q\" ", "\xFF", "x\xC3", "é\n"},
  };
  const auto& words = kWords[static_cast<std::size_t>(kind)];
  std::string s;
  for (std::size_t i = 0; s.size() < 64 * 1024; ++i) s += words[(i * 7 + i / 3) % words.size()];
  return s;
}

const char* Name(int kind) {
  static const char* kNames[] = {"latin", "cyrillic", "cjk", "mixed"};
  return kNames[kind];
}

// The page file of a page holding the text, written and read back: the JSON string writer and
// the page-file reader's UTF-8 check.
void BM_PageFileWriteRead(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  page::Page p;
  p.Name = "bench";
  p.Text = hystra::NewHystra(Text(kind), 1);
  p.RenderedPage = "<p>" + Text(kind) + "</p>";
  for (auto _ : state) {
    const std::string bytes = page::EncodePageFile(p);
    page::Page read;
    if (!page::DecodePageFile(bytes, &read).ok()) state.SkipWithError("does not decode");
    benchmark::DoNotOptimize(read);
  }
  state.SetLabel(Name(kind));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(2 * Text(kind).size()));
}
BENCHMARK(BM_PageFileWriteRead)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// A JSON reply carrying the text (what /relinquish sends).
void BM_ReplyBody(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  api::Reply reply(true, "Relinquished");
  reply.Set("text", Text(kind));
  for (auto _ : state) benchmark::DoNotOptimize(reply.Body());
  state.SetLabel(Name(kind));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Text(kind).size()));
}
BENCHMARK(BM_ReplyBody)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// The diff of two versions that differ in a few places along the text (the UTF-8 decoding of
// the stretches between the common start and end).
void BM_DiffUtf8(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string a = Text(kind);
  std::string b = a;
  for (std::size_t at = 1000; at + 10 < b.size(); at += 9000) b.insert(at, "INSERTED ");
  for (auto _ : state) benchmark::DoNotOptimize(hystra::DiffUtf8(a, b, {.timeout_seconds = 0}));
  state.SetLabel(Name(kind));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(a.size() + b.size()));
}
BENCHMARK(BM_DiffUtf8)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// Code points of the whole text and back (the diff engine's decoder and encoder).
void BM_DecodeEncodeUtf8(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string a = Text(kind);
  for (auto _ : state) benchmark::DoNotOptimize(hystra::EncodeUtf8(hystra::DecodeUtf8(a)));
  state.SetLabel(Name(kind));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(a.size()));
}
BENCHMARK(BM_DecodeEncodeUtf8)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// The template's escapers: the text as trusted HTML (checked for UTF-8), as element text, in a
// script string and in a URL.
void BM_TemplateEscapes(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  auto t = views::Template::Compile(
      "t",
      "<div>{{.Html}}</div><p>{{.Text}}</p><script>var t = \"{{.Text}}\";</script>"
      "<a href=\"/{{.Text}}/view\">x</a>");
  if (!t.ok()) std::abort();  // the template above compiles
  views::Data data;
  data["Html"] = views::TrustedHtml{Text(kind)};
  data["Text"] = Text(kind);
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!t->RenderTo(data, out).ok()) state.SkipWithError("does not render");
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(Name(kind));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(4 * Text(kind).size()));
}
BENCHMARK(BM_TemplateEscapes)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// The sanitizer's input check and text escaping, and highlighted code, on the text in
// paragraphs.
void BM_SanitizeAndHighlight(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string text = Text(kind);
  std::string html;
  for (std::size_t at = 0; at < text.size(); at += 2000) {
    html += "<p>" + text.substr(at, 2000) + "</p>\n";
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(render::SanitizeHtml(html));
    benchmark::DoNotOptimize(render::HighlightCode("go", text));
  }
  state.SetLabel(Name(kind));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(html.size() + text.size()));
}
BENCHMARK(BM_SanitizeAndHighlight)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// The page dispatcher without the network: a 10 KB page with 100 edits in a temporary data
// folder, each command through handlePageRequest with the real template. BM_ViewPlusListItems
// adds what the view would cost if it also built the list items (which only the list view
// shows), so the two side by side give the saving of building them for the list view alone.
// BM_DiffLastEdit and BM_DiffFirstToLast time the diff view of that page (one word changed;
// a hundred); BM_ViewWithLinks is the view of a page of 100 wiki links to distinct pages, half
// of them missing, and BM_MarkLinks the red-link pass of that view alone (100 file-status
// look-ups), for comparing with the view it is part of. BM_Listing/N is the directory listing
// /ls/view of N page files (1,500-byte texts with 20 edits), warm as a served listing is.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/log.h"
#include "page/file_store.h"
#include "page/file_system.h"
#include "page/page.h"
#include "page/page_file.h"
#include "render/listify.h"
#include "render/markdown.h"
#include "views/red_links.h"
#include "views/views.h"

namespace velto::views {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPage = "bench";
constexpr const char* kLinksPage = "links";

struct Fixture {
  Fixture() {
    log::SetLevel(log::kInfo);
    folder = fs::temp_directory_path() / ("velto-views-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    store.emplace(folder.string(), files);
    std::string text;
    for (int i = 0; text.size() < 10240; ++i) {
      if (i % 40 == 0) text += "\n## Part " + std::to_string(i / 40) + "\n\n";
      text += "- word" + std::to_string(i) + " and some more words\n";
    }
    page::Page p = page::FreshPage(kPage);
    const int64_t start = 1'700'000'000'000'000'000;
    for (int e = 0; e < 100; ++e) {
      std::string edited = text;
      edited.replace(edited.find("word" + std::to_string(e) + " "), 4, "edit");
      p.Text.Update(edited, start + e * 5'000'000'000LL);
    }
    p.RenderedPage = render::MarkdownToHtml(p.Text.CurrentText);
    const Status saved = store->Modify(kPage, [&](page::Page& stored) {
      stored = p;
      return page::Change::kSave;
    });
    if (!saved.ok()) std::abort();
    first = p.Text.Diffs.begin()->first;
    last = p.Text.LastEditTime();
    std::string links;
    auto save = [&](const std::string& name, const std::string& words) {
      const Status s = store->Modify(name, [&](page::Page& stored) {
        stored.Update(words);
        return page::Change::kSave;
      });
      if (!s.ok()) std::abort();
    };
    for (int i = 0; i < 100; ++i) {
      const std::string name = "Linked page " + std::to_string(i);
      links += "- [[" + name + "]]\n";
      if (i % 2 == 0) save(name, "here");
    }
    save(kLinksPage, links);
    auto loaded = loadTemplates({"index.tmpl"});
    if (!loaded.ok()) std::abort();
    templates = std::move(*loaded);
  }
  ~Fixture() { fs::remove_all(folder); }

  http::Response Serve(const std::string& command, const std::string& query = "",
                       const char* name = kPage) const {
    auto request = http::Request::FromTarget("GET", std::string("/") + name + command + query);
    if (!request.ok()) std::abort();
    request->params = {{"page", name}, {"command", command}};
    return handlePageRequest({*store, templates}, *request);
  }

  fs::path folder;
  page::PosixFileSystem files;
  mutable std::optional<page::FileStore> store;  // reads change nothing
  int64_t first = 0;
  int64_t last = 0;
  TemplateSet templates;
};

const Fixture& Shared() {
  static const Fixture fixture;
  return fixture;
}

void ServeCommand(benchmark::State& state, const std::string& command) {
  const Fixture& f = Shared();
  std::size_t bytes = 0;
  for (auto _ : state) {
    http::Response r = f.Serve(command);
    bytes = r.body.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void BM_View(benchmark::State& state) { ServeCommand(state, "/view"); }
void BM_Edit(benchmark::State& state) { ServeCommand(state, "/edit"); }
void BM_Raw(benchmark::State& state) { ServeCommand(state, "/raw"); }
void BM_List(benchmark::State& state) { ServeCommand(state, "/list"); }
void BM_History(benchmark::State& state) { ServeCommand(state, "/history"); }

void BM_DiffLastEdit(benchmark::State& state) {
  const Fixture& f = Shared();
  const std::string query = "?version=" + std::to_string(f.last);
  for (auto _ : state) benchmark::DoNotOptimize(f.Serve("/diff", query));
}

void BM_DiffFirstToLast(benchmark::State& state) {
  const Fixture& f = Shared();
  const std::string query =
      "?version=" + std::to_string(f.last) + "&against=" + std::to_string(f.first);
  for (auto _ : state) benchmark::DoNotOptimize(f.Serve("/diff", query));
}

void BM_ViewWithLinks(benchmark::State& state) {
  const Fixture& f = Shared();
  for (auto _ : state) benchmark::DoNotOptimize(f.Serve("/view", "", kLinksPage));
}

void BM_MarkLinks(benchmark::State& state) {
  const Fixture& f = Shared();
  const std::string html = f.store->Open(kLinksPage)->RenderedPage;
  std::size_t missing = 0;
  for (auto _ : state) {
    RedLinks marker([&](std::string_view name) { return *f.store->Holds(name); }, page::FileName);
    const std::string out = marker.Mark(html);
    missing = marker.lookups();
    benchmark::DoNotOptimize(out);
  }
  state.counters["lookups"] = static_cast<double>(missing);
}

void BM_ViewPlusListItems(benchmark::State& state) {
  const Fixture& f = Shared();
  const std::string text = f.store->Open(kPage)->Text.CurrentText;
  for (auto _ : state) {
    http::Response r = f.Serve("/view");
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(render::renderList(text));
  }
}

BENCHMARK(BM_View);
BENCHMARK(BM_ViewPlusListItems);
BENCHMARK(BM_Edit);
BENCHMARK(BM_Raw);
BENCHMARK(BM_List);
BENCHMARK(BM_History);
BENCHMARK(BM_DiffLastEdit);
BENCHMARK(BM_DiffFirstToLast);
BENCHMARK(BM_ViewWithLinks);
BENCHMARK(BM_MarkLinks);

// A data folder of `count` page files written directly (no fsync), with its store.
struct ListingFixture {
  explicit ListingFixture(int count) {
    log::SetLevel(log::kInfo);
    folder = fs::temp_directory_path() /
             ("velto-listing-bench-" + std::to_string(::getpid()) + "-" + std::to_string(count));
    fs::create_directories(folder);
    std::string text;
    for (int i = 0; text.size() < 1500; ++i) text += "word" + std::to_string(i) + " ";
    for (int i = 0; i < count; ++i) {
      page::Page p = page::FreshPage("page" + std::to_string(i));
      for (int e = 0; e < 20; ++e) {
        p.Text.Update(text + std::to_string(e), 1'700'000'000'000'000'000 + e * 1'000'000'000LL);
      }
      std::ofstream(folder / page::FileName(p.Name)) << page::EncodePageFile(p);
    }
    store.emplace(folder.string(), files);
    auto loaded = loadTemplates({"index.tmpl"});
    if (!loaded.ok()) std::abort();
    templates = std::move(*loaded);
  }
  ~ListingFixture() { fs::remove_all(folder); }

  fs::path folder;
  page::PosixFileSystem files;
  std::optional<page::FileStore> store;
  TemplateSet templates;
};

void BM_Listing(benchmark::State& state) {
  static std::map<int64_t, std::unique_ptr<ListingFixture>> fixtures;
  auto& f = fixtures[state.range(0)];
  if (!f) f = std::make_unique<ListingFixture>(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto request = http::Request::FromTarget("GET", "/ls/view");
    if (!request.ok()) std::abort();
    request->params = {{"page", "ls"}, {"command", "/view"}};
    http::Response r = handlePageRequest({*f->store, f->templates}, *request);
    bytes = r.body.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Listing)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velto::views

BENCHMARK_MAIN();

// The PostgreSQL store's listing: 10,000 pages with 20 edits each (as BM_DirectoryList of
// page_bench), listed by PgStore::List from one query, on a server of the benchmark's own
// (pg_testing.h). Goal: under 20 ms. The view and save rates are measured over HTTP by
// bench/postgres.sh.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "page/page.h"
#include "page/page_file.h"
#include "page/pg_store.h"
#include "page/pg_testing.h"

namespace velto::page {
namespace {

struct Fixture {
  std::unique_ptr<TempPostgres> server;
  std::unique_ptr<PgStore> store;
};

Fixture& Listing() {
  static Fixture f = [] {
    Fixture made;
    auto started = TempPostgres::Start();
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().message.c_str());
      std::exit(1);
    }
    made.server.reset(*started);
    auto url = made.server->NewDatabase();
    auto store = PgStore::Connect(*url, 4);
    if (!store) std::exit(1);
    made.store = std::move(*store);
    for (int i = 0; i < 10'000; ++i) {
      const std::string name = "page" + std::to_string(i);
      Page p = FreshPage(name);
      std::string text(1500, 'x');
      for (int e = 0; e < 20; ++e) {
        text[static_cast<std::size_t>(e)] = static_cast<char>('a' + e);
        p.Update(text);
      }
      if (!made.store->PutRecord(FileName(name), EncodePageFile(p))) std::exit(1);
    }
    return made;
  }();
  return f;
}

void BM_PgList(benchmark::State& state) {
  PgStore& store = *Listing().store;
  for (auto _ : state) {
    auto listed = store.List();
    if (!listed || listed->Names.size() != 10'000) {
      state.SkipWithError("the listing failed");
      break;
    }
    benchmark::DoNotOptimize(listed->Names.data());
  }
}
BENCHMARK(BM_PgList)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velto::page

BENCHMARK_MAIN();

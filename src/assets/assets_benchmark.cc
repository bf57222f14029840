// What a static-file request pays for an asset: decompressing it again on every read (Asset)
// against handing out the stored gzip stream (AssetGzip), for the largest and a small asset.
// Run: build-foundation/src/assets/assets_bench
#include <benchmark/benchmark.h>

#include "assets/assets.h"

namespace {

void BM_AssetDecompress(benchmark::State& state, const char* name) {
  for (auto _ : state) {
    auto bytes = velto::assets::Asset(name);
    benchmark::DoNotOptimize(bytes);
  }
  auto bytes = velto::assets::Asset(name);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes.ok() ? bytes->size() : 0));
}

void BM_AssetStoredGzip(benchmark::State& state, const char* name) {
  for (auto _ : state) {
    auto stream = velto::assets::AssetGzip(name);
    benchmark::DoNotOptimize(stream);
  }
}

void BM_ContentType(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(velto::assets::contentType("static/img/velto/manifest.json"));
  }
}

BENCHMARK_CAPTURE(BM_AssetDecompress, jquery, "static/js/jquery-1.8.3.js");
BENCHMARK_CAPTURE(BM_AssetStoredGzip, jquery, "static/js/jquery-1.8.3.js");
BENCHMARK_CAPTURE(BM_AssetDecompress, base_css, "static/css/base-min.css");
BENCHMARK_CAPTURE(BM_AssetStoredGzip, base_css, "static/css/base-min.css");
BENCHMARK(BM_ContentType);

}  // namespace

BENCHMARK_MAIN();

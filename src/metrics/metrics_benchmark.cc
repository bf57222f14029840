// What counting one request costs: a status counter and a latency observation, as the server
// does for each reply, on a shard of the counting thread's own (the server keeps one per
// network thread) and, for comparison, on one shared by every thread.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>

#include "metrics/metrics.h"

namespace velto::metrics {
namespace {

struct Shard {
  std::array<Counter, 500> byStatus;
  Histogram latency;
};

std::array<Shard, 64> g_shards;

void Count(Shard& s, int64_t ns) {
  s.byStatus[200].Add();
  s.latency.Observe(std::chrono::nanoseconds(ns));
}

void BM_CountOwnShard(benchmark::State& state) {
  Shard& mine = g_shards[static_cast<std::size_t>(state.thread_index())];
  int64_t ns = 150'000;
  for (auto _ : state) {
    Count(mine, ns);
    ns ^= 1;
  }
}
BENCHMARK(BM_CountOwnShard)->ThreadRange(1, 8)->UseRealTime();

void BM_CountSharedShard(benchmark::State& state) {
  int64_t ns = 150'000;
  for (auto _ : state) {
    Count(g_shards[63], ns);
    ns ^= 1;
  }
}
BENCHMARK(BM_CountSharedShard)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
}  // namespace velto::metrics

BENCHMARK_MAIN();

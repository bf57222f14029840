// Process metrics in the Prometheus text format (version 0.0.4): counters, gauges and latency
// histograms that the request path and the page store update, and the writer that turns them
// into the text served on the metrics listener.
//
// Cost on the hot path: Counter::Add, Gauge::Add and Histogram::Observe are one to three
// relaxed atomic additions and take no lock; readers (the writer) see each value as it was at
// some moment, not all values at one instant. Every type here is safe to use from any number of
// threads at once.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::metrics {

// A count that only goes up.
class Counter {
 public:
  void Add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// A value that goes up and down.
class Gauge {
 public:
  void Add(int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// The upper bounds (seconds) of the buckets of every latency histogram, from 100 µs to 10 s;
// a last bucket (+Inf) takes the rest.
inline constexpr std::array<double, 16> kLatencyBounds = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
    0.05,   0.1,     0.25,   0.5,   1,     2.5,   5,     10};

// A latency histogram over kLatencyBounds.
class Histogram {
 public:
  // What a histogram held when read: per-bucket counts (not cumulative; the last is +Inf),
  // the total count and the sum of the observations in nanoseconds.
  struct Snapshot {
    std::array<uint64_t, kLatencyBounds.size() + 1> buckets{};
    uint64_t count = 0;
    uint64_t sum_ns = 0;
  };

  // Counts one observation; a negative duration counts as zero.
  void Observe(std::chrono::nanoseconds duration);
  // Adds this histogram's values to `into` (so shards can be summed).
  void AddTo(Snapshot& into) const;

 private:
  std::array<std::atomic<uint64_t>, kLatencyBounds.size() + 1> buckets_{};
  std::atomic<uint64_t> sum_ns_{0};
};

// The page store's figures, process-wide: every Save of a page, the failed ones, the time of
// each fsync of a page file or of the data folder, and the file store's page cache (reads it
// answered and did not, the bytes and entries it holds).
struct StoreMetrics {
  Counter saves;
  Counter failed_saves;
  Histogram fsync;
  Counter page_cache_hits;
  Counter page_cache_misses;
  Gauge page_cache_bytes;
  Gauge page_cache_entries;
};
StoreMetrics& Store();

// Label pairs of one sample, written in the order given.
using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

// Builds the text of one scrape. Family() starts a metric family with its HELP and TYPE lines;
// the samples of that family follow. Label values are escaped (backslash, double quote, line
// feed); names are the caller's and must be valid metric names.
class TextWriter {
 public:
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, const Labels& labels, uint64_t value);
  void Sample(std::string_view name, const Labels& labels, int64_t value);
  void Sample(std::string_view name, const Labels& labels, double value);
  // The _bucket (cumulative, with "le"), _sum (seconds) and _count samples of a histogram.
  void WriteHistogram(std::string_view name, const Labels& labels, const Histogram::Snapshot& h);

  const std::string& text() const { return out_; }

 private:
  void Head(std::string_view name, const Labels& labels, std::string_view extra_name = {},
            std::string_view extra_value = {});
  std::string out_;
};

// "velto_…" text for the figures of this module (store metrics), appended to `w`.
void WriteStore(TextWriter& w);

}  // namespace velto::metrics

/*
 * Tests the histogram and the text writer without a server or the process-wide store. Histograms
 * are read through AddTo into a fresh Snapshot, which starts at zero, and the writer is judged by
 * the exact text it builds. Bucket numbers in the expectations are indexes into kLatencyBounds,
 * with one more for +Inf.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velto::metrics {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// "le" is an upper bound that includes itself: an observation exactly at a bound belongs to
// that bucket, one nanosecond more to the next.
TEST(Histogram, BucketsIncludeTheirUpperBound) {
  struct Case {
    nanoseconds at;
    std::size_t bucket;
    const char* why;
  } cases[] = {
      {nanoseconds(0), 0, "zero is in the first bucket"},
      {nanoseconds(-5), 0, "a clock that stepped back counts as zero"},
      {microseconds(100), 0, "exactly the first bound"},
      {microseconds(100) + nanoseconds(1), 1, "just above it"},
      {milliseconds(1), 3, "1 ms"},
      {std::chrono::seconds(10), kLatencyBounds.size() - 1, "exactly the last bound"},
      {std::chrono::seconds(11), kLatencyBounds.size(), "beyond every bound: +Inf"},
  };
  for (const auto& c : cases) {
    // A new histogram for each case: with a total of 1, finding 1 in the expected bucket proves
    // that the others are empty.
    Histogram h;
    h.Observe(c.at);
    Histogram::Snapshot s;
    h.AddTo(s);
    EXPECT_EQ(s.count, 1u) << c.why;
    EXPECT_EQ(s.buckets[c.bucket], 1u) << c.why;
  }
}

TEST(Histogram, ShardsSumAndConcurrentObservationsAreAllCounted) {
  Histogram a, b;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the thread
    // runs. Odd threads use a and even ones b, so each histogram is updated by two threads at
    // once.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i) (t % 2 ? a : b).Observe(milliseconds(2));
    });
  }
  // Only after the joins are all relaxed additions sure to be visible here, which makes exact
  // totals a fair expectation.
  for (auto& t : threads) t.join();
  Histogram::Snapshot s;
  a.AddTo(s);
  b.AddTo(s);
  EXPECT_EQ(s.count, 40000u);
  EXPECT_EQ(s.buckets[4], 40000u);  // 2 ms is in (1 ms, 2.5 ms]
  // 80,000,000,000 ns does not fit into 32 bits, hence the 64-bit factor.
  EXPECT_EQ(s.sum_ns, uint64_t{40000} * 2'000'000);
}

TEST(TextWriter, WritesFamiliesSamplesAndCumulativeBuckets) {
  TextWriter w;
  w.Family("velto_x_total", "counter", "Things.");
  w.Sample("velto_x_total", {}, uint64_t{3});
  // Label values are escaped: a route pattern or page text may hold any of these.
  w.Sample("velto_x_total", {{"route", "a\"b\\c\nd"}}, uint64_t{4});
  // 50 µs goes to bucket 0 and 3 ms to bucket 5, so the running total is 1 up to 0.0025 and 2 from
  // 0.005 on; the sum is 3,050,000 ns, or 0.00305 s.
  Histogram h;
  h.Observe(microseconds(50));
  h.Observe(milliseconds(3));
  Histogram::Snapshot s;
  h.AddTo(s);
  w.Family("velto_t_seconds", "histogram", "Times.");
  w.WriteHistogram("velto_t_seconds", {{"route", "/"}}, s);
  const std::string& t = w.text();
  // The first "velto_t" stands in the HELP line of the second family, so the compared part ends
  // with "# HELP ".
  EXPECT_EQ(t.substr(0, t.find("velto_t")),
            "# HELP velto_x_total Things.\n# TYPE velto_x_total counter\n"
            "velto_x_total 3\n"
            "velto_x_total{route=\"a\\\"b\\\\c\\nd\"} 4\n"
            "# HELP ");
  EXPECT_NE(t.find("velto_t_seconds_bucket{route=\"/\",le=\"0.0001\"} 1\n"), std::string::npos) << t;
  EXPECT_NE(t.find("velto_t_seconds_bucket{route=\"/\",le=\"0.0025\"} 1\n"), std::string::npos) << t;
  EXPECT_NE(t.find("velto_t_seconds_bucket{route=\"/\",le=\"0.005\"} 2\n"), std::string::npos) << t;
  EXPECT_NE(t.find("velto_t_seconds_bucket{route=\"/\",le=\"+Inf\"} 2\n"), std::string::npos) << t;
  EXPECT_NE(t.find("velto_t_seconds_sum{route=\"/\"} 0.00305\n"), std::string::npos) << t;
  EXPECT_NE(t.find("velto_t_seconds_count{route=\"/\"} 2\n"), std::string::npos) << t;
}

}  // namespace
}  // namespace velto::metrics

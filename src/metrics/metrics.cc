/*
 * Records latencies and writes metrics as scrape text. Observe puts each duration into a single
 * bucket and adds it to a sum, AddTo adds those figures to a plain Snapshot, and WriteHistogram
 * turns them into the running totals the format wants. Sample lines get their name and labels from
 * Head and are appended to one string, so the order of calls is the order of the text: Family
 * first, then its samples. WriteStore does this for the process-wide figures behind Store.
 */
#include "metrics/metrics.h"

#include <fmt/format.h>

namespace velto::metrics {

namespace {

// kLatencyBounds in whole nanoseconds, for the comparisons of Observe.
constexpr std::array<int64_t, kLatencyBounds.size()> BoundsNs() {
  std::array<int64_t, kLatencyBounds.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The cast cuts off the fraction, so 0.5 is added to round to the nearest nanosecond: a
    // product that lands just under 100000 still becomes 100000. Otherwise an observation exactly
    // at a bound could slip into the next bucket.
    out[i] = static_cast<int64_t>(kLatencyBounds[i] * 1e9 + 0.5);
  }
  return out;
}
constexpr std::array<int64_t, kLatencyBounds.size()> kBoundsNs = BoundsNs();

}  // namespace

void Histogram::Observe(std::chrono::nanoseconds duration) {
  const int64_t ns = duration.count() < 0 ? 0 : duration.count();
  // Looks for the first bound that is not below ns. 150 µs passes 100000 and stops at 250000, so i
  // is 1; beyond the last bound i ends at kBoundsNs.size(), which is the extra +Inf element of
  // buckets_.
  std::size_t i = 0;
  while (i < kBoundsNs.size() && ns > kBoundsNs[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  // The bucket and the sum are updated separately, so a reader in between can see an observation
  // in one and not yet in the other.
  sum_ns_.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
}

void Histogram::AddTo(Snapshot& into) const {
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    const uint64_t n = buckets_[i].load(std::memory_order_relaxed);
    into.buckets[i] += n;
    // The count is built from the same bucket values just read, so it agrees with them even while
    // other threads observe.
    into.count += n;
  }
  into.sum_ns += sum_ns_.load(std::memory_order_relaxed);
}

StoreMetrics& Store() {
  // Built on the first call; the language makes that initialization safe when several threads
  // arrive together.
  static StoreMetrics store;
  return store;
}

void TextWriter::Family(std::string_view name, std::string_view type, std::string_view help) {
  // All three texts are written as they are, so a line feed in the help text would break the line.
  fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// Writes a sample line up to and including the blank before the value; the caller must append the
// value and the line feed. The extra label comes last, as in x_bucket{route="/",le="0.005"}.
void TextWriter::Head(std::string_view name, const Labels& labels, std::string_view extra_name,
                      std::string_view extra_value) {
  out_ += name;
  if (labels.empty() && extra_name.empty()) {
    out_ += ' ';
    return;
  }
  out_ += '{';
  bool first = true;
  auto label = [&](std::string_view key, std::string_view value) {
    if (!first) out_ += ',';
    first = false;
    out_ += key;
    out_ += "=\"";
    for (char c : value) {
      if (c == '\\') out_ += "\\\\";
      else if (c == '"') out_ += "\\\"";
      else if (c == '\n') out_ += "\\n";
      else out_ += c;
    }
    out_ += '"';
  };
  for (const auto& [key, value] : labels) label(key, value);
  if (!extra_name.empty()) label(extra_name, extra_value);
  out_ += "} ";
}

void TextWriter::Sample(std::string_view name, const Labels& labels, uint64_t value) {
  Head(name, labels);
  fmt::format_to(std::back_inserter(out_), "{}\n", value);
}

void TextWriter::Sample(std::string_view name, const Labels& labels, int64_t value) {
  Head(name, labels);
  fmt::format_to(std::back_inserter(out_), "{}\n", value);
}

void TextWriter::Sample(std::string_view name, const Labels& labels, double value) {
  Head(name, labels);
  fmt::format_to(std::back_inserter(out_), "{}\n", value);
}

void TextWriter::WriteHistogram(std::string_view name, const Labels& labels,
                           const Histogram::Snapshot& h) {
  const std::string bucket = std::string(name) + "_bucket";
  // A bucket in the text counts everything up to its bound, hence the running total: buckets 1, 0,
  // 2 are written as 1, 1, 3.
  uint64_t cumulative = 0;
  for (std::size_t i = 0; i < h.buckets.size(); ++i) {
    cumulative += h.buckets[i];
    // The last bucket has no entry in kLatencyBounds, so the index must be checked before it is
    // used there.
    const std::string le = i < kLatencyBounds.size() ? fmt::format("{}", kLatencyBounds[i]) : "+Inf";
    Head(bucket, labels, "le", le);
    fmt::format_to(std::back_inserter(out_), "{}\n", cumulative);
  }
  Head(std::string(name) + "_sum", labels);
  fmt::format_to(std::back_inserter(out_), "{}\n", static_cast<double>(h.sum_ns) / 1e9);
  Head(std::string(name) + "_count", labels);
  // After the loop this is the value of the +Inf bucket, which _count has to equal.
  fmt::format_to(std::back_inserter(out_), "{}\n", cumulative);
}

void WriteStore(TextWriter& w) {
  StoreMetrics& s = Store();
  w.Family("velto_page_saves_total", "counter", "Saves of a page file, failed ones included.");
  w.Sample("velto_page_saves_total", {}, s.saves.Value());
  w.Family("velto_page_save_failures_total", "counter",
           "Saves of a page file that failed (the client was told).");
  w.Sample("velto_page_save_failures_total", {}, s.failed_saves.Value());
  w.Family("velto_fsync_duration_seconds", "histogram",
           "Time of each fsync of a page file or of the data folder.");
  Histogram::Snapshot fsync;
  s.fsync.AddTo(fsync);
  w.WriteHistogram("velto_fsync_duration_seconds", {}, fsync);
  w.Family("velto_page_cache_reads_total", "counter",
           "Reads of a page without its history, by whether the page cache answered them.");
  w.Sample("velto_page_cache_reads_total", {{"result", "hit"}}, s.page_cache_hits.Value());
  w.Sample("velto_page_cache_reads_total", {{"result", "miss"}}, s.page_cache_misses.Value());
  w.Family("velto_page_cache_bytes", "gauge",
           "Memory held by the page cache, as counted against its bound.");
  w.Sample("velto_page_cache_bytes", {}, s.page_cache_bytes.Value());
  w.Family("velto_page_cache_entries", "gauge", "Pages held by the page cache.");
  w.Sample("velto_page_cache_entries", {}, s.page_cache_entries.Value());
}

}  // namespace velto::metrics

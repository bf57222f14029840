// Benchmarks of the versioned text, with Google's reference diff-match-patch (Python, run by
// /usr/bin/python3 when it can import diff_match_patch) timed on the same pairs in the same run.
// At the end a table gives the ratios: reference / ours for the diffs, Update / memcmp for the
// small edit, and the 10,000-edit rebuild over the 1,000-edit one.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "hystra/hystra.h"

namespace velto::hystra {
namespace {

constexpr int64_t kT0 = 1'700'000'000'000'000'000;

// Prose-like text: lines of words drawn from a skewed vocabulary, about `bytes` long.
std::string Prose(uint32_t seed, size_t bytes) {
  std::mt19937 rng(seed);
  std::vector<std::string> words;
  for (int i = 0; i < 400; ++i) {
    std::string w;
    for (size_t n = 2 + rng() % 8; n > 0; --n) w.push_back(static_cast<char>('a' + rng() % 26));
    words.push_back(w);
  }
  std::string text;
  size_t line = 0;
  while (text.size() < bytes) {
    // Skewed: small indices (common words) are much more likely.
    const size_t index = static_cast<size_t>(words.size() * std::pow(rng() / 4294967296.0, 3));
    text += words[index];
    line += words[index].size() + 1;
    if (line > 60 + rng() % 20) {
      text += rng() % 6 == 0 ? ".\n\n" : "\n";
      line = 0;
    } else {
      text += ' ';
    }
  }
  return text;
}

// `text` with `fraction` of its lines replaced by other text.
std::string ChangeLines(const std::string& text, double fraction, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    if (rng() / 4294967296.0 < fraction) {
      out += "a changed line " + std::to_string(rng()) + "\n";
    } else {
      out.append(text, start, end - start);
    }
    start = end;
  }
  return out;
}

struct Pair {
  std::string name;
  std::string a, b;
};

const std::vector<Pair>& Pairs() {
  static const std::vector<Pair> pairs = [] {
    const std::string base = Prose(1, 100'000);
    std::string small = base;
    small.insert(base.size() / 2, "small edit");
    // One 2 KB paragraph (no line breaks) with about a fifth of its words replaced: the
    // character-level search itself, without the line pass to help.
    std::string paragraph = Prose(5, 2'000);
    std::replace(paragraph.begin(), paragraph.end(), '\n', ' ');
    std::string rewritten;
    std::mt19937 rng(6);
    for (size_t start = 0; start < paragraph.size();) {
      size_t end = paragraph.find(' ', start);
      end = end == std::string::npos ? paragraph.size() : end + 1;
      rewritten += rng() % 5 == 0 ? "other " : paragraph.substr(start, end - start);
      start = end;
    }
    return std::vector<Pair>{
        {"small_edit_100KB", base, small},
        {"one_percent_lines_100KB", base, ChangeLines(base, 0.01, 2)},
        {"unrelated_100KB", base, Prose(3, 100'000)},
        {"paragraph_rewrite_2KB", paragraph, rewritten},
    };
  }();
  return pairs;
}

void BM_Diff(benchmark::State& state) {
  const Pair& p = Pairs()[static_cast<size_t>(state.range(0))];
  state.SetLabel(p.name);
  for (auto _ : state) {
    auto diffs = DiffUtf8(p.a, p.b);
    benchmark::DoNotOptimize(diffs);
  }
}
BENCHMARK(BM_Diff)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Diff)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Diff)->Arg(3)->Unit(benchmark::kMicrosecond);

// Update alternates between the two texts of a pair, so every call records an edit.
void BM_Update(benchmark::State& state) {
  const Pair& p = Pairs()[static_cast<size_t>(state.range(0))];
  state.SetLabel(p.name);
  Hystra h;
  h.CurrentText = p.a;
  int64_t t = kT0;
  bool to_b = true;
  for (auto _ : state) {
    h.Update(to_b ? p.b : p.a, ++t);
    to_b = !to_b;
    if (h.Diffs.size() > 10'000) h.Diffs.clear();
  }
}
BENCHMARK(BM_Update)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

void BM_Memcmp100KB(benchmark::State& state) {
  const std::string a = Pairs()[0].a;
  const std::string b = a;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memcmp(a.data(), b.data(), a.size()));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Memcmp100KB)->Unit(benchmark::kMicrosecond);

// A 10 KB page with `edits` small edits, one second apart (so every edit is a major one).
const Hystra& History(int edits) {
  static std::map<int, Hystra> cache;
  auto it = cache.find(edits);
  if (it != cache.end()) return it->second;
  std::mt19937 rng(static_cast<uint32_t>(edits));
  std::string text = Prose(4, 10'000);
  Hystra h;
  for (int i = 0; i < edits; ++i) {
    const size_t at = rng() % text.size();
    // Deletions and insertions keep the page near 10 KB all along the history.
    if (text.size() > 10'000) {
      text.erase(at, 1 + rng() % 20);
    } else {
      text.insert(at, "word" + std::to_string(i) + " ");
    }
    h.Update(text, kT0 + int64_t{i} * 1'000'000'000);
  }
  return cache.emplace(edits, std::move(h)).first->second;
}

void BM_GetPreviousByTimestamp(benchmark::State& state) {
  const Hystra& h = History(static_cast<int>(state.range(0)));
  const std::vector<int64_t> keys = h.GetSnapshots();
  const int64_t middle = keys[keys.size() / 2];
  for (auto _ : state) {
    auto text = h.GetPreviousByTimestamp(middle);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_GetPreviousByTimestamp)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_GetMajorSnapshotsAndChangeSums(benchmark::State& state) {
  const Hystra& h = History(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto both = h.GetMajorSnapshotsAndChangeSums(60);
    benchmark::DoNotOptimize(both);
  }
}
BENCHMARK(BM_GetMajorSnapshotsAndChangeSums)->Arg(10'000)->Unit(benchmark::kMillisecond);

// The reference side: seconds per diff_main call for each pair, with its default settings
// (a one-second time limit, as Update uses).
constexpr char kReferenceScript[] = R"(
import sys, time, diff_match_patch
dmp = diff_match_patch.diff_match_patch()
for path in sys.argv[1:]:
    a, b = open(path, encoding='utf-8').read().split('\0')
    n, start = 0, time.perf_counter()
    while True:
        dmp.diff_main(a, b)
        n += 1
        elapsed = time.perf_counter() - start
        if elapsed > 1.0 or n >= 1000:
            break
    print(elapsed / n)
)";

std::vector<double> ReferenceSeconds() {
  if (std::system("/usr/bin/python3 -c 'import diff_match_patch' >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "reference diff_match_patch not importable by /usr/bin/python3\n");
    return {};
  }
  const auto dir =
      std::filesystem::temp_directory_path() / ("hystra_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string command = "/usr/bin/python3 " + (dir / "ref.py").string();
  std::ofstream(dir / "ref.py") << kReferenceScript;
  for (size_t i = 0; i < Pairs().size(); ++i) {
    const auto path = dir / ("pair" + std::to_string(i));
    std::ofstream(path, std::ios::binary) << Pairs()[i].a << '\0' << Pairs()[i].b;
    command += " " + path.string();
  }
  std::vector<double> seconds;
  if (FILE* out = ::popen(command.c_str(), "r")) {
    double s;
    while (std::fscanf(out, "%lf", &s) == 1) seconds.push_back(s);
    ::pclose(out);
  }
  std::filesystem::remove_all(dir);
  return seconds;
}

// Collects real time per iteration (ns) by benchmark name, beside the usual console output.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      ns[r.benchmark_name()] =
          r.GetAdjustedRealTime() * (r.time_unit == benchmark::kMicrosecond   ? 1e3
                                     : r.time_unit == benchmark::kMillisecond ? 1e6
                                                                              : 1.0);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns;
};

}  // namespace
}  // namespace velto::hystra

int main(int argc, char** argv) {
  using velto::hystra::Pairs;
  benchmark::Initialize(&argc, argv);
  velto::hystra::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  const auto& ns = collector.ns;
  auto get = [&](const std::string& name) {
    auto it = ns.find(name);
    return it == ns.end() ? 0.0 : it->second;
  };
  std::printf("\n%-28s %14s %14s %10s\n", "pair", "ours (us)", "reference (us)", "ratio");
  // The reference side runs only when the diff benchmarks ran.
  const std::vector<double> reference =
      get("BM_Diff/0") > 0 ? velto::hystra::ReferenceSeconds() : std::vector<double>();
  const char* names[] = {"BM_Diff/0", "BM_Diff/1", "BM_Diff/2/iterations:3", "BM_Diff/3"};
  for (size_t i = 0; i < Pairs().size() && i < reference.size(); ++i) {
    const double ours_us = get(names[i]) / 1e3;
    const double ref_us = reference[i] * 1e6;
    std::printf("%-28s %14.1f %14.1f %9.1fx\n", Pairs()[i].name.c_str(), ours_us, ref_us,
                ours_us > 0 ? ref_us / ours_us : 0.0);
  }
  const double memcmp_ns = get("BM_Memcmp100KB");
  if (memcmp_ns > 0) {
    std::printf("Update small edit / memcmp 100KB: %.1fx  (diff alone: %.1fx)\n",
                get("BM_Update/0") / memcmp_ns, get("BM_Diff/0") / memcmp_ns);
  }
  const double r1k = get("BM_GetPreviousByTimestamp/1000");
  if (r1k > 0) {
    std::printf("GetPreviousByTimestamp 10,000 edits / 1,000 edits: %.1fx\n",
                get("BM_GetPreviousByTimestamp/10000") / r1k);
  }
  benchmark::Shutdown();
  return 0;
}

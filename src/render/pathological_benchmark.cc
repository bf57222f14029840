// MarkdownToHtml and GithubMarkdownToHTML of each pathological input (render/
// pathological_inputs.h) at 100 KB and 1 MB, beside ordinary prose of the same size in the same
// run. Goal: every input renders within 10x the time of the prose. After the runs a table of
// the ratios is printed, and written as benchmark lines to $BENCH_OUT/pathological.tsv when
// BENCH_OUT is set (bench/run_all sets it; the lines join its summary).
//
//   build/src/render/pathological_bench [--benchmark_min_time=0.2] [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "render/markdown.h"
#include "render/pathological_inputs.h"

namespace {

using velto::render::testing::PathologicalInput;

constexpr size_t kSizes[] = {100'000, 1'000'000};
constexpr double kGoal = 10;

struct Flavour {
  const char* name;
  const char* column;  // heading of its columns in the table
  std::string (*render)(std::string_view);
};
const Flavour kFlavours[] = {{"MarkdownToHtml", "page", velto::render::MarkdownToHtml},
                             {"GithubMarkdownToHTML", "version", velto::render::GithubMarkdownToHTML}};



// Seconds per rendering, by flavour, input name ("plain" for the prose) and size.
std::map<std::tuple<std::string, std::string, size_t>, double>& Seconds() {
  static std::map<std::tuple<std::string, std::string, size_t>, double> seconds;
  return seconds;
}

void Render(benchmark::State& state, const Flavour& flavour, const std::string& name,
            size_t size, const std::string& text) {
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(flavour.render(text));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double each = total / static_cast<double>(state.iterations());
  Seconds()[{flavour.name, name, size}] = each;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  const auto plain = Seconds().find({flavour.name, "plain", size});
  if (plain != Seconds().end() && name != "plain") {
    state.counters["x_plain"] = each / plain->second;
  }
}

void Register() {
  for (const Flavour& flavour : kFlavours) {
    for (size_t size : kSizes) {
      const std::string label = std::string(flavour.name) + "/" + std::to_string(size / 1000) + "KB/";
      benchmark::RegisterBenchmark(
          (label + "plain").c_str(),
          [&flavour, size](benchmark::State& state) {
            static std::map<size_t, std::string> texts;
            if (!texts.contains(size)) texts[size] = velto::render::testing::PlainText(size);
            Render(state, flavour, "plain", size, texts[size]);
          })
          ->Unit(benchmark::kMillisecond);
      for (const PathologicalInput& input : velto::render::testing::PathologicalInputs()) {
        benchmark::RegisterBenchmark(
            (label + input.name).c_str(),
            [&flavour, &input, size](benchmark::State& state) {
              const std::string text = input.make(size);
              Render(state, flavour, input.name, size, text);
            })
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
}

// The ratio table on standard output, and the summary lines for bench/run_all.
void Report() {
  std::vector<std::string> lines;
  std::printf("\n%-28s", "ratio to plain text");
  for (const Flavour& flavour : kFlavours) {
    for (size_t size : kSizes) {
      std::printf(" %15s", (std::string(flavour.column) + " " + std::to_string(size / 1000) + "KB").c_str());
    }
  }
  std::printf("\n");
  double worst = 0;
  std::string worstName;
  int missed = 0;
  for (const PathologicalInput& input : velto::render::testing::PathologicalInputs()) {
    std::printf("%-28s", input.name);
    for (const Flavour& flavour : kFlavours) {
      for (size_t size : kSizes) {
        const auto found = Seconds().find({flavour.name, input.name, size});
        const auto plain = Seconds().find({flavour.name, "plain", size});
        if (found == Seconds().end() || plain == Seconds().end()) {
          std::printf(" %15s", "-");
          continue;
        }
        const double ratio = found->second / plain->second;
        std::printf(" %15.1f", ratio);
        const std::string figure = std::string(flavour.name) + " " + input.name + " " +
                                   std::to_string(size / 1000) + " KB / plain text";
        char value[64];
        std::snprintf(value, sizeof value, "%.1f (%.2f ms / %.2f ms)", ratio,
                      found->second * 1e3, plain->second * 1e3);
        lines.push_back(std::string("pathological\t") + figure + "\t" + value + "\t< 10\t" +
                        (ratio < kGoal ? "met" : "MISSED"));
        if (ratio >= kGoal) ++missed;
        if (ratio > worst) {
          worst = ratio;
          worstName = figure;
        }
      }
    }
    std::printf("\n");
  }
  std::printf("worst: %s = %.1f; %d of %zu figures at or over %.0fx\n", worstName.c_str(), worst,
              missed, lines.size(), kGoal);
  if (const char* out = std::getenv("BENCH_OUT")) {
    std::ofstream tsv(std::string(out) + "/pathological.tsv");
    for (const std::string& line : lines) tsv << line << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Report();
  return 0;
}

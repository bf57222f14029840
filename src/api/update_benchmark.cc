// POST /update through its handler, with the page file written (and fsynced) as the server
// does, on 10 KB pages that hold 100 to 150 edits (fresh pages every 50 saves). Each iteration
// makes, in turns of order, two saves side by side:
//   plain   the editor's save at the current version: a one-word change, "Saved";
//   merged  a save from the version before the current one, whose text differs from it by one
//           word elsewhere: a one-word change merged into a page another editor changed
//           meanwhile, "Merged".
// The counters give the time of each and their ratio. Goal: merged / plain <= 2
// (docs/performance.md).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/handlers.h"
#include "base/log.h"
#include "page/file_store.h"
#include "page/file_system.h"

namespace velto::api {
namespace {

namespace fs = std::filesystem;

// A 10 KB text of numbered words, 12 to a line.
std::vector<std::string> Words() {
  std::vector<std::string> words;
  size_t bytes = 0;
  for (int i = 0; bytes < 10240; ++i) {
    words.push_back("word" + std::to_string(i));
    bytes += words.back().size() + 1;
  }
  return words;
}

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += i % 12 == 0 ? '\n' : ' ';
    out += words[i];
  }
  return out;
}

// A file store in a temporary folder, and the API's context on it.
struct Folder {
  fs::path path = fs::temp_directory_path() / ("velto-update-bench-" + std::to_string(::getpid()));
  page::PosixFileSystem files;
  std::unique_ptr<page::FileStore> store;
  std::unique_ptr<Context> ctx;
  Folder() {
    log::SetLevel(log::kInfo);  // as the server runs without --debug: no trace lines
    fs::create_directories(path);
    store = std::make_unique<page::FileStore>(path.string(), files);
    ctx = std::make_unique<Context>(Context{.store = *store});
  }
  ~Folder() { fs::remove_all(path); }
};

Folder* folder = nullptr;  // the one of the running benchmark

// Sends an /update; returns the reply's version ("" when the reply is not what `message` says).
std::string Post(const std::string& name, const std::string& text, const std::string& base,
                 const char* message) {
  boost::json::object body{{"page", name}, {"new_text", text}};
  if (!base.empty()) body["base"] = base;
  http::Request req;
  req.method = "POST";
  req.body = boost::json::serialize(body);
  const http::Response res = handlePageUpdate(*folder->ctx, req);
  const boost::json::object reply = boost::json::parse(res.body).as_object();
  if (reply.at("message").as_string() != message) return "";
  return std::string(reply.at("version").as_string());
}

// The page with 100 edits, each changing one word; returns the words as they stand.
std::vector<std::string> Seed(const std::string& name) {
  std::vector<std::string> words = Words();
  for (int i = 0; i < 100; ++i) {
    words[static_cast<size_t>(i) * 13 % words.size()] = "seed" + std::to_string(i);
    (void)Post(name, Join(words), "", "Saved");
  }
  return words;
}

constexpr int kSavesPerPage = 50;

// A page that takes plain saves.
struct PlainPage {
  std::string name;
  std::vector<std::string> words;
  int64_t n = 0;

  void Start(int64_t round) {
    name = "plain" + std::to_string(round);
    words = Seed(name);
  }
  bool Save() {
    words[words.size() / 2] = "plain" + std::to_string(++n);
    return !Post(name, Join(words), "", "Saved").empty();
  }
};

// A page that takes merged saves: each starts from the version before the current one
// (`older`, with its words) and changes a word the current version did not.
struct MergedPage {
  std::string name, older, current;
  std::vector<std::string> words, older_words;
  int64_t n = 0;

  void Start(int64_t round) {
    name = "merged" + std::to_string(round);
    words = Seed(name);
    older = Post(name, Join(words), "", "Saved");
    older_words = words;
    words[1] = "other";
    current = Post(name, Join(words), "", "Saved");
  }
  bool Save() {
    ++n;
    std::vector<std::string> ours = older_words;
    const size_t at = 2 + static_cast<size_t>(n) * 7 % (words.size() - 2);
    ours[at] = "merged" + std::to_string(n);
    const std::string version = Post(name, Join(ours), older, "Merged");
    if (version.empty()) return false;
    older = current;
    older_words = words;
    words[at] = ours[at];
    current = version;
    return true;
  }
};

void BM_MergedBesidePlainSave(benchmark::State& state) {
  Folder here;
  folder = &here;
  PlainPage plain;
  MergedPage merged;
  using Clock = std::chrono::steady_clock;
  Clock::duration plain_time{}, merged_time{};
  int64_t round = 0;
  for (auto _ : state) {
    if (round % kSavesPerPage == 0) {
      state.PauseTiming();
      plain.Start(round);
      merged.Start(round);
      state.ResumeTiming();
    }
    bool ok = true;
    for (int turn = 0; turn < 2; ++turn) {
      const bool plain_turn = (turn + round) % 2 == 0;
      const Clock::time_point began = Clock::now();
      ok = (plain_turn ? plain.Save() : merged.Save()) && ok;
      (plain_turn ? plain_time : merged_time) += Clock::now() - began;
    }
    ++round;
    if (!ok) {
      state.SkipWithError("a save was not answered as expected");
      break;
    }
  }
  const auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(round);
  };
  state.counters["plain_ms"] = ms(plain_time);
  state.counters["merged_ms"] = ms(merged_time);
  state.counters["merged/plain"] = ms(merged_time) / ms(plain_time);
  folder = nullptr;
}
BENCHMARK(BM_MergedBesidePlainSave)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace velto::api

BENCHMARK_MAIN();

// Page storage against raw file access, side by side in one run (fsync left out of both):
//   BM_OpenSave / BM_RawReadWrite: a page with 1,000 edits of a 10 KB text, read and written
//   back by the file store (Modify) against a raw read and write of its file.
//   BM_DirectoryList / BM_RawReadEveryFile: 10,000 pages with 20 edits each.
// Goals: Open+Save within 5x of the raw read+write; the listing well under a second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "page/file_store.h"
#include "page/file_system.h"
#include "page/page.h"

namespace velto::page {
namespace {

// The real file system without fsync, so both sides measure the same work.
class NoSync final : public FileSystem {
 public:
  Result<std::string> ReadFile(const std::string& p) override { return real_->ReadFile(p); }
  Result<FileInfo> Stat(const std::string& p) override { return real_->Stat(p); }
  Result<FileInfo> Lstat(const std::string& p) override { return real_->Lstat(p); }
  // Wraps the real file in File, so that the Sync of a file is skipped as well as that of its
  // folder; an error from the real file system is passed on as it came.
  Result<std::unique_ptr<WritableFile>> NewFile(const std::string& p, uint32_t m) override {
    auto f = real_->NewFile(p, m);
    if (!f.ok()) return f.error();
    return std::unique_ptr<WritableFile>(new File(std::move(*f)));
  }
  Status Chmod(const std::string& p, uint32_t m) override { return real_->Chmod(p, m); }
  Status Rename(const std::string& a, const std::string& b) override { return real_->Rename(a, b); }
  Status Link(const std::string& a, const std::string& b) override { return real_->Link(a, b); }
  Status Remove(const std::string& p) override { return real_->Remove(p); }
  // Reports success without calling real_, so a save goes on as if the folder had been synced.
  Status SyncDir(const std::string&) override { return Status::Ok(); }
  Result<std::vector<std::string>> ListDir(const std::string& d) override {
    return real_->ListDir(d);
  }
  std::vector<Result<FileInfo>> StatAll(const std::string& d,
                                        std::span<const std::string> n) override {
    return real_->StatAll(d, n);
  }

 private:
  // Owns the real file and passes Append and Close on to it; only Sync is answered here.
  class File final : public WritableFile {
   public:
    explicit File(std::unique_ptr<WritableFile> f) : f_(std::move(f)) {}
    Status Append(std::string_view d) override { return f_->Append(d); }
    Status Sync() override { return Status::Ok(); }
    Status Close() override { return f_->Close(); }

   private:
    std::unique_ptr<WritableFile> f_;
  };
  PosixFileSystem posix_;
  // Points into this same object, so a copied NoSync would go on using the posix_ of the one it
  // was copied from.
  FileSystem* real_ = &posix_;
};

std::string MakeFolder(const char* tag) {
  // mkdtemp writes the chosen name over the six X's in place, so the template has to be a writable
  // string, and that same string is returned.
  std::string tmpl = (std::filesystem::temp_directory_path() / tag).string() + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// Adds whole words until `bytes` is reached, so the text may run over by up to 6 bytes (the
// longest word has 7). MakePage takes a remainder by the text's size, so `bytes` must be at least
// 1.
std::string Words(std::mt19937& rng, std::size_t bytes) {
  static const char* kWords[] = {"alpha ", "beta ", "gamma\n", "delta ", "[x] ", "- item\n"};
  std::string s;
  while (s.size() < bytes) s += kWords[rng() % 6];
  return s;
}

// A page with `edits` edits of a text of about `bytes` bytes, saved in the store.
void MakePage(Store& store, const std::string& name, int edits, std::size_t bytes,
              std::mt19937& rng) {
  Page p = FreshPage(name);
  std::string text = Words(rng, bytes);
  // Made-up times, one second apart, give each edit a key of its own, later than the last,
  // whatever the clock says; the first edit is at this time plus one second.
  int64_t now = 1'700'000'000'000'000'000;
  for (int i = 0; i < edits; ++i) {
    // The replaced part is cut off at the end of the text: at 98 of 100 bytes only 2 go. An edit
    // number is mostly shorter than the 6 bytes it replaces ("#7 " has 3, "#999 " has 5), so 1,000
    // edits take at most 30 + 180 + 900 = 1,110 bytes off the text, and it cannot run empty.
    const std::size_t at = rng() % text.size();
    // Every edit changes the text: an edit number replaces a few characters.
    text.replace(at, std::min<std::size_t>(6, text.size() - at), "#" + std::to_string(i) + " ");
    // Goes to the history directly and not through Page::Update, which takes no time and would
    // render the text at each edit.
    p.Text.Update(text, now += 1'000'000'000);
  }
  // Set by hand in place of a rendering; a text shorter than 2000 bytes goes in whole.
  p.RenderedPage = "<p>" + text.substr(0, 2000) + "</p>";
  // The callback moves `p` into the stored record, so `p` must not be used after this call.
  const Status saved = store.Modify(name, [&](Page& stored) {
    stored = std::move(p);
    return Change::kSave;
  });
  if (!saved.ok()) std::abort();
}

std::string ReadRaw(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string out;
  char buf[64 * 1024];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Writes the bytes in one call over whatever the file held; a short write aborts, as its time
// would not be that of a full one.
void WriteRaw(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::close(fd);
}

// Members are built in this order: the file system and both folders must come before the stores
// that are given them. The destructor's body runs before any member is destroyed, so the folders
// are removed while the stores still exist.
struct Fixture {
  NoSync fs;
  std::string big_folder = MakeFolder("velto-bench-big");
  std::string many_folder = MakeFolder("velto-bench-many");
  FileStore big{big_folder, fs};
  FileStore many{many_folder, fs};
  Fixture() {
    // A fixed seed gives the same texts and edits in each run, so that runs can be compared.
    std::mt19937 rng(7);
    MakePage(big, "Big", 1000, 10 * 1024, rng);
    for (int i = 0; i < 10'000; ++i) MakePage(many, "page " + std::to_string(i), 20, 1500, rng);
  }
  ~Fixture() {
    std::filesystem::remove_all(big_folder);
    std::filesystem::remove_all(many_folder);
  }
};

// Built at the first call and shared by the benchmarks. They call it before their timed loops, so
// writing the 10,001 pages is not measured.
Fixture& TheFixture() {
  static Fixture f;
  return f;
}

void BM_OpenSave(benchmark::State& state) {
  Fixture& f = TheFixture();
  int64_t bytes = 0;
  for (auto _ : state) {
    const Status saved = f.big.Modify("Big", [&](Page& p) {
      // Shows that the whole history was read. It holds in each round because the record is saved
      // back unchanged.
      if (p.Text.NumEdits() != 1000) std::abort();
      bytes = static_cast<int64_t>(p.Text.CurrentText.size());
      // Asks for a save though nothing changed, so that each round includes the write.
      return Change::kSave;
    });
    if (!saved.ok()) std::abort();
  }
  state.counters["file_bytes"] =
      static_cast<double>(std::filesystem::file_size(f.big.FilePath("Big")));
  state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_OpenSave)->Unit(benchmark::kMicrosecond);

void BM_RawReadWrite(benchmark::State& state) {
  Fixture& f = TheFixture();
  const std::string path = f.big.FilePath("Big");
  // The raw write goes to a file beside the page, which leaves the page itself as the store wrote
  // it.
  const std::string copy = path + ".raw";
  for (auto _ : state) {
    std::string bytes = ReadRaw(path);
    WriteRaw(copy, bytes);
    // Keeps the compiler from dropping work whose result is not used.
    benchmark::DoNotOptimize(bytes);
  }
  std::filesystem::remove(copy);
}
BENCHMARK(BM_RawReadWrite)->Unit(benchmark::kMicrosecond);

void BM_DirectoryList(benchmark::State& state) {
  Fixture& f = TheFixture();
  for (auto _ : state) {
    Result<DirectoryListing> list = f.many.List();
    // Checks the count, so that a listing that left pages out is not timed as a fast one.
    if (!list.ok() || list->Names.size() != 10'000) std::abort();
  }
}
BENCHMARK(BM_DirectoryList)->Unit(benchmark::kMillisecond);

// The floor for a listing that has to read each file: the same folder, one file after another,
// with no parsing.
void BM_RawReadEveryFile(benchmark::State& state) {
  Fixture& f = TheFixture();
  for (auto _ : state) {
    std::size_t total = 0;
    for (const auto& e : std::filesystem::directory_iterator(f.many_folder)) {
      total += ReadRaw(e.path().string()).size();
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_RawReadEveryFile)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velto::page

BENCHMARK_MAIN();

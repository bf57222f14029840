// velto_seed: makes page files for the load benchmarks, through the page module itself (the
// same record, rendering and file layout as the server writes), without going through HTTP:
// a page with 10,000 edits spread over days of edit times cannot be made by posting.
//
//   velto_seed DATA NAME BYTES EDITS [MAJOR_EVERY [COUNT]]
//
// Writes COUNT pages (default 1; named NAME when COUNT is 1, else NAME0 .. NAME<COUNT-1>) into
// the folder DATA (created if missing). Each page holds a Markdown text of about BYTES bytes
// (headings, paragraphs of numbered words, a list) recorded EDITS times, each edit changing one
// word. Edits are 5 seconds apart, and every MAJOR_EVERY-th edit (default 10) comes 2 minutes
// after the one before it, so the history view shows EDITS / MAJOR_EVERY major versions.
// Prints the key of the middle edit (EDITS / 2) of the last page written. The files are
// written without fsync: this is set-up, not the measured work.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "page/file_store.h"
#include "page/file_system.h"
#include "page/page.h"
#include "page/page_file.h"

namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kFirstEdit = 1'700'000'000 * kSecond;

std::vector<std::string> Words(std::size_t bytes) {
  std::vector<std::string> words;
  std::size_t size = 0;
  for (int i = 0; size < bytes; ++i) {
    words.push_back("word" + std::to_string(i));
    size += words.back().size() + 1;
  }
  return words;
}

// The text of the words: a heading every 200 words, paragraphs of 40 words with some emphasis,
// and the last 20 words of each 200 as a bullet list.
std::string Text(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i % 200 == 0)
      out += (i == 0 ? "# Section " : "\n\n## Section ") + std::to_string(i / 200) + "\n\n";
    const bool inList = i % 200 >= 180;
    if (inList) {
      out += "- ";
    } else if (i % 40 == 0 && i % 200 != 0) {
      out += "\n\n";
    }
    if (i % 17 == 5) {
      out += "*" + words[i] + "*";
    } else {
      out += words[i];
    }
    out += inList ? "\n" : " ";
    if (inList && i % 200 == 199) out += "\n";
  }
  return out;
}

bool WritePage(const std::string& path, const velto::page::Page& p) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  const std::string bytes = velto::page::EncodePageFile(p);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 7) {
    std::fprintf(stderr, "usage: velto_seed DATA NAME BYTES EDITS [MAJOR_EVERY [COUNT]]\n");
    return 2;
  }
  const std::string data = argv[1];
  const std::string name = argv[2];
  const auto bytes = static_cast<std::size_t>(std::strtoull(argv[3], nullptr, 10));
  const long edits = std::strtol(argv[4], nullptr, 10);
  const long majorEvery = argc > 5 ? std::max(1L, std::strtol(argv[5], nullptr, 10)) : 10;
  const long count = argc > 6 ? std::max(1L, std::strtol(argv[6], nullptr, 10)) : 1;
  ::mkdir(data.c_str(), 0755);
  velto::page::PosixFileSystem files;
  const velto::page::FileStore store(data, files);

  const std::vector<std::string> base = Words(bytes);
  int64_t middle = 0;
  for (long n = 0; n < count; ++n) {
    velto::page::Page p;
    p.Name = count == 1 ? name : name + std::to_string(n);
    std::vector<std::string> words = base;
    int64_t at = kFirstEdit;
    for (long e = 0; e < edits; ++e) {
      at += (e % majorEvery == 0 ? 120 : 5) * kSecond;
      if (e > 0) words[static_cast<std::size_t>(e) % words.size()] = "edit" + std::to_string(e);
      p.Text.Update(Text(words), at);
      if (e == edits / 2) middle = at;
    }
    p.Render();
    if (!WritePage(store.FilePath(p.Name), p)) {
      std::fprintf(stderr, "velto_seed: cannot write %s\n", store.FilePath(p.Name).c_str());
      return 1;
    }
  }
  std::printf("%lld\n", static_cast<long long>(middle));
  return 0;
}

// velto_seed: makes page files for the load benchmarks, through the page module itself (the
// same record, rendering and file layout as the server writes), without going through HTTP:
// a page with 10,000 edits spread over days of edit times cannot be made by posting.
//
//   velto_seed [--editor] [--texts DIR] [--history K] DATA NAME BYTES EDITS [MAJOR_EVERY [COUNT]]
//
// Writes COUNT pages (default 1; named NAME when COUNT is 1, else NAME0 .. NAME<COUNT-1>) into
// the folder DATA (created if missing). Each page holds a Markdown text of about BYTES bytes
// (headings, paragraphs of numbered words, a list) recorded EDITS times, each edit changing one
// word. Edits are 5 seconds apart, and every MAJOR_EVERY-th edit (default 10) comes 2 minutes
// after the one before it, so the history view shows EDITS / MAJOR_EVERY major versions.
// Prints the key of the middle edit (EDITS / 2) of the last page written (with --editor, the
// latter of the two edits of the middle save). The files are
// written without fsync: this is set-up, not the measured work.
//
// --editor: the page as people write it in the editor. Its text has a wiki link ([[Topic n]])
// every 25 words, and EDITS is the number of saves, each as POST /update records it: the text
// as typed (wiki links and all: the editor keeps what was typed) and then, 1 ms later, the
// text with its links rewritten, so each save adds two edits (Page::Update followed by its
// Render, with the edit times chosen here instead of the clock). --texts DIR also writes the
// text typed for save n to DIR/<n>.txt (n from 0), so a benchmark can post the same saves to
// a real server and hold its page file to this one.
//
// --history K: the text still goes through all EDITS changes, but the page records only the
// last K of them (as if it had been created then), so pages of 1, 100 and 10,000 edits can end
// in the same text. The middle edit printed is then the middle one of those K.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "page/file_store.h"
#include "page/file_system.h"
#include "page/page.h"
#include "page/page_file.h"
#include "page/wiki_links.h"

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

// Words of the editor's text that are wiki links: every 25th, at the same places in every save.
bool IsLink(std::size_t i) { return i % 25 == 12; }

// The text of the words: a heading every 200 words, paragraphs of 40 words with some emphasis,
// and the last 20 words of each 200 as a bullet list. With `links`, the words where IsLink
// holds are wiki links to one of 40 topics instead.
std::string Text(const std::vector<std::string>& words, bool links = false) {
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
    if (links && IsLink(i)) {
      out += "[[Topic " + std::to_string(i / 25 % 40) + "]]";
    } else if (i % 17 == 5) {
      out += "*" + words[i] + "*";
    } else {
      out += words[i];
    }
    out += inList ? "\n" : " ";
    if (inList && i % 200 == 199) out += "\n";
  }
  return out;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

// One save through the editor, as the /update handler records it (Page::Update, then Render
// rewriting the links), at the edit time `at` and 1 ms later.
void EditorSave(velto::page::Page& p, const std::string& typed, int64_t at) {
  p.Text.Update(velto::TrimTrailingBlanks(typed), at);
  p.Text.Update(velto::page::RewriteWikiLinks(p.Text.CurrentText), at + kSecond / 1000);
}

}  // namespace

int main(int argc, char** argv) {
  bool editor = false;
  long history = -1;
  std::string texts;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--editor") {
      editor = true;
    } else if (arg == "--texts" && i + 1 < argc) {
      texts = argv[++i];
    } else if (arg == "--history" && i + 1 < argc) {
      history = std::max(1L, std::strtol(argv[++i], nullptr, 10));
    } else {
      args.push_back(arg);
    }
  }
  if (args.size() < 4 || args.size() > 6) {
    std::fprintf(stderr,
                 "usage: velto_seed [--editor] [--texts DIR] [--history K] DATA NAME BYTES EDITS "
                 "[MAJOR_EVERY [COUNT]]\n");
    return 2;
  }
  const std::string& data = args[0];
  const std::string& name = args[1];
  const auto bytes = static_cast<std::size_t>(std::strtoull(args[2].c_str(), nullptr, 10));
  const long edits = std::strtol(args[3].c_str(), nullptr, 10);
  const long majorEvery =
      args.size() > 4 ? std::max(1L, std::strtol(args[4].c_str(), nullptr, 10)) : 10;
  const long count = args.size() > 5 ? std::max(1L, std::strtol(args[5].c_str(), nullptr, 10)) : 1;
  if (!texts.empty()) ::mkdir(texts.c_str(), 0755);
  ::mkdir(data.c_str(), 0755);
  velto::page::PosixFileSystem files;
  const velto::page::FileStore store(data, files);

  const std::vector<std::string> base = Words(bytes);
  const long first = history > 0 ? std::max(0L, edits - history) : 0;  // the first one recorded
  int64_t middle = 0;
  for (long n = 0; n < count; ++n) {
    velto::page::Page p;
    p.Name = count == 1 ? name : name + std::to_string(n);
    std::vector<std::string> words = base;
    int64_t at = kFirstEdit;
    for (long e = 0; e < edits; ++e) {
      at += (e % majorEvery == 0 ? 120 : 5) * kSecond;
      if (e > 0) {
        std::size_t changed = static_cast<std::size_t>(e) % words.size();
        if (editor && IsLink(changed)) changed = (changed + 1) % words.size();
        words[changed] = "edit" + std::to_string(e);
      }
      if (e < first) continue;
      if (editor) {
        const std::string typed = Text(words, true);
        EditorSave(p, typed, at);
        if (!texts.empty() && n == count - 1 &&
            !WriteFile(texts + "/" + std::to_string(e) + ".txt", typed)) {
          std::fprintf(stderr, "velto_seed: cannot write into %s\n", texts.c_str());
          return 1;
        }
      } else {
        p.Text.Update(Text(words), at);
      }
      if (e == first + (edits - first) / 2) middle = p.Text.LastEditTime();
    }
    p.Render();
    if (!WriteFile(store.FilePath(p.Name), velto::page::EncodePageFile(p))) {
      std::fprintf(stderr, "velto_seed: cannot write %s\n", store.FilePath(p.Name).c_str());
      return 1;
    }
  }
  std::printf("%lld\n", static_cast<long long>(middle));
  return 0;
}

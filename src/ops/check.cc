/*
 * Verifies stored pages by replaying their history. CheckPages sorts the folder's entries into
 * page files, which it hands one at a time to CheckPageFile, and leftovers, which it only notes.
 * CheckPageFile starts from empty text, applies each delta to the result of the one before, and
 * compares the outcome with the stored current text. Damage is collected in the report and does
 * not stop the run.
 */
#include "ops/check.h"

#include <fmt/format.h>

#include <algorithm>

#include "hystra/hystra.h"
#include "page/file_system.h"
#include "page/page.h"
#include "page/page_file.h"
#include "page/path.h"

namespace velto::ops {

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Escaping the backslash itself keeps a real line break, written \x0a, distinct from a name
    // that contains those four characters. Bytes from 0x80 up pass through, so UTF-8 stays
    // readable.
    if (b < 0x20 || b == 0x7f || c == '\\') {
      out += fmt::format("\\x{:02x}", b);
    } else {
      out += c;
    }
  }
  return out;
}

void CheckPageFile(std::string_view file_name, std::string_view bytes, CheckReport* report) {
  ++report->pages;
  page::Page p;
  p.Name = page::DecodeFileName(file_name);
  // Reads p.Name when called, so damage found after decoding carries the stored name.
  const auto damaged = [&](int64_t version, std::string problem) {
    report->damage.push_back({std::string(file_name), p.Name, version, std::move(problem)});
  };
  if (Status s = page::DecodePageFile(bytes, &p); !s) {
    damaged(0, "the file does not decode: " + s.message());
    return;
  }
  // No return here: the history is still worth checking under a wrong file name.
  if (const std::string home = page::FileName(p.Name); home != file_name) {
    damaged(0, "the file holds the page of another file name (" + home + ")");
  }
  std::string text;
  bool all_rebuilt = true;
  for (const auto& [key, delta] : p.Text.Diffs) {
    ++report->versions;
    if (auto next = hystra::ApplyDelta(text, delta)) {
      text = std::move(*next);
    } else {
      damaged(key, "the version does not rebuild: its change does not fit the version before it");
      text.clear();
      all_rebuilt = false;
    }
  }
  // After a failed delta the text was restarted from empty, so a mismatch at the end would only
  // repeat damage already reported.
  if (all_rebuilt && !p.Text.Diffs.empty() && text != p.Text.CurrentText) {
    damaged(p.Text.Diffs.rbegin()->first, "the last version differs from the current text");
  }
}

Result<CheckReport> CheckPages(const page::FileStore& store, Progress& progress) {
  page::FileSystem& fs = store.files();
  const std::string& folder = store.folder();
  auto names = fs.ListDir(folder);
  if (!names.ok()) return names.error();
  std::sort(names->begin(), names->end());
  CheckReport report;
  std::vector<std::string> pages;
  for (const std::string& name : *names) {
    if (page::IsPageFileName(name)) {
      pages.push_back(name);
    } else if (name.find(page::kDamagedInfix) != std::string::npos) {
      report.notes.push_back(Printable(name) + ": the kept bytes of a damaged page file");
    } else if (name.starts_with(page::kTemporaryPrefix)) {
      report.notes.push_back(Printable(name) +
                             ": a temporary file of a save (removed when the server starts)");
    }
  }
  progress.Start(static_cast<int64_t>(pages.size()));
  for (const std::string& name : pages) {
    auto bytes = fs.ReadFile(page::JoinPath(folder, name));
    if (bytes.ok()) {
      CheckPageFile(name, *bytes, &report);
    } else {
      // CheckPageFile does the counting for readable files, so an unreadable one is counted here.
      ++report.pages;
      report.damage.push_back({name, page::DecodeFileName(name), 0,
                               "the file cannot be read: " + bytes.error().message});
    }
    progress.Advance();
  }
  progress.Finish();
  return report;
}

}  // namespace velto::ops

// page_history: a test tool that reads every entry of a data folder the way the server does and
// prints, as one JSON array on standard output, what each page file holds: whether it decodes,
// its record, and every version of its text rebuilt from the deltas.
//
//   page_history <data folder>
//
// Each element: {"file", "page_file" (a base-32 name + ".json"), "decodes", "error",
// "name", "name_matches" (the file is the one of the record's lower-cased Name), "current",
// "keys" (ascending), "versions" (text after each edit, in key order), "chain" (every delta
// decodes exactly against the version before it, starting from the empty text, and the last
// version is the current text), "lookup" (GetPreviousByTimestamp of the keys gives the same
// versions), and the flags}. Entries that are not page files are listed with
// "page_file": false and nothing else. Exit status 0, or 2 when the folder cannot be read.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "hystra/hystra.h"
#include "page/page.h"
#include "page/page_file.h"

namespace {

namespace json = boost::json;
using velto::page::Page;

bool IsPageFileName(const std::string& name) {
  if (!name.ends_with(".json")) return false;
  const std::string base = name.substr(0, name.size() - 5);
  if (base.empty() || base.find('.') != std::string::npos) return false;
  const velto::page::Base32Decoded decoded = velto::page::decodeFromBase32(base);
  return decoded.status.ok() && velto::page::encodeToBase32(decoded.text) == base;
}

json::object Describe(const std::filesystem::path& path) {
  json::object out;
  const std::string file = path.filename().string();
  out["file"] = file;
  out["page_file"] = IsPageFileName(file);
  if (!IsPageFileName(file)) return out;

  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Page page;
  const velto::Status decoded = velto::page::DecodePageFile(bytes, &page);
  out["decodes"] = decoded.ok();
  out["error"] = decoded.message();
  if (!decoded.ok()) return out;

  out["name"] = page.Name;
  out["name_matches"] = velto::page::FileName(page.Name) == file;
  out["current"] = page.Text.CurrentText;
  out["meta"] = page.Meta;
  out["is_locked"] = page.IsLocked;
  out["is_encrypted"] = page.IsEncrypted;
  out["is_primed"] = page.IsPrimedForSelfDestruct;
  out["has_lock_hash"] = !page.PassphraseToUnlock.empty();

  json::array keys;
  json::array versions;
  std::vector<std::string> texts;
  bool chain = true;
  std::string text;
  for (const auto& [key, delta] : page.Text.Diffs) {
    keys.push_back(key);
    std::optional<std::string> next = velto::hystra::ApplyDelta(text, delta);
    if (!next) {
      chain = false;
      next = std::string();
    }
    text = std::move(*next);
    texts.push_back(text);
    versions.push_back(json::string(text));
  }
  if (texts.empty() ? !page.Text.CurrentText.empty() : texts.back() != page.Text.CurrentText) {
    chain = false;
  }
  // The lookup the history and version views use, for up to 16 keys spread over the history
  // (it replays from the first delta each time, so all keys would be quadratic).
  bool lookup = true;
  const std::vector<int64_t> snapshots = page.Text.GetSnapshots();
  const std::size_t n = snapshots.size();
  for (std::size_t i = 0; i < n; i += std::max<std::size_t>(1, n / 16)) {
    velto::Result<std::string> got = page.Text.GetPreviousByTimestamp(snapshots[i]);
    if (!got.ok() || *got != texts[i]) lookup = false;
  }
  if (n > 0) {
    velto::Result<std::string> last = page.Text.GetPreviousByTimestamp(snapshots[n - 1]);
    if (!last.ok() || *last != texts[n - 1]) lookup = false;
  }
  out["keys"] = std::move(keys);
  out["versions"] = std::move(versions);
  out["chain"] = chain;
  out["lookup"] = lookup;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: page_history <data folder>\n";
    return 2;
  }
  std::error_code ec;
  std::vector<std::filesystem::path> entries;
  for (const auto& e : std::filesystem::directory_iterator(argv[1], ec)) {
    entries.push_back(e.path());
  }
  if (ec) {
    std::cerr << "page_history: cannot read " << argv[1] << ": " << ec.message() << "\n";
    return 2;
  }
  std::sort(entries.begin(), entries.end());
  json::array all;
  for (const auto& path : entries) all.push_back(Describe(path));
  std::cout << json::serialize(all) << "\n";
  return 0;
}

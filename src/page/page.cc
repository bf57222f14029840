#include "page/page.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <random>
#include <thread>

#include "base/log.h"
#include "metrics/metrics.h"
#include "page/file_system.h"
#include "page/page_file.h"
#include "page/path.h"
#include "page/wiki_links.h"
#include "render/markdown.h"

namespace velto::page {
namespace {

constexpr std::size_t kMaxFileName = 255;

std::string& DataFolderSetting() {
  static std::string folder = "data";
  return folder;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A name in `folder` that no other save, in this process or another, uses at the same time.
std::string TempPath(const std::string& folder) {
  static const uint64_t seed = [] {
    std::random_device rd;
    return uint64_t{rd()} << 32 | rd();
  }();
  static std::atomic<uint64_t> counter{0};
  return JoinPath(folder, std::string(kTemporaryPrefix) + std::to_string(::getpid()) + "-" +
                              std::to_string(seed) + "-" + std::to_string(++counter));
}

// The name under which the bytes of a damaged page file are kept: "<file>.corrupt-<nanos>",
// cut so that it fits a file-name limit of 255 bytes. It never ends in ".json".
std::string DamagedPath(const std::string& path, int64_t stamp) {
  const std::string folder = FolderOf(path);
  std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  const std::string suffix = std::string(kDamagedInfix) + std::to_string(stamp);
  if (base.size() + suffix.size() > kMaxFileName) base.resize(kMaxFileName - suffix.size());
  return JoinPath(folder, base + suffix);
}

// Whether the file at `path` holds a page record that decodes. A file that cannot be read
// counts as damaged: its bytes are unknown, so they are kept.
bool Decodes(FileSystem& fs, const std::string& path) {
  auto bytes = fs.ReadFile(path);
  if (!bytes.ok()) return false;
  Page scratch;
  return DecodePageFile(*bytes, &scratch).ok();
}

// Gives the damaged file at `path` a second name that is not a page file, so that replacing
// or removing the page file keeps its bytes. `move` renames instead of linking (for Erase).
Status KeepDamaged(FileSystem& fs, const std::string& path, bool move) {
  int64_t stamp = NowNs();
  Status s;
  for (int attempt = 0; attempt < 8; ++attempt, ++stamp) {
    const std::string kept = DamagedPath(path, stamp);
    if (move) {
      auto there = fs.Stat(kept);
      if (there.ok() && there->exists) continue;
      return fs.Rename(path, kept);
    }
    s = fs.Link(path, kept);
    if (s) return s;
  }
  return s;
}

std::string FormatLocalTime(int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return "";
  char buf[96];
  const std::size_t n = std::strftime(buf, sizeof buf, "%a %b %-d %H:%M:%S %Z %Y", &tm);
  return std::string(buf, n);
}

}  // namespace

bool IsPageFileName(std::string_view name) {
  if (!name.ends_with(".json")) return false;
  const std::string_view base = name.substr(0, name.size() - 5);
  if (base.find('.') != std::string_view::npos) return false;
  Base32Decoded decoded = decodeFromBase32(base);
  return decoded.status.ok() && encodeToBase32(decoded.text) == base;
}

void SetDataFolder(std::string folder) { DataFolderSetting() = std::move(folder); }

const std::string& DataFolder() { return DataFolderSetting(); }

Page OpenParts(std::string_view name, PageParts parts) {
  Page fresh;
  fresh.Name = std::string(name);
  fresh.Text = hystra::NewHystra("");
  // Rendering the empty text records nothing and leaves RenderedPage empty.
  const std::string path = FilePath(name);
  auto bytes = Files().ReadFile(path);
  if (!bytes.ok()) return fresh;
  Page stored = fresh;
  if (!DecodePageFileParts(*bytes, parts, &stored).ok()) return fresh;
  stored.loaded_from_ = path;
  stored.without_history_ = !(parts.history && parts.text && parts.rendering);
  return stored;
}

Page Open(std::string_view name) { return OpenParts(name, PageParts{}); }

Page OpenWithoutHistory(std::string_view name) {
  return OpenParts(name, PageParts{.history = false});
}

Page OpenTextOnly(std::string_view name) {
  return OpenParts(name, PageParts{.history = false, .rendering = false});
}

void Page::Update(std::string_view new_text) {
  const std::size_t end = new_text.find_last_not_of("\n\t ");
  new_text = end == std::string_view::npos ? std::string_view() : new_text.substr(0, end + 1);
  Text.Update(new_text);
  Render();
}

void Page::Render() {
  if (IsEncrypted) {
    RenderedPage = "<code>" + EscapeHtml(Text.CurrentText) + "</code>";
    return;
  }
  Text.Update(RewriteWikiLinks(Text.CurrentText));
  RenderedPage = render::MarkdownToHtml(Text.CurrentText);
}

Status Page::WriteFile() {
  Page& page = *this;
  FileSystem& fs = Files();
  const std::string path = FilePath(page.Name);
  if (page.without_history_) return Error{path + ": the page was read without its history"};
  const std::string folder = FolderOf(path);
  auto info = fs.Stat(path);
  if (!info.ok()) return info.error();
  if (info->is_directory) return Error{"write " + path + ": Is a directory"};
  // Only a file that this record was read from is known to be a good page file.
  if (info->exists && page.loaded_from_ != path && !Decodes(fs, path)) {
    if (Status s = KeepDamaged(fs, path, /*move=*/false); !s) return s;
  }
  const std::string bytes = EncodePageFile(page);
  const std::string temp = TempPath(folder);
  auto file = fs.NewFile(temp, 0644);
  if (!file.ok()) return file.error();
  Status s = info->exists ? fs.Chmod(temp, info->mode) : Status::Ok();
  if (s) s = (*file)->Append(bytes);
  if (s) s = (*file)->Sync();
  const Status closed = (*file)->Close();
  if (s) s = closed;
  if (s) s = fs.Rename(temp, path);
  if (!s) {
    (void)fs.Remove(temp);
    return s;
  }
  page.loaded_from_ = path;
  return fs.SyncDir(folder);
}

Status Page::Save() {
  Status saved = WriteFile();
  metrics::Store().saves.Add();
  if (!saved) metrics::Store().failed_saves.Add();
  return saved;
}

Status Page::Erase() {
  log::Trace("Erasing {}", Name);
  FileSystem& fs = Files();
  const std::string path = FilePath(Name);
  Status s;
  if (loaded_from_ == path) {
    s = fs.Remove(path);
  } else {
    auto info = fs.Stat(path);
    if (!info.ok()) return info.error();
    if (info->exists && !info->is_directory && !Decodes(fs, path)) {
      s = KeepDamaged(fs, path, /*move=*/true);
    } else {
      s = fs.Remove(path);
    }
  }
  if (!s) return s;
  loaded_from_.clear();
  return fs.SyncDir(FolderOf(path));
}

DirectoryListing DirectoryList() {
  DirectoryListing out;
  auto names = Files().ListDir(DataFolder());
  if (!names.ok()) return out;
  std::sort(names->begin(), names->end());
  std::erase_if(*names, [](const std::string& file) { return !IsPageFileName(file); });
  const std::size_t n = names->size();
  out.Names.resize(n);
  out.Sizes.resize(n);
  out.NumChanges.resize(n);
  out.LastEdited.resize(n);
  // Page files are regular files: a folder (or a dangling link) named like one is no page. The
  // check is made with the reading, on the listing's threads, and such entries dropped after.
  std::vector<char> listed(n, 1);
  const auto list = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      auto info = Files().Stat(JoinPath(DataFolder(), (*names)[i]));
      if (info.ok() && (!info->exists || info->is_directory)) {
        listed[i] = 0;
        continue;
      }
      std::string name = DecodeFileName((*names)[i]);
      // The figures Open would give, without keeping the texts: a file that cannot be read or
      // does not decode gives those of a fresh page.
      PageSummary summary;
      auto bytes = Files().ReadFile(FilePath(name));
      if (!bytes.ok() || !SummarizePageFile(*bytes, &summary).ok()) summary = PageSummary{};
      out.Names[i] = std::move(name);
      out.Sizes[i] = summary.text_bytes;
      out.NumChanges[i] = summary.num_edits;
      out.LastEdited[i] = FormatLocalTime(summary.last_edit / 1'000'000'000);
    }
  };
  // Every file is read and decoded for each listing, so a big folder is split among a few
  // threads (one per kFilesPerThread files, at most kListingThreads and half the cores), each
  // filling its own range of the lists.
  constexpr std::size_t kFilesPerThread = 512;
  constexpr std::size_t kListingThreads = 8;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency() / 2);
  const std::size_t threads = std::min({kListingThreads, cores, n / kFilesPerThread + 1});
  if (threads <= 1) {
    list(0, n);
  } else {
    std::vector<std::thread> helpers;
    const std::size_t chunk = (n + threads - 1) / threads;
    for (std::size_t t = 1; t < threads; ++t) {
      helpers.emplace_back(list, std::min(n, t * chunk), std::min(n, (t + 1) * chunk));
    }
    list(0, std::min(n, chunk));
    for (std::thread& helper : helpers) helper.join();
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!listed[i]) continue;
    if (kept != i) {
      out.Names[kept] = std::move(out.Names[i]);
      out.Sizes[kept] = out.Sizes[i];
      out.NumChanges[kept] = out.NumChanges[i];
      out.LastEdited[kept] = std::move(out.LastEdited[i]);
    }
    ++kept;
  }
  out.Names.resize(kept);
  out.Sizes.resize(kept);
  out.NumChanges.resize(kept);
  out.LastEdited.resize(kept);
  return out;
}

int RemoveTemporaryFiles() {
  FileSystem& fs = Files();
  auto names = fs.ListDir(DataFolder());
  if (!names.ok()) return 0;
  int removed = 0;
  for (const std::string& name : *names) {
    if (name.starts_with(kTemporaryPrefix) && fs.Remove(JoinPath(DataFolder(), name)).ok()) {
      ++removed;
    }
  }
  if (removed > 0) (void)fs.SyncDir(CleanPath(DataFolder()));
  return removed;
}

}  // namespace velto::page

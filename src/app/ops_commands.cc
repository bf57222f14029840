// The commands that work on the data folder as a whole: check and backup (ops/), reindex
// (search/).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "app/cli.h"
#include "base/local_time.h"
#include "base/log.h"
#include "ops/backup.h"
#include "ops/check.h"
#include "page/file_store.h"
#include "page/file_system.h"
#include "search/pg_search.h"
#include "search/xapian_index.h"

namespace velto::app {
namespace {

// "<file> (<page>)" with both made safe for a terminal.
std::string Where(const ops::Damage& d) {
  return ops::Printable(d.file) + " (" + ops::Printable(d.page) + ")";
}

// Page versions are times in nanoseconds. The division drops the fraction, so
// 1'700'000'000'999'999'999 is shown as second 1'700'000'000, and versions within one second look
// alike here.
std::string LocalTime(int64_t nanos) {
  return FormatLocalTime(nanos / 1'000'000'000, "%Y-%m-%d %H:%M:%S");
}

// The data folder of a command that reads it: it must exist as a folder (it is not created).
bool ReadableDataFolder(std::string_view command, const Options& options, std::ostream& err) {
  // The level is set for the whole process and stays raised after this call. The stat below
  // follows symbolic links, so a link to a folder is accepted.
  if (!options.debug) log::SetLevel(log::kWarn);
  struct stat st {};
  const bool there = ::stat(options.data.c_str(), &st) == 0;
  if (!there || !S_ISDIR(st.st_mode)) {
    err << "velto " << command << ": the data folder '" << options.data << "' "
        << (there ? std::string("is not a folder") : std::strerror(errno)) << "\n";
    err.flush();
    return false;
  }
  return true;
}

}  // namespace

// Exit status: 0 when no damage is found, 1 when there is some, 2 when the check could not be done
// (arguments, data folder or a failed run). A script can thus tell a damaged wiki from a check
// that never finished.
int RunCheck(const Options& options, const std::vector<std::string>& args, std::ostream& out,
             std::ostream& err) {
  if (!args.empty()) {
    err << "velto check: takes no arguments (got '" << args[0] << "')\n";
    err.flush();
    return 2;
  }
  if (!ReadableDataFolder("check", options, err)) return 2;
  page::PosixFileSystem files;
  const page::FileStore store(options.data, files);
  ops::Progress progress(STDERR_FILENO, "checking pages");
  auto report = ops::CheckPages(store, progress);
  if (!report.ok()) {
    err << "velto check: " << report.error().message << "\n";
    err.flush();
    return 2;
  }
  constexpr int kLinesPerFile = 10;
  std::size_t files_damaged = 0;
  // Each round handles one run of neighbouring entries with the same file, so the file count is
  // right only while the report keeps a file's entries together. With 13 entries for one file, i
  // is 0 and end is 13: entries 0 to 9 are printed, then "and 3 more damaged versions". As an
  // entry matches itself, end passes i and the loop moves on.
  for (std::size_t i = 0; i < report->damage.size();) {
    std::size_t end = i;
    while (end < report->damage.size() && report->damage[end].file == report->damage[i].file) ++end;
    ++files_damaged;
    for (std::size_t j = i; j < end && j < i + kLinesPerFile; ++j) {
      const ops::Damage& d = report->damage[j];
      out << Where(d) << ": ";
      // Version 0 marks an entry that is not tied to one version, so no version or time is
      // printed.
      if (d.version != 0) out << "version " << d.version << " (" << LocalTime(d.version) << "): ";
      out << d.problem << "\n";
    }
    if (end - i > kLinesPerFile) {
      out << Where(report->damage[i]) << ": and " << (end - i - kLinesPerFile)
          << " more damaged versions\n";
    }
    i = end;
  }
  // Notes are printed but do not change the exit status, which depends on the damage alone.
  for (const std::string& note : report->notes) out << "note: " << note << "\n";
  out << "velto check: " << report->pages << " pages, " << report->versions << " versions: ";
  if (report->damage.empty()) {
    out << "no damage found\n";
  } else {
    // This counts all entries, including those the limit per file kept from being printed.
    out << report->damage.size() << " problems in " << files_damaged << " files\n";
  }
  out.flush();
  return report->damage.empty() ? 0 : 1;
}

// Status 2 is kept for wrong arguments; an unreadable data folder or a failed archive gives 1.
int RunBackup(const Options& options, const std::vector<std::string>& args, std::ostream& out,
              std::ostream& err) {
  if (args.size() != 1 || args[0].empty()) {
    err << "velto backup: name the one archive to write, e.g. velto backup wiki.tar.gz\n";
    err.flush();
    return 2;
  }
  if (!ReadableDataFolder("backup", options, err)) return 1;
  page::PosixFileSystem files;
  const page::FileStore store(options.data, files);
  ops::Progress progress(STDERR_FILENO, "copying pages");
  auto report = ops::WriteBackup(store, args[0], progress);
  if (!report.ok()) {
    err << "velto backup: " << report.error().message << "\n";
    err.flush();
    return 1;
  }
  // Warnings go to the error stream and leave the status at 0, so a caller that looks only at the
  // status does not learn of them.
  for (const std::string& warning : report->warnings) err << "velto backup: " << warning << "\n";
  err.flush();
  out << "velto backup: " << report->files << " files, " << report->bytes << " bytes to "
      << args[0] << "\n";
  out.flush();
  return 0;
}

int RunReindex(const Options& options, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err) {
  if (!args.empty()) {
    err << "velto reindex: takes no arguments (got '" << args[0] << "')\n";
    err.flush();
    return 2;
  }
  // Set here as well because the database path does not go through ReadableDataFolder, which sets
  // it for the folder path.
  if (!options.debug) log::SetLevel(log::kWarn);
  std::unique_ptr<page::PgStore> database;
  if (!options.store.empty()) {
    // With the database store: the search columns of every row made anew.
    auto connected = page::PgStore::Connect(options.store, 2);
    if (!connected) {
      err << "velto reindex: " << connected.error().message << "\n";
      err.flush();
      return 1;
    }
    database = std::move(*connected);
    search::PgSearch::Attach(*database);
  } else if (!ReadableDataFolder("reindex", options, err)) {
    return 2;
  }
  ops::Progress progress(STDERR_FILENO, "indexing pages");
  bool begun = false;
  std::size_t shown = 0;
  // The indexers report running totals while Progress moves one page at a time, so `shown`
  // remembers how far it has got. After told(3, 10) and told(5, 10) there was one Start(10), then
  // 3 and 2 advances. The total is known only from the first call, so Start waits for it.
  const auto told = [&](std::size_t done, std::size_t total) {
    if (!begun) progress.Start(static_cast<int64_t>(total));
    begun = true;
    for (; shown < done; ++shown) progress.Advance();
  };
  const auto started = std::chrono::steady_clock::now();
  auto indexed = database ? database->FillSearchColumns(/*all=*/true, told)
                          : search::XapianIndex::Rebuild(options.data, told);
  // Finish comes before the result is looked at, so the progress display is ended on failure too,
  // ahead of the message.
  progress.Finish();
  if (!indexed.ok()) {
    err << "velto reindex: " << indexed.error().message << "\n";
    err.flush();
    return 1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char took[32];
  std::snprintf(took, sizeof took, "%.1f", seconds);
  out << "velto reindex: " << *indexed << " pages indexed in " << took << " s\n";
  out.flush();
  return 0;
}

}  // namespace velto::app

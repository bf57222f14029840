/*
 * Tests the page check, the backup, the folder probe and the progress display against real files,
 * a pseudo-terminal and libarchive's own reader. The folder tests fill a data folder with a mix of
 * sound pages, broken ones, kept copies, temporary files and a session key, then compare the
 * report or the archive with what that mix must give. ThreeVersions supplies the sound pages, and
 * its fixed times double as the version numbers that damage reports name.
 */
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "ops/backup.h"
#include "ops/check.h"
#include "ops/health.h"
#include "ops/progress.h"
#include "page/fault_file_system.h"
#include "page/page.h"
#include "page/page_file.h"
#include "page/test_folder.h"

namespace velto::ops {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// These are the keys of the page's Diffs, so a test can damage one chosen version; they increase,
// which fixes the order in which the versions rebuild.
constexpr int64_t kT1 = 1'700'000'000'000'000'000;
constexpr int64_t kT2 = kT1 + 1'000'000'000;
constexpr int64_t kT3 = kT2 + 1'000'000'000;

// A page with three versions: "one", "one two", "one two three".
page::Page ThreeVersions(const std::string& name) {
  page::Page p;
  p.Name = name;
  p.Text.Update("one", kT1);
  p.Text.Update("one two", kT2);
  p.Text.Update("one two three", kT3);
  return p;
}

// Joins version and problem into one string, so that a case can state both at once; damage to the
// file as a whole carries version 0.
std::vector<std::string> Problems(const CheckReport& r) {
  std::vector<std::string> out;
  for (const auto& d : r.damage) out.push_back(std::to_string(d.version) + " " + d.problem);
  return out;
}

TEST(CheckPageFile, FindsEachKindOfDamage) {
  const std::string notes = page::FileName("Notes");
  struct Case {
    std::string why;
    std::string file;
    std::string bytes;
    std::vector<std::string> problems;  // "<version> <problem prefix>"
    int64_t versions;
  };
  page::Page good = ThreeVersions("Notes");
  page::Page middle = good;
  // The version before is "one", three characters long, so 99 cannot be taken from it.
  middle.Text.Diffs[kT2] = "=99\t+x";  // counts more than the version before it holds
  page::Page last = good;
  // The diffs stay intact, so every version rebuilds and only the final comparison with the
  // current text can fail.
  last.Text.CurrentText = "not what the history says";
  page::Page sealed = ThreeVersions("Notes");
  // Only the flag changes and the text stays as it was, which shows that the flag alone does not
  // alter the check.
  sealed.IsEncrypted = true;
  page::Page first = good;
  first.Text.Diffs[kT1] = "+%ZZ";  // a bad escape: the first version does not rebuild
  // A last version that does not rebuild is reported for that alone, not also as differing from
  // the current text. Versions are counted even when they do not rebuild, so damaged histories
  // still expect 3.
  std::vector<Case> cases = {
      {"a sound page", notes, page::EncodePageFile(good), {}, 3},
      {"an encrypted page rebuilds like any other", notes, page::EncodePageFile(sealed), {}, 3},
      {"a page without history", notes, "{\"Name\": \"Notes\"}", {}, 0},
      {"not JSON", notes, "{\"Name\": ", {"0 the file does not decode: "}, 0},
      {"a member of the wrong type", notes, "{\"IsLocked\": \"yes\"}",
       {"0 the file does not decode: IsLocked is not a boolean"}, 0},
      {"a version in the middle",
       notes,
       page::EncodePageFile(middle),
       // The next version is tried against the empty text, as the history view does.
       {std::to_string(kT2) + " the version does not rebuild",
        std::to_string(kT3) + " the version does not rebuild"},
       3},
      {"the first version", notes, page::EncodePageFile(first),
       {std::to_string(kT1) + " the version does not rebuild",
        std::to_string(kT2) + " the version does not rebuild",
        std::to_string(kT3) + " the version does not rebuild"},
       3},
      {"the current text is not the last version", notes, page::EncodePageFile(last),
       {std::to_string(kT3) + " the last version differs from the current text"}, 3},
      {"the page of another file", page::FileName("Other"), page::EncodePageFile(good),
       {"0 the file holds the page of another file name (" + notes + ")"}, 3},
  };
  for (const auto& c : cases) {
    CheckReport r;
    CheckPageFile(c.file, c.bytes, &r);
    // A file that does not decode still counts as a page.
    EXPECT_EQ(r.pages, 1) << c.why;
    EXPECT_EQ(r.versions, c.versions) << c.why;
    const auto got = Problems(r);
    // Stops the test on a mismatch, since the loop below indexes both lists by the same `i`.
    ASSERT_EQ(got.size(), c.problems.size()) << c.why << ": " << ::testing::PrintToString(got);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_THAT(got[i], ::testing::StartsWith(c.problems[i])) << c.why;
    }
  }
}

TEST(Printable, EscapesWhatCouldDriveATerminal) {
  EXPECT_EQ(Printable("plain ünïcode"), "plain ünïcode");
  // The backslash is escaped as well (\x5c), so a literal backslash in the input cannot be
  // mistaken for the start of an escape.
  EXPECT_EQ(Printable("a\033[2Jb\nc\\d\x7f"), "a\\x1b[2Jb\\x0ac\\x5cd\\x7f");
}

class DataFolder : public page::DataFolderTest {
 protected:
  // Writes the encoded bytes straight to the page's file instead of saving through the store, so
  // the test decides exactly what the folder holds.
  void Save(const page::Page& p) { Write(Path(page::FileName(p.Name)), page::EncodePageFile(p)); }
};

TEST_F(DataFolder, CheckPagesReadsEveryPageFileAndNotesTheRest) {
  Save(ThreeVersions("b"));
  Save(ThreeVersions("a"));
  Write(Path(page::FileName("broken")), "{");
  fs::create_directory(Path(page::FileName("folder")));  // named like a page file, unreadable
  Write(Path(page::FileName("old") + ".corrupt-123"), "{");
  Write(Path(std::string(page::kTemporaryPrefix) + "1-2-3"), "half");
  Write(Path(".session-key"), "secret");
  Progress off(-1, "");
  auto r = CheckPages(store(), off);
  ASSERT_TRUE(r.ok()) << r.error().message;
  // The four are "a", "b", "broken" and "folder"; only the two sound pages add versions, 3 each,
  // which makes 6.
  EXPECT_EQ(r->pages, 4);
  EXPECT_EQ(r->versions, 6);
  ASSERT_EQ(r->damage.size(), 2u);
  // In byte order of the file names: "broken" (MJZG...) before "folder" (MZXW...).
  EXPECT_EQ(r->damage[0].page, "broken");
  EXPECT_THAT(r->damage[0].problem, HasSubstr("does not decode"));
  // The folder has no content to take a name from, so the reported name must come from decoding
  // the file name.
  EXPECT_EQ(r->damage[1].page, "folder");
  EXPECT_THAT(r->damage[1].problem, HasSubstr("cannot be read"));
  // One note for the temporary file and one for the kept copy; the session key file gets neither a
  // note nor damage.
  ASSERT_EQ(r->notes.size(), 2u);
  EXPECT_THAT(r->notes[0], HasSubstr("temporary file"));
  EXPECT_THAT(r->notes[1], HasSubstr("kept bytes of a damaged page file"));
}

TEST_F(DataFolder, CheckPagesFailsOnAFolderItCannotList) {
  const page::FileStore missing(folder_ + "/missing", files_);
  Progress off(-1, "");
  auto r = CheckPages(missing, off);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message, HasSubstr("No such file or directory"));
}

// The archive's entries: name -> bytes ("/" for the folder entry's kind).
std::map<std::string, std::string> ReadArchive(const std::string& path) {
  std::map<std::string, std::string> out;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 1 << 16), ARCHIVE_OK)
      << archive_error_string(a);
  archive_entry* e = nullptr;
  // The end of the archive ends the loop, and so does any other result than ARCHIVE_OK; entries
  // lost that way show up as missing when the caller compares the map.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string bytes;
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<std::size_t>(n));
    // A folder entry has no data, so "/" is what tells it from an empty file.
    if (archive_entry_filetype(e) == AE_IFDIR) bytes = "/";
    // Copied into the map because the reader reuses the entry for the next header.
    out[archive_entry_pathname(e)] = bytes;
  }
  archive_read_free(a);
  return out;
}

TEST_F(DataFolder, BackupHoldsEveryPageFileAndKeptCopyButNoSecretOrTemporaryFile) {
  Save(ThreeVersions("a"));
  Save(ThreeVersions("b"));
  Write(Path(page::FileName("broken")), "{");
  Write(Path(page::FileName("old") + ".corrupt-123"), "{kept");
  Write(Path(std::string(page::kTemporaryPrefix) + "1-2-3"), "half");
  Write(Path(".session-key"), "secret");
  // Beside the data folder, not in it, so the archive cannot turn up among the files being backed
  // up.
  const std::string archive = folder_ + "/../" + fs::path(folder_).filename().string() + ".tar.gz";
  Progress off(-1, "");
  auto r = WriteBackup(store(), archive, off);
  ASSERT_TRUE(r.ok()) << r.error().message;
  // Two sound pages, the broken one and the kept copy; the "data/" entry is not counted as a file.
  EXPECT_EQ(r->files, 4);
  // The kept copy does not decode either, but only a current page file earns a warning.
  EXPECT_THAT(r->warnings, ElementsAre(page::FileName("broken") + ": does not decode; copied as it is"));
  std::map<std::string, std::string> expected = {
      {"data/", "/"},
      {"data/" + page::FileName("a"), Slurp(Path(page::FileName("a")))},
      {"data/" + page::FileName("b"), Slurp(Path(page::FileName("b")))},
      {"data/" + page::FileName("broken"), "{"},
      {"data/" + page::FileName("old") + ".corrupt-123", "{kept"},
  };
  // Comparing the whole map also proves what must be absent: the session key and the temporary
  // file.
  EXPECT_EQ(ReadArchive(archive), expected);
  fs::remove(archive);
}

TEST_F(DataFolder, AFailedBackupLeavesNothingAndKeepsAnOlderArchive) {
  Save(ThreeVersions("a"));
  // The folder of the archive does not exist.
  Progress off(-1, "");
  auto missing = WriteBackup(store(), folder_ + "/no/such/x.tar.gz", off);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message, HasSubstr("No such file or directory"));

  // A data folder that cannot be listed: the older archive stays and no temporary file remains.
  const std::string archive = folder_ + "-old.tar.gz";
  Write(archive, "older");
  const page::FileStore unlisted(folder_ + "/missing", files_);
  auto failed = WriteBackup(unlisted, archive, off);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(Slurp(archive), "older");
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(fs::path(archive).parent_path())) {
    // Matches the archive itself and any leftover whose name extends the archive's name; only the
    // archive may remain.
    if (e.path().filename().string().starts_with(fs::path(archive).filename().string())) {
      beside.push_back(e.path().filename().string());
    }
  }
  EXPECT_THAT(beside, ElementsAre(fs::path(archive).filename().string()));
  fs::remove(archive);
}

TEST_F(DataFolder, ProbeTellsWhyTheFolderCannotTakeASave) {
  EXPECT_TRUE(ProbeDataFolder(store()).ok());
  EXPECT_EQ(Entries(), std::vector<std::string>{});  // the probe cleans up after itself

  // The disk refuses writes (a read-only or full file system): the fault file system fails the
  // probe's first write step.
  page::FaultFileSystem faulty(folder_);
  const page::FileStore on_faulty(folder_, faulty);
  faulty.FailAt(1);
  Status refused = ProbeDataFolder(on_faulty);
  EXPECT_THAT(refused.message(), HasSubstr("data folder " + folder_ + ": injected fault"));

  const std::string plain = folder_ + "/plain";
  Write(plain, "x");
  // This answer and the next come from Stat, before a probe file is attempted, so the whole
  // message is known and compared exactly.
  EXPECT_EQ(ProbeDataFolder(page::FileStore(plain, files_)).message(),
            "data folder " + plain + " is not a folder");
  EXPECT_EQ(ProbeDataFolder(page::FileStore(folder_ + "/gone", files_)).message(),
            "data folder " + folder_ + "/gone does not exist");
}

TEST_F(DataFolder, CountPagesCountsPageFilesOnly) {
  Save(ThreeVersions("a"));
  Save(ThreeVersions("b"));
  Write(Path(".session-key"), "secret");
  // Begins with a valid page file name, so a test of the prefix alone would wrongly count it.
  Write(Path(page::FileName("old") + ".corrupt-1"), "{");
  EXPECT_EQ(CountPages(store()), 2);
}

// Reads what is there without waiting.
std::string Drain(int fd) {
  std::string out;
  char buf[256];
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  // Without data a non-blocking read returns -1 while the other end is open, and 0 once a pipe's
  // write end is closed; both end the loop.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(Progress, DrawsOnATerminalOnly) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  {
    // The inner scope ends before the output is read, so the destructor's erase is part of it.
    Progress p(slave, "checking");
    p.Start(2);
    p.Advance();
    p.Advance();  // the last step is always drawn
  }
  // Start draws 0/2. The first Advance follows within 100 ms and is skipped, the second reaches
  // the total and draws 2/2 regardless of time, and the last "\r\033[K" is the erase.
  EXPECT_EQ(Drain(master), "\rchecking 0/2\033[K\rchecking 2/2\033[K\r\033[K");
  ::close(master);
  ::close(slave);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  {
    // A pipe is not a terminal, so the constructor stores -1 as the descriptor and Start, Advance
    // and the destructor write nothing.
    Progress p(pipe_fds[1], "checking");
    p.Start(1);
    p.Advance();
  }
  ::close(pipe_fds[1]);
  EXPECT_EQ(Drain(pipe_fds[0]), "");
  ::close(pipe_fds[0]);
}

}  // namespace
}  // namespace velto::ops

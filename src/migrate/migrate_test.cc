// The migrate command through the real program: velto --data D --olddata O migrate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "page/file_store.h"
#include "page/file_system.h"
#include "page/page.h"

namespace velto::migrate {
namespace {

namespace fs = std::filesystem;

// How one run of the program ended; status is -1 if it did not exit normally, for example when a
// signal killed it.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads the file byte for byte; one that cannot be opened gives an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives each test a temporary folder of its own for the old folder, the data folder and the
// captured output. Only the old folder is created up front: the data folder is left to the
// program, since some tests check whether it was created.
class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable string, which then holds the
    // real name.
    std::string tmpl = (fs::temp_directory_path() / "velto-migrate-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    old_ = root_ + "/old";
    data_ = root_ + "/data";
    fs::create_directory(old_);
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code does not report a failed removal by throwing out of the
    // clean-up.
    fs::remove_all(root_, ec);
  }

  void Old(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // before the program is started.
    std::ofstream(old_ + "/" + name, std::ios::binary) << text;
  }

  // Runs the program with `args`, capturing its standard output and error apart.
  Outcome Velto(const std::vector<std::string>& args) {
    const std::string out_file = root_ + "/stdout", err_file = root_ + "/stderr";
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Redirected in the child only, so the test's own output stays where it was. The child
      // leaves through _exit on failure, which neither runs the exit handlers nor flushes the
      // buffers it inherited from the test process.
      if (!std::freopen(out_file.c_str(), "w", stdout) ||
          !std::freopen(err_file.c_str(), "w", stderr)) {
        ::_exit(127);
      }
      std::vector<char*> argv;
      std::string program = VELTO_BINARY_DIR "/velto";
      argv.push_back(program.data());
      // execv takes pointers to non-const characters and args is const, hence the copy. It must
      // not change once the pointers are taken, and the list has to end with a null pointer.
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // The output files are complete only once the child has ended, so the wait comes before they
    // are read.
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    Outcome r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.out = Slurp(out_file);
    r.err = Slurp(err_file);
    return r;
  }
  Outcome Migrate(const std::string& command = "migrate") {
    return Velto({"--data", data_, "--olddata", old_, command});
  }
  // Opens a new store over the data folder on each call, so the tests see what the program left on
  // disk. The result is dereferenced unchecked, so the name must be one that Open accepts; for a
  // page never saved the tests expect one with no edits.
  page::Page Stored(const std::string& name) { return *page::FileStore(data_, files_).Open(name); }

  std::string root_, old_, data_;
  page::PosixFileSystem files_;
};

TEST_F(MigrateTest, MigratesFilesAndSkipsFolders) {
  Old("beta", "second page\n\n  \t");
  Old("alpha", "first page");
  Old("notes.txt", "with extension");
  fs::create_directory(old_ + "/sub");
  std::ofstream(old_ + "/sub/inner") << "not migrated";
  // Lstat sees a link here and not a folder, so the entry is read and becomes a page with the text
  // of alpha.
  fs::create_symlink(old_ + "/alpha", old_ + "/link");

  Outcome r = Migrate();
  EXPECT_EQ(r.status, 0) << r.err;
  // No line break follows a name, so the messages run together, in byte order and not in the order
  // the files were made.
  EXPECT_EQ(r.out, "Migrating alphaMigrating betaMigrating linkMigrating notes.txt");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Stored("alpha").Text.CurrentText, "first page");
  EXPECT_EQ(Stored("beta").Text.CurrentText, "second page") << "trailing blanks are trimmed";
  EXPECT_EQ(Stored("notes.txt").Name, "notes.txt") << "the extension is part of the name";
  EXPECT_EQ(Stored("link").Text.CurrentText, "first page") << "a link is read through";
  EXPECT_EQ(Stored("sub").Text.NumEdits(), 0);
  EXPECT_EQ(Stored("inner").Text.NumEdits(), 0);
  EXPECT_EQ(fs::status(data_).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
}

TEST_F(MigrateTest, NamesThatLowerCaseAlikeBecomeVersionsOfOnePage) {
  // "F" sorts before "f", so Foo is saved first and gives the page its name, while foo comes
  // second and supplies the newest text. The two files can only exist side by side on a
  // case-sensitive file system.
  Old("Foo", "upper");
  Old("foo", "lower");
  Outcome r = Migrate("m");  // the alias
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Migrating FooMigrating foo");
  page::Page p = Stored("FOO");
  EXPECT_EQ(p.Name, "Foo") << "the name written first stays";
  EXPECT_EQ(p.Text.CurrentText, "lower");
  EXPECT_EQ(p.Text.NumEdits(), 2);
}

TEST_F(MigrateTest, AnExistingPageKeepsItsHistoryAndName) {
  fs::create_directory(data_);
  page::FileStore store(data_, files_);
  // Saves the first version from within the test, before the program runs, so the migration meets
  // a page that already has a history.
  ASSERT_TRUE(store
                  .Modify("Diary",
                          [](page::Page& p) {
                            p.Update("old text");
                            return page::Change::kSave;
                          })
                  .ok());
  Old("diary", "new text");
  Outcome r = Migrate();
  EXPECT_EQ(r.status, 0) << r.err;
  page::Page p = Stored("diary");
  EXPECT_EQ(p.Name, "Diary");
  EXPECT_EQ(p.Text.NumEdits(), 2);
  // Index 0 is the oldest version, here the text from before the migration.
  auto first = p.Text.GetPreviousByIndex(0);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "old text");
  EXPECT_EQ(p.Text.CurrentText, "new text");
}

TEST_F(MigrateTest, StopsAtTheFirstEntryThatCannotBeRead) {
  Old("a", "one");
  // The link itself can be examined and is no folder, so the program announces b and fails only
  // when it opens the missing target.
  fs::create_symlink(old_ + "/nowhere", old_ + "/b");  // reading it fails
  Old("c", "three");
  Outcome r = Migrate();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Migrating aMigrating b");
  EXPECT_EQ(r.err, "velto: migration stopped: open " + old_ + "/b: No such file or directory\n");
  EXPECT_EQ(Stored("a").Text.CurrentText, "one");
  EXPECT_EQ(Stored("c").Text.NumEdits(), 0) << "entries after the error are not touched";
}

TEST_F(MigrateTest, StopsWhenAPageCannotBeSaved) {
  Old("ok", "fine");
  // 200 bytes are within the usual 255-byte limit for a file name, so the old entry can be
  // created; the error is expected when the page is saved.
  Old(std::string(200, 'n'), "name too long for a page file");
  Outcome r = Migrate();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Migrating " + std::string(200, 'n'));
  EXPECT_THAT(r.err, ::testing::EndsWith(": File name too long\n"));
  EXPECT_EQ(Stored("ok").Text.NumEdits(), 0) << "sorted after the long name, so not reached";
}

TEST_F(MigrateTest, EmptyOldFolderMigratesNothing) {
  Outcome r = Migrate();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // The data folder is expected to exist even though no page was written.
  EXPECT_TRUE(fs::is_directory(data_));
  EXPECT_TRUE(fs::is_empty(data_));
}

TEST_F(MigrateTest, MessagesWhenTheOldFolderIsNotGiven) {
  const struct {
    const char* why;
    std::vector<std::string> args;
    std::string out;
    bool data_created;
  } cases[] = {
      {"no --olddata: the data folder is not created",
       {"--data", data_, "migrate"},
       "You need to specify folder with -olddata",
       false},
      {"a missing old folder: the data folder is created first",
       {"--data", data_, "-olddata", root_ + "/absent", "migrate"},
       "Can not find '" + root_ + "/absent', does it exist?",
       true},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Removed before each case, so that data_created tells only what this run did.
    fs::remove_all(data_, ec);
    Outcome r = Velto(c.args);
    EXPECT_EQ(r.status, 1) << c.why;
    EXPECT_EQ(r.out, c.out) << c.why;
    EXPECT_EQ(fs::exists(data_), c.data_created) << c.why;
  }
}

}  // namespace
}  // namespace velto::migrate

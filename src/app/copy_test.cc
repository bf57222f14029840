// velto copy between data folders and a database of the tests' own PostgreSQL server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>

#include "app/cli.h"
#include "page/file_store.h"
#include "page/file_system.h"
#include "page/pg_store.h"
#include "page/pg_testing.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Every file of a folder with its bytes.
std::map<std::string, std::string> Files(const fs::path& folder) {
  // Only the folder's own entries are read, keyed by bare file name, so two folders at different
  // paths compare equal when names and bytes agree. The map sorts the names, so the order in which
  // the iterator lists them does not matter.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().filename().string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// The tests share one PostgreSQL server, started once for the suite, while each gets a new
// temporary folder. A test that needs a database asks the server for one with NewDatabase.
class CopyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A failed start is only remembered here; SetUp then fails each test with the kept message, as
    // pg_ is still null.
    auto started = page::TempPostgres::Start();
    if (started) {
      pg_ = *started;
    } else {
      failure_ = started.error().message;
    }
  }
  static void TearDownTestSuite() {
    delete pg_;
    pg_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(pg_, nullptr) << failure_;
    std::string tmpl = (fs::temp_directory_path() / "velto-copy-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl holds the real folder name only after this call,
    // and dir_ is taken from it afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the command line in this process and returns its exit status. `args` is taken by value,
  // so putting "copy" in front leaves the caller's list alone. Both texts are overwritten by each
  // call, whatever the status.
  int Copy(std::vector<std::string> args, std::string* out_text = nullptr,
           std::string* err_text = nullptr) {
    args.insert(args.begin(), "copy");
    std::ostringstream out, err;
    const int status = RunCli(args, out, err);
    if (out_text) *out_text = out.str();
    if (err_text) *err_text = err.str();
    return status;
  }

  // A wiki with history, odd names and texts, and a session key.
  void MakeWiki(const fs::path& folder) {
    fs::create_directories(folder);
    page::PosixFileSystem files;
    page::FileStore store(folder.string(), files);
    // Four names with three saves each: 12 calls of Modify, leaving every page with three
    // versions. The tests rely on both figures ("copied 4 pages", three Diffs), so a name or text
    // added here changes what they must expect.
    for (const char* name : {"Home", "Ünïcode <&>", "a b", "notes"}) {
      for (const char* text : {"first", "second\n\ttab", "third \x01 <script>"}) {
        ASSERT_TRUE(store.Modify(name, [&](page::Page& p) {
                           p.Update(std::string(text) + " " + name);
                           return page::Change::kSave;
                         }).ok());
      }
    }
    // A key of known content lets a test recognise it in the target.
    ASSERT_TRUE(store.StoreSessionKey(std::string(page::kSessionKeyBytes, 's')).ok());
  }

  static page::TempPostgres* pg_;
  static std::string failure_;
  fs::path dir_;
};

page::TempPostgres* CopyTest::pg_ = nullptr;
std::string CopyTest::failure_;

TEST_F(CopyTest, FolderToDatabaseAndBackGivesTheSameFiles) {
  MakeWiki(dir_ / "a");
  auto db = pg_->NewDatabase();
  ASSERT_TRUE(db.ok()) << db.error().message;
  std::string out, err;
  ASSERT_EQ(Copy({"--from", (dir_ / "a").string(), "--to", *db}, &out, &err), 0) << err;
  EXPECT_THAT(out, HasSubstr("copied 4 pages"));
  {
    // The block ends this connection's life before the copy back starts. The page was saved as
    // "Ünïcode <&>" and is opened in lower case, so this also checks that the case of a name, even
    // outside ASCII, makes no difference.
    auto store = page::PgStore::Connect(*db, 1);
    ASSERT_TRUE(store.ok());
    EXPECT_EQ((*store)->Open("ünïcode <&>")->Text.Diffs.size(), 3u) << "the history goes along";
    EXPECT_EQ(**(*store)->LoadSessionKey(), std::string(page::kSessionKeyBytes, 's'));
  }
  ASSERT_EQ(Copy({"--from", *db, "--to", (dir_ / "b").string()}, &out, &err), 0) << err;
  // The session key is a file of the folder too, so this comparison covers its way through the
  // database as well as the pages.
  EXPECT_EQ(Files(dir_ / "a"), Files(dir_ / "b"));
}

TEST_F(CopyTest, ANonEmptyTargetIsRefusedUnlessForced) {
  MakeWiki(dir_ / "a");
  MakeWiki(dir_ / "b");
  // The source now has pages but no key, so the forced copy below must also succeed without one to
  // hand on.
  fs::remove(dir_ / "a" / page::FileStore::kSessionKeyFile);
  const auto before = Files(dir_ / "b");
  std::string out, err;
  // The 4 in the expected message counts the pages of the target "b", not those of the source.
  EXPECT_EQ(Copy({"--from", (dir_ / "a").string(), "--to", (dir_ / "b").string()}, &out, &err), 1);
  EXPECT_THAT(err, HasSubstr("already holds pages (4); give --force"));
  EXPECT_EQ(Files(dir_ / "b"), before) << "a refused copy changes nothing";
  EXPECT_EQ(Copy({"--from", (dir_ / "a").string(), "--to", (dir_ / "b").string(), "--force"},
                 &out, &err),
            0)
      << err;
}

TEST_F(CopyTest, UsageErrors) {
  const struct {
    std::vector<std::string> args;
    const char* err;
    const char* why;
  } cases[] = {
      {{"--from", "x"}, "Incorrect Usage. --to is required", "both ends are needed"},
      {{"--from", "{D}/missing", "--to", "{D}/t"}, "Can not find '{D}/missing'",
       "a missing source folder"},
      {{"--from", "{D}", "--to", "{D}"}, "the source and the target are the same", "same ends"},
      {{"--from", "{D}", "--to", "postgresql://velto@/x?host={D}/none"},
       "cannot connect to the database", "an unreachable database"},
  };
  // "{D}" stands for the test's folder and is replaced once per string: "{D}/missing" becomes the
  // folder's path followed by "/missing". In the last case the host is therefore an absolute path,
  // which PostgreSQL's client takes as a socket directory, and "none" does not exist there.
  for (const auto& c : cases) {
    std::vector<std::string> args;
    for (std::string a : c.args) {
      if (auto at = a.find("{D}"); at != std::string::npos) a.replace(at, 3, dir_.string());
      args.push_back(a);
    }
    std::string err;
    EXPECT_EQ(Copy(args, nullptr, &err), 1) << c.why;
    std::string want = c.err;
    if (auto at = want.find("{D}"); at != std::string::npos) want.replace(at, 3, dir_.string());
    EXPECT_THAT(err, HasSubstr(want)) << c.why;
  }
  // "t" was the target of the missing-source case, so the source has to be looked at before the
  // target folder is created.
  EXPECT_FALSE(fs::exists(dir_ / "t")) << "nothing is made when the source is missing";
}

}  // namespace
}  // namespace velto::app

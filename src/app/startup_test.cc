/*
 * Checks the start-up helpers against the real system: a temporary folder for the path functions,
 * and the machine's own interfaces for the address lookup. The TempDir fixture gives each file
 * test its own folder and a fixed umask, so that results do not depend on the caller's
 * environment. Tests that the machine or user cannot support skip themselves. Error texts are
 * compared in full, including the system's wording of the reason.
 */
#include "app/startup.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace velto::app {
namespace {

namespace fs = std::filesystem;

// A fresh temporary folder, removed afterwards.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velto-startup-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // umask is process-wide, so the old value is kept for TearDown. With 022 a requested 0755
    // stays 0755; a caller's 077 would turn it into 0700 and break the mode checks.
    old_umask_ = umask(022);
  }
  void TearDown() override {
    umask(old_umask_);
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& rel) const { return (dir_ / rel).string(); }
  void WriteFile(const std::string& rel) { std::ofstream(dir_ / rel) << "x"; }

  fs::path dir_;
  mode_t old_umask_ = 0;
};

TEST(Banner, HttpAndHttpsForms) {
  EXPECT_EQ(Banner("1.2.3", "192.168.1.5", "8050", false),
            "\nRunning velto server (version 1.2.3) at http://192.168.1.5:8050\n\n");
  EXPECT_EQ(Banner("1.2.3", "example.org", "443", true),
            "\nRunning velto server (version 1.2.3) at https://example.org:443\n\n");
  // A machine with only loopback addresses: the host is empty, the colon stays.
  EXPECT_EQ(Banner("1.2.3", "", "8050", false),
            "\nRunning velto server (version 1.2.3) at http://:8050\n\n");
}

// Holds only if the test is built with the same VELTO_VERSION as the code it tests.
TEST(Version, IsTheProjectVersion) { EXPECT_EQ(Version(), VELTO_VERSION); }

TEST_F(TempDir, ExistsIsFalseOnlyForAMissingPath) {
  WriteFile("file");
  ASSERT_EQ(mkdir(Path("folder").c_str(), 0755), 0);
  // The target is relative to the link's own folder, so the link names itself and stat fails with
  // ELOOP.
  ASSERT_EQ(symlink("loop", Path("loop").c_str()), 0);
  struct Case {
    std::string path;
    bool want;
    const char* why;
  } cases[] = {
      {Path("file"), true, "a plain file"},
      {Path("folder"), true, "a folder"},
      {Path("folder/"), true, "a folder with a trailing slash"},
      {Path("missing"), false, "nothing there"},
      {Path("missing/deeper"), false, "missing parent"},
      {Path("file/inside"), true, "through a plain file: not-a-folder, not missing"},
      {"", false, "empty path does not exist"},
      {Path(std::string(300, 'n')), true, "name too long: a failure other than missing"},
      {Path("loop"), true, "a symbolic link to itself: a failure other than missing"},
  };
  // The reason is printed with the path, since a bare true/false mismatch would not show which
  // case failed.
  for (const auto& c : cases) EXPECT_EQ(exists(c.path), c.want) << c.why << ": " << c.path;
}

TEST_F(TempDir, ExistsIsTrueWhenThePathCannotBeExamined) {
  // Root passes permission checks, so the closed folder would not produce the error this test
  // needs.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  ASSERT_EQ(mkdir(Path("closed").c_str(), 0755), 0);
  WriteFile("closed/inner");
  // Without search permission on the folder, stat cannot tell an existing entry from a missing
  // one, so both lookups below must give true.
  ASSERT_EQ(chmod(Path("closed").c_str(), 0), 0);
  EXPECT_TRUE(exists(Path("closed/inner")));
  EXPECT_TRUE(exists(Path("closed/missing")));  // permission error, not "does not exist"
}

TEST_F(TempDir, DataFolderIsMadeWithParentsAndMode0755) {
  const std::string nested = Path("a/b/c");
  ASSERT_TRUE(CreateDataFolder(nested).ok());
  for (const char* rel : {"a", "a/b", "a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(stat(Path(rel).c_str(), &st), 0) << rel;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << rel;
    // The mask drops the file-type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << rel;
  }
  // An existing folder is left alone, mode included.
  ASSERT_EQ(chmod(nested.c_str(), 0700), 0);
  WriteFile("a/b/c/page.json");
  ASSERT_TRUE(CreateDataFolder(nested).ok());
  ASSERT_TRUE(CreateDataFolder(nested + "/").ok());
  struct stat st {};
  ASSERT_EQ(stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::exists(Path("a/b/c/page.json")));
}

TEST_F(TempDir, DataFolderErrorsSayWhy) {
  WriteFile("plain");
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {Path("plain"), "Can not create the data folder '" + Path("plain") + "': Not a directory"},
      {Path("plain/sub"),
       "Can not create the data folder '" + Path("plain/sub") + "': Not a directory"},
      {"", "Can not create the data folder '': No such file or directory"},
  };
  // For "plain/sub" the walk already stops at "plain", yet the message must name the whole path
  // that was asked for.
  for (const auto& c : cases) {
    Status s = CreateDataFolder(c.path);
    ASSERT_FALSE(s.ok()) << c.path;
    EXPECT_EQ(s.message(), c.want);
  }
}

TEST(GetLocalIP, GivesNoLoopbackAndOnlyDottedIPv4) {
  std::string ip = GetLocalIP();
  // An empty result is a valid answer, so there is nothing to check.
  if (ip.empty()) GTEST_SKIP() << "this host has only loopback addresses";
  in_addr a{};
  ASSERT_EQ(inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;
  EXPECT_NE(ntohl(a.s_addr) >> 24, 127u) << ip;
}

}  // namespace
}  // namespace velto::app

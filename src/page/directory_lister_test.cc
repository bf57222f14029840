// The listing's cache: which files a listing reads again, and its bound; that every change
// behind the lister's back shows in the next listing, through the folder's watch and through
// the check of each file, and what makes the lister stop trusting the watch. (The views test
// holds the same through a real server.)
#include "page/directory_lister.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "page/test_folder.h"

namespace velto::page {
namespace {

// A real watch that may be told to say, once, that the kernel lost events.
class TestWatch final : public FolderWatch {
 public:
  TestWatch(std::unique_ptr<FolderWatch> real, std::atomic<bool>& lose)
      : real_(std::move(real)), lose_(lose) {}
  FolderChanges Drain() override {
    FolderChanges changes = real_->Drain();
    if (lose_.exchange(false)) {
      changes.lost = true;
      changes.names.clear();
    }
    return changes;
  }
  uint64_t device() const override { return real_->device(); }
  uint64_t inode() const override { return real_->inode(); }

 private:
  std::unique_ptr<FolderWatch> real_;
  std::atomic<bool>& lose_;
};

// The real file system, counting the files read and checked; with the real watch (`watch`) or
// none, as a file system that other machines may change.
class CountingFileSystem final : public FileSystem {
 public:
  Result<std::string> ReadFile(const std::string& p) override {
    ++reads;
    return real_.ReadFile(p);
  }
  Result<FileInfo> Stat(const std::string& p) override { return real_.Stat(p); }
  Result<FileInfo> Lstat(const std::string& p) override { return real_.Lstat(p); }
  Result<std::unique_ptr<WritableFile>> NewFile(const std::string& p, uint32_t m) override {
    return real_.NewFile(p, m);
  }
  Status Chmod(const std::string& p, uint32_t m) override { return real_.Chmod(p, m); }
  Status Rename(const std::string& a, const std::string& b) override { return real_.Rename(a, b); }
  Status Link(const std::string& a, const std::string& b) override { return real_.Link(a, b); }
  Status Remove(const std::string& p) override { return real_.Remove(p); }
  Status SyncDir(const std::string& d) override { return real_.SyncDir(d); }
  Result<std::vector<std::string>> ListDir(const std::string& d) override {
    return real_.ListDir(d);
  }
  std::vector<Result<FileInfo>> StatAll(const std::string& d,
                                        std::span<const std::string> n) override {
    checks += static_cast<int>(n.size());
    return real_.StatAll(d, n);
  }
  std::unique_ptr<FolderWatch> WatchFolder(const std::string& d) override {
    if (!watch) return nullptr;
    ++watches;
    auto real = real_.WatchFolder(d);
    return real ? std::make_unique<TestWatch>(std::move(real), lose) : nullptr;
  }

  std::atomic<int> reads{0};
  std::atomic<int> checks{0};   // files checked by StatAll
  std::atomic<int> watches{0};  // watches taken
  bool watch = true;
  std::atomic<bool> lose{false};  // the next Drain says events were lost

 private:
  PosixFileSystem real_;
};

class DirectoryListerTest : public DataFolderTest {
 protected:
  // Saves pages p0 ... p<count - 1>, then waits past the clock tick of the last write, so that
  // a listing may keep what it reads.
  void SavePages(int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(UpdateText("p" + std::to_string(i), "text " + std::to_string(i)).ok());
    }
    Settle();
  }
  static void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }
  // The number of files one listing of `lister` reads, checking it lists `pages` pages.
  int ReadsOfOneListing(DirectoryLister& lister, std::size_t pages) {
    counting_.reads = 0;
    const DirectoryListing listed = lister.List();
    EXPECT_EQ(listed.Names.size(), pages);
    return counting_.reads;
  }
  // The number of files one listing of `lister` checks (stat).
  int ChecksOfOneListing(DirectoryLister& lister) {
    counting_.checks = 0;
    lister.List();
    return counting_.checks;
  }
  // Whether `listed` is what a lister without a cache lists now.
  ::testing::AssertionResult AsListedAfresh(const DirectoryListing& listed) {
    PosixFileSystem plain;
    DirectoryLister fresh(folder_, plain, 0);
    const DirectoryListing now = fresh.List();
    if (listed.Names == now.Names && listed.Sizes == now.Sizes &&
        listed.NumChanges == now.NumChanges && listed.LastEdited == now.LastEdited) {
      return ::testing::AssertionSuccess();
    }
    std::string shown;
    for (std::size_t i = 0; i < now.Names.size(); ++i) {
      shown += " " + now.Names[i] + "/" + std::to_string(now.Sizes[i]) + "/" + now.LastEdited[i];
    }
    return ::testing::AssertionFailure() << "a fresh listing gives" << shown;
  }

  CountingFileSystem counting_;
};

TEST_F(DirectoryListerTest, ReadsOnlyTheFilesThatChangedSinceTheLastListing) {
  SavePages(5);
  DirectoryLister lister(folder_, counting_);
  EXPECT_EQ(ReadsOfOneListing(lister, 5), 5) << "the first listing reads every file";
  EXPECT_EQ(ReadsOfOneListing(lister, 5), 0) << "nothing changed";
  EXPECT_GT(lister.CachedBytes(), 0u);

  ASSERT_TRUE(UpdateText("p3", "changed").ok());
  Settle();
  EXPECT_EQ(ReadsOfOneListing(lister, 5), 1) << "one page saved";
  ASSERT_TRUE(UpdateText("new", "added").ok());
  Settle();
  EXPECT_EQ(ReadsOfOneListing(lister, 6), 1) << "one page added: the folder is read again";
  ASSERT_TRUE(EraseIt("p0").ok());
  Settle();
  EXPECT_EQ(ReadsOfOneListing(lister, 5), 0) << "one page erased";
  // The same listing as a lister without a cache gives.
  DirectoryLister fresh(folder_, files_, 0);
  const DirectoryListing a = lister.List(), b = fresh.List();
  EXPECT_EQ(a.Names, b.Names);
  EXPECT_EQ(a.Sizes, b.Sizes);
  EXPECT_EQ(a.NumChanges, b.NumChanges);
  EXPECT_EQ(a.LastEdited, b.LastEdited);
}

// The cached last-edit times are written in the zone of their listing: a listing after the
// zone changed (TZ and tzset) writes them in the new one.
TEST_F(DirectoryListerTest, TimesFollowTheLocalTimeZone) {
  ASSERT_TRUE(Edit("p", [](Page& p) { p.Text.Update("x", 1'520'345'109'000'000'000); }).ok());
  Settle();
  DirectoryLister lister(folder_, counting_);
  struct Case {
    const char* zone;
    const char* shown;
  };
  for (const Case c : {Case{"UTC", "Tue Mar 6 14:05:09 UTC 2018"},
                       Case{"EST5EDT", "Tue Mar 6 09:05:09 EST 2018"},
                       Case{"UTC", "Tue Mar 6 14:05:09 UTC 2018"}}) {
    ASSERT_EQ(::setenv("TZ", c.zone, 1), 0);
    ::tzset();
    lister.List();
    EXPECT_EQ(lister.List().LastEdited, std::vector<std::string>{c.shown}) << c.zone;
  }
  ::unsetenv("TZ");
  ::tzset();
}

TEST_F(DirectoryListerTest, MemoryStaysWithinItsBound) {
  SavePages(40);
  struct Case {
    const char* why;
    std::size_t bound;
    bool all_read_again;  // every listing reads every file
  };
  const Case cases[] = {
      {"off", 0, true},
      {"too small for the list of names", 64, true},
      {"room for some of the pages", 8 * 1024, false},
      {"the default", kDefaultListingCacheBytes, false},
  };
  for (const Case& c : cases) {
    DirectoryLister lister(folder_, counting_, c.bound);
    EXPECT_EQ(ReadsOfOneListing(lister, 40), 40) << c.why;
    const int again = ReadsOfOneListing(lister, 40);
    EXPECT_LE(lister.CachedBytes(), c.bound) << c.why;
    if (c.all_read_again) {
      EXPECT_EQ(again, 40) << c.why;
      EXPECT_EQ(lister.CachedBytes(), 0u) << c.why;
    } else {
      EXPECT_LT(again, 40) << c.why;
    }
  }
  // Lowering the bound drops what no longer fits.
  DirectoryLister lister(folder_, counting_);
  ReadsOfOneListing(lister, 40);
  lister.SetMaxBytes(0);
  EXPECT_EQ(lister.CachedBytes(), 0u);
  EXPECT_EQ(ReadsOfOneListing(lister, 40), 40);
}

// Listings at once in many threads (a listing writes last-edit times in the local zone while
// another checks which zone its cache was written in): each gives the whole listing, and none
// crashes. (The zone's names were once read while another thread's time conversion was
// rewriting them: a null name crashed the server under listings at 64 connections.)
TEST_F(DirectoryListerTest, ListingsAtOnceInManyThreadsEachGiveTheWholeListing) {
  for (const char* name : {"a", "b"}) {
    ASSERT_TRUE(Edit(name, [](Page& p) { p.Text.Update("x", 1'520'345'109'000'000'000); }).ok());
  }
  Settle();
  DirectoryLister lister(folder_, counting_);
  constexpr int kThreads = 8;
  constexpr int kListings = 4000;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kListings; ++i) {
        if (lister.List().Names != std::vector<std::string>{"a", "b"}) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}
// Every change made to the folder behind the lister's back shows in the very next listing,
// whether the lister trusts the folder's watch or checks each file (a file system that other
// machines may change). The strongest rows keep the file's size and modification time (the
// same second), so that only the change time, the inode or the watch tells the new file.
TEST_F(DirectoryListerTest, EveryChangeBehindItsBackShowsInTheNextListing) {
  // The bytes of page `name`'s file with its one edit at `seconds` instead of 1000.
  const auto with_edit_at = [this](const std::string& name, int seconds) {
    std::string bytes = Slurp(FilePath(name));
    const std::size_t at = bytes.find("\"1000000000000\"");
    EXPECT_NE(at, std::string::npos);
    bytes.replace(at, 15, "\"" + std::to_string(seconds) + "000000000\"");
    return bytes;
  };
  const auto mtime = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mtim;
  };
  // Sets the modification time of `path` to `was` (what `touch -r` does).
  const auto keep_time = [](const std::string& path, const struct timespec& was) {
    const struct timespec times[2] = {was, was};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  namespace fs = std::filesystem;
  struct Case {
    const char* why;
    std::function<void()> change;
    bool watch_told = true;  // false: a change no watch of the folder is told of
  };
  const std::vector<Case> cases = {
      {"rewritten in place: same size, modification time set back",
       [&] {
         const struct timespec was = mtime(FilePath("a"));
         Write(FilePath("a"), with_edit_at("a", 1001));
         keep_time(FilePath("a"), was);
       }},
      {"replaced by a rename over it: same size and modification time",
       [&] {
         const struct timespec was = mtime(FilePath("a"));
         const std::string temp = Path("new");
         Write(temp, with_edit_at("a", 1001));
         keep_time(temp, was);
         fs::rename(temp, FilePath("a"));
       }},
      {"removed", [&] { fs::remove(FilePath("a")); }},
      {"a page file added", [&] { Write(FilePath("c"), Slurp(FilePath("a"))); }},
      {"moved to another name", [&] { fs::rename(FilePath("a"), FilePath("c")); }},
      {"replaced by a folder",
       [&] {
         fs::remove(FilePath("a"));
         fs::create_directory(FilePath("a"));
       }},
      {"written through a second name in another folder (the watch is not told)",
       [&] { Write(folder_ + "/other/a", with_edit_at("a", 1001)); }},
      // The limit of the watch that directory_lister.h states: shown by the check of each
      // file only.
      {"a second name made in another folder, then written through it",
       [&] {
         fs::create_hard_link(FilePath("d"), folder_ + "/other/d");
         Write(folder_ + "/other/d", with_edit_at("d", 1001));
       },
       false},
      {"a symbolic link whose target is written (the watch is not told)",
       [&] { Write(folder_ + "/other/target", with_edit_at("b", 1001)); }},
      {"the folder replaced by another with other pages",
       [&] {
         fs::rename(folder_, folder_ + ".old");
         fs::create_directory(folder_);
         Write(FilePath("z"), Slurp(folder_ + ".old/" + FileName("a")));
       }},
  };
  for (const bool watch : {true, false}) {
    for (const Case& c : cases) {
      if (watch && !c.watch_told) continue;
      const std::string why = std::string(c.why) + (watch ? ", watched" : ", checked");
      std::error_code ec;
      fs::remove_all(folder_ + ".old", ec);
      fs::remove_all(folder_, ec);
      fs::create_directory(folder_);
      fs::create_directory(folder_ + "/other");
      for (const char* name : {"a", "b", "d"}) {
        ASSERT_TRUE(Edit(name, [](Page& p) { p.Text.Update("text", 1'000'000'000'000); }).ok());
      }
      fs::create_hard_link(FilePath("a"), folder_ + "/other/a");
      fs::rename(FilePath("b"), folder_ + "/other/target");
      fs::create_symlink("other/target", FilePath("b"));
      Settle();
      counting_.watch = watch;
      DirectoryLister lister(folder_, counting_);
      ASSERT_TRUE(AsListedAfresh(lister.List())) << why;
      ASSERT_TRUE(AsListedAfresh(lister.List())) << why;
      c.change();
      EXPECT_TRUE(AsListedAfresh(lister.List())) << why;
      EXPECT_TRUE(AsListedAfresh(lister.List())) << why << " (the listing after)";
    }
  }
  std::error_code ec;
  fs::remove_all(folder_ + ".old", ec);
}

// Under a watch, a listing checks only the files the watch named; the stat of every file comes
// back where the watch cannot be trusted for a while, and then goes again.
TEST_F(DirectoryListerTest, UnderAWatchOnlyTheFilesNamedAreChecked) {
  SavePages(20);
  DirectoryLister lister(folder_, counting_);
  EXPECT_EQ(ChecksOfOneListing(lister), 20) << "the first listing of the watch checks every file";
  EXPECT_EQ(ChecksOfOneListing(lister), 0) << "nothing changed";
  ASSERT_TRUE(UpdateText("p3", "changed").ok());
  EXPECT_EQ(ChecksOfOneListing(lister), 1) << "one page saved (its temporary file is no page)";
  EXPECT_EQ(ChecksOfOneListing(lister), 0) << "after it";
  ASSERT_TRUE(EraseIt("p4").ok());
  EXPECT_EQ(ChecksOfOneListing(lister), 1) << "one page erased";
  EXPECT_EQ(ChecksOfOneListing(lister), 0) << "after it";

  counting_.lose = true;
  EXPECT_EQ(ChecksOfOneListing(lister), 19) << "the kernel lost events: every file is checked";
  EXPECT_EQ(ChecksOfOneListing(lister), 0) << "then the watch is trusted again";

  const int watches = counting_.watches;
  std::filesystem::rename(folder_, folder_ + ".moved");
  std::filesystem::create_directory(folder_);
  EXPECT_EQ(ReadsOfOneListing(lister, 0), 0) << "the folder replaced by an empty one";
  EXPECT_EQ(counting_.watches, watches + 1) << "a new watch on the new folder";
  std::filesystem::remove_all(folder_);
  std::filesystem::rename(folder_ + ".moved", folder_);
  EXPECT_EQ(ChecksOfOneListing(lister), 19) << "the old folder moved back: checked afresh";
  EXPECT_EQ(ChecksOfOneListing(lister), 0);

  counting_.watch = false;
  DirectoryLister unwatched(folder_, counting_);
  unwatched.List();
  EXPECT_EQ(ChecksOfOneListing(unwatched), 19) << "no watch: every file every time";
}

// Which file systems are trusted to tell every change to a watch: the local ones only.
TEST(LocalFileSystemTypeTest, OnlyLocalFileSystemsAreTrusted) {
  struct Case {
    const char* why;
    int64_t type;
    bool local;
  };
  const Case cases[] = {
      {"ext2/3/4", EXT4_SUPER_MAGIC, true},
      {"xfs", XFS_SUPER_MAGIC, true},
      {"btrfs", BTRFS_SUPER_MAGIC, true},
      {"tmpfs", TMPFS_MAGIC, true},
      {"f2fs", F2FS_SUPER_MAGIC, true},
      {"NFS: other machines write", NFS_SUPER_MAGIC, false},
      {"CIFS: other machines write", 0xFF534D42, false},
      {"SMB2", 0xFE534D42, false},
      {"FUSE: a user program answers", 0x65735546, false},
      {"overlay: its lower folders change unseen", OVERLAYFS_SUPER_MAGIC, false},
      {"unknown", 0x12345678, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLocalFileSystemType(c.type), c.local) << c.why;
}

// A listing taken wholly from the cache carries the cache's stamp; asked with it, the lister
// says Unchanged instead of giving the lists again; any change gives another stamp.
TEST_F(DirectoryListerTest, AListingWhollyFromTheCacheIsStamped) {
  SavePages(3);
  for (const bool watch : {true, false}) {
    counting_.watch = watch;
    DirectoryLister lister(folder_, counting_);
    lister.List();
    const DirectoryListing first = lister.List();
    ASSERT_FALSE(first.Stamp.empty()) << watch;
    EXPECT_EQ(first.Names.size(), 3u) << watch;
    const DirectoryListing same = lister.List(first.Stamp);
    EXPECT_TRUE(same.Unchanged) << watch;
    EXPECT_EQ(same.Stamp, first.Stamp) << watch;
    EXPECT_TRUE(same.Names.empty()) << watch;
    EXPECT_FALSE(lister.List("another").Unchanged) << watch;

    ASSERT_TRUE(UpdateText("p1", "changed " + std::to_string(watch)).ok());
    Settle();
    const DirectoryListing changed = lister.List(first.Stamp);
    EXPECT_FALSE(changed.Unchanged) << watch;
    EXPECT_NE(changed.Stamp, first.Stamp) << watch;
    EXPECT_TRUE(AsListedAfresh(changed)) << watch;
    const DirectoryListing after = lister.List(first.Stamp);
    EXPECT_FALSE(after.Unchanged) << watch;
    ASSERT_FALSE(after.Stamp.empty()) << watch;
    EXPECT_TRUE(lister.List(after.Stamp).Unchanged) << watch;
  }
}
}  // namespace
}  // namespace velto::page

// The listing's cache: which files a listing reads again, and its bound. (That every change
// behind the server's back shows in the next listing is held by the views test through a real
// server.)
#include "page/directory_lister.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "page/test_folder.h"

namespace velto::page {
namespace {

// The real file system, counting the files read.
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
    return real_.StatAll(d, n);
  }

  std::atomic<int> reads{0};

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
}  // namespace
}  // namespace velto::page

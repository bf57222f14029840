// The file store's page cache: every read sees the file as it is now, however it was changed,
// and the cache stays within its bound.
#include "page/page_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "page/page_file.h"
#include "page/test_folder.h"

namespace velto::page {
namespace {

using namespace std::chrono_literals;

// A file store whose cache keeps whatever changed before the current tick of the clock that
// file systems stamp changes with (a real store waits a second).
class PageCacheTest : public DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    store().SetPageCache(std::size_t{1} << 20, 0ns);
  }
  // Waits until every change made so far in the data folder lies before the time of the
  // store's clock, so that a read now may be kept. (A change may be stamped with a finer time,
  // ahead of the coarse clock by up to one of its ticks.)
  void Settle() const {
    int64_t latest = 0;
    const auto note = [&](const std::filesystem::path& path) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0) {
        latest = std::max(latest, int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec);
      }
    };
    note(folder_);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_)) {
      note(entry.path());
    }
    while (PageCache::Now() <= latest) std::this_thread::sleep_for(1ms);
  }
  // A page file of one edit with this text and rendering, saved through the store.
  void SaveText(const std::string& name, const std::string& text) {
    ASSERT_TRUE(Edit(name, [&](Page& p) {
                  p.Text.Update(text, 1'700'000'000'000'000'000);
                  p.RenderedPage = "<p>" + text + "</p>";
                }).ok());
  }
  // The view's read (no history, no text) and the raw text's read (no history, no rendering).
  Page View(const std::string& name) {
    return Read(name, PageParts{.history = false, .text = false});
  }
  Page Raw(const std::string& name) {
    return Read(name, PageParts{.history = false, .rendering = false});
  }
  // Sets the modification time of `path` to `t` (its change time becomes now: no one can set it).
  static void SetModified(const std::string& path, const struct timespec& t) {
    const struct timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  static struct stat StatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st;
  }
};

// A file changed behind the store's back, in each way that leaves most of its identity as it
// was, is read again at the next request.
TEST_F(PageCacheTest, AFileChangedBehindTheStoresBackShowsAtTheNextRead) {
  struct Case {
    const char* why;
    // Changes the page file at `path` (which holds "old text") behind the store's back.
    std::function<void(PageCacheTest& t, const std::string& path)> change;
    std::string view;  // the rendering read afterwards
    std::string raw;   // the text read afterwards
  };
  const auto same_file_other_bytes = [](PageCacheTest& t, const std::string& path) {
    std::string bytes = Slurp(path);
    for (std::size_t at; (at = bytes.find("old text")) != std::string::npos;) {
      bytes.replace(at, 8, "new text");
    }
    const struct stat before = StatOf(path);
    // In place, same size, and the modification time set back to what it was.
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    SetModified(path, before.st_mtim);
    const struct stat after = StatOf(path);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    (void)t;
  };
  const Case cases[] = {
      {"rewritten in place: same inode, size and modification time", same_file_other_bytes,
       "<p>new text</p>", "new text"},
      {"replaced by another file of the same size and modification time",
       [](PageCacheTest&, const std::string& path) {
         std::string bytes = Slurp(path);
         bytes.replace(bytes.find("\"old text\""), 10, "\"odd text\"");
         const struct stat before = StatOf(path);
         Write(path + ".new", bytes);
         SetModified(path + ".new", before.st_mtim);
         std::filesystem::rename(path + ".new", path);
       },
       "<p>old text</p>", "odd text"},
      {"touched only: the same bytes",
       [](PageCacheTest&, const std::string& path) { SetModified(path, StatOf(path).st_mtim); },
       "<p>old text</p>", "old text"},
      {"removed", [](PageCacheTest&, const std::string& path) { std::filesystem::remove(path); },
       "", ""},
      {"damaged", [](PageCacheTest&, const std::string& path) { Write(path, "{\"Name\": 1}"); }, "",
       ""},
      {"a folder in its place",
       [](PageCacheTest&, const std::string& path) {
         std::filesystem::remove(path);
         std::filesystem::create_directory(path);
       },
       "", ""},
  };
  for (const Case& c : cases) {
    SaveText("Cached", "old text");
    Settle();
    ASSERT_EQ(View("Cached").RenderedPage, "<p>old text</p>") << c.why;
    ASSERT_EQ(store().page_cache().entries(), 1u) << c.why << ": the read is kept";
    ASSERT_EQ(Raw("cached").Text.CurrentText, "old text") << c.why << ": and answers again";
    // The history view's and an earlier version's reads, kept beside the record.
    constexpr int64_t kEdit = 1'700'000'000'000'000'000;
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(store().OpenVersion("Cached", kEdit + 5)->version.text, "old text") << c.why;
      ASSERT_EQ(store().OpenHistory("Cached")->sums.keys, std::vector<int64_t>{kEdit}) << c.why;
    }
    ASSERT_EQ(store().page_cache().entries(), 3u) << c.why << ": record, history and version";
    c.change(*this, FilePath("Cached"));
    // They too give what a whole read of the file gives now (a whole read is never cached).
    const Page now = Read("Cached");
    const auto version = store().OpenVersion("Cached", kEdit + 5);
    EXPECT_EQ(version->version.text, VersionAt(now.Text, kEdit + 5).text) << c.why;
    EXPECT_EQ(version->version.key, VersionAt(now.Text, kEdit + 5).key) << c.why;
    EXPECT_EQ(version->page.Text.CurrentText, c.raw) << c.why;
    const auto history = store().OpenHistory("Cached");
    EXPECT_EQ(history->sums.keys, SumsOf(now.Text).keys) << c.why;
    EXPECT_EQ(history->sums.sums, SumsOf(now.Text).sums) << c.why;
    EXPECT_EQ(history->page.RenderedPage, c.view) << c.why;
    EXPECT_EQ(View("Cached").RenderedPage, c.view) << c.why;
    EXPECT_EQ(Raw("Cached").Text.CurrentText, c.raw) << c.why;
    std::filesystem::remove_all(FilePath("Cached"));
  }
}

// What the cache gives is what a read of the file gives, part for part, and the name of a
// file without one is the name asked for.
TEST_F(PageCacheTest, ACachedReadGivesWhatTheFileGives) {
  Page page = FreshPage("Mixed Case");
  page.Text.Update("text", 1'700'000'000'000'000'000);
  page.Text.Update("text 2", 1'700'000'001'000'000'000);
  page.Meta = "meta";
  page.RenderedPage = "<p>text 2</p>";
  page.IsLocked = true;
  page.PassphraseToUnlock = "ab12";
  ASSERT_TRUE(Put(page).ok());
  Write(FilePath("nameless"), "{\"Text\": {\"CurrentText\": \"t\", \"Diffs\": {}}}");
  Settle();
  for (const PageParts parts :
       {PageParts{.history = false}, PageParts{.history = false, .text = false},
        PageParts{.history = false, .rendering = false}}) {
    for (int round = 0; round < 2; ++round) {  // read from the file, then from the cache
      const Page got = Read("MIXED case", parts);
      EXPECT_EQ(got.Name, "Mixed Case");
      EXPECT_EQ(got.Text.CurrentText, parts.text ? "text 2" : "");
      EXPECT_TRUE(got.Text.Diffs.empty());
      EXPECT_EQ(got.Version(), 1'700'000'001'000'000'000);
      EXPECT_EQ(got.Meta, "meta");
      EXPECT_EQ(got.RenderedPage, parts.rendering ? "<p>text 2</p>" : "");
      EXPECT_TRUE(got.IsLocked);
      EXPECT_EQ(got.PassphraseToUnlock, "ab12");
      EXPECT_EQ(Read("Nameless", parts).Name, "Nameless");
      EXPECT_EQ(Read("NAMELESS", parts).Name, "NAMELESS");
    }
  }
  EXPECT_EQ(store().page_cache().entries(), 2u);
  // A whole read (with the history) never comes from the cache.
  EXPECT_EQ(Read("Mixed Case").Text.Diffs.size(), 2u);
}

// A file changed within the settling time is not kept: a second change in the same tick of the
// file system's clock could leave it with the same identity.
TEST_F(PageCacheTest, AFileChangedJustNowIsNotKept) {
  store().SetPageCache(std::size_t{1} << 20, std::chrono::hours(1));
  SaveText("Fresh", "text");
  EXPECT_EQ(View("Fresh").RenderedPage, "<p>text</p>");
  EXPECT_EQ(store().OpenHistory("Fresh")->sums.keys.size(), 1u);
  EXPECT_EQ(store().OpenVersion("Fresh", 1)->version.text, "text");
  EXPECT_EQ(store().page_cache().entries(), 0u);
}

// Many pages read through a small cache: it never holds more than its bound, and every read
// still gives its own page.
TEST_F(PageCacheTest, TheCacheStaysWithinItsBound) {
  constexpr std::size_t kBound = 64 << 10;
  store().SetPageCache(kBound, 0ns);
  const std::string filler(2000, 'x');
  for (int i = 0; i < 200; ++i) SaveText("page" + std::to_string(i), filler + std::to_string(i));
  Settle();
  std::size_t most = 0;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 200; ++i) {
      const std::string name = "page" + std::to_string(i);
      ASSERT_EQ(Raw(name).Text.CurrentText, filler + std::to_string(i));
      ASSERT_EQ(View(name).RenderedPage, "<p>" + filler + std::to_string(i) + "</p>");
      ASSERT_LE(store().page_cache().bytes(), kBound);
      most = std::max(most, store().page_cache().entries());
    }
  }
  EXPECT_GT(most, 3u) << "the cache keeps pages";
  EXPECT_LT(most, 200u) << "but not all of them";
  // A record larger than an eighth of the bound is not kept at all.
  SaveText("big", std::string(kBound / 4, 'y'));
  Settle();
  const std::size_t before = store().page_cache().entries();
  EXPECT_EQ(Raw("big").Text.CurrentText.size(), kBound / 4);
  EXPECT_EQ(store().page_cache().entries(), before);
}

// HoldsEach answers as Holds does, also after the folder or a link's target changed.
TEST_F(PageCacheTest, HoldsEachAnswersAsHoldsDoesAfterEveryChange) {
  SaveText("Saved", "text");
  std::filesystem::create_directory(FilePath("folder"));
  // A link to a file in a folder of its own: the target can go while the data folder stays.
  std::filesystem::create_directory(Path("elsewhere"));
  Write(Path("elsewhere/target"), Slurp(FilePath("Saved")));
  std::filesystem::create_symlink(Path("elsewhere/target"), FilePath("linked"));
  const std::vector<std::string> names = {"Saved", "SAVED", "never", "folder", "linked"};
  const auto check = [&](const char* why) {
    for (int round = 0; round < 2; ++round) {
      const Result<std::vector<bool>> each = store().HoldsEach(names);
      ASSERT_TRUE(each.ok()) << why;
      ASSERT_EQ(each->size(), names.size()) << why;
      for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ((*each)[i], *store().Holds(names[i])) << why << ": " << names[i];
      }
    }
  };
  Settle();
  check("as saved");
  // The stamp promises the answers only while none came through a link and the folder has
  // settled; it is the folder's stamp taken before.
  const std::vector<std::string> own = {"Saved", "never", "folder"};
  const std::string stamp = store().HeldStamp();
  EXPECT_FALSE(stamp.empty()) << "settled";
  EXPECT_EQ(store().HoldsEachStamped(own)->stamp, stamp);
  EXPECT_EQ(store().HoldsEachStamped(own)->held, *store().HoldsEach(own));
  EXPECT_EQ(store().HoldsEachStamped(names)->stamp, "") << "an answer came through a link";
  std::filesystem::remove(Path("elsewhere/target"));
  Settle();
  check("the link's target removed");
  Write(Path("elsewhere/target"), Slurp(FilePath("Saved")));
  Settle();
  check("the link's target written again");
  SaveText("never", "now written");
  check("a page written since (the folder changed just now)");
  Settle();
  check("and once that has settled");
  EXPECT_NE(store().HeldStamp(), stamp) << "a page was added since";
  EXPECT_EQ(store().HoldsEachStamped(own)->stamp, store().HeldStamp());
}

}  // namespace
}  // namespace velto::page

#include "page/page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <map>
#include <thread>

#include "page/page_file.h"
#include "page/test_folder.h"

namespace velto::page {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using PageTest = DataFolderTest;

// "Thu Jan 1 00:00:05 UTC 1970" for 5, as the listing shows a last-edit time.
std::string FormatTime(int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  return std::string(buf, std::strftime(buf, sizeof buf, "%a %b %-d %H:%M:%S UTC %Y", &tm));
}

TEST_F(PageTest, OpenOfANameWithoutFileIsFreshAndWritesNothing) {
  Page p = Open("Some Page");
  EXPECT_EQ(p.Name, "Some Page");
  EXPECT_EQ(p.Text.CurrentText, "");
  EXPECT_EQ(p.Text.NumEdits(), 0);
  EXPECT_EQ(p.RenderedPage, "");
  EXPECT_FALSE(p.IsLocked || p.IsEncrypted || p.IsPrimedForSelfDestruct);
  EXPECT_TRUE(Entries().empty());
}

TEST_F(PageTest, SavedPageIsFoundUnderAnySpelling) {
  Page p = Open("Notes");
  p.Update("some <b>text</b>");
  ASSERT_TRUE(p.Save().ok());
  EXPECT_THAT(Entries(), ElementsAre(encodeToBase32("notes") + ".json"));
  const std::string bytes = Slurp(FilePath("notes"));
  EXPECT_TRUE(bytes.starts_with("{\n \"Name\": \"Notes\",\n \"Text\": {")) << bytes;
  EXPECT_EQ(bytes.back(), '}');
  EXPECT_THAT(bytes, HasSubstr("\\u003cb\\u003e"));
  EXPECT_EQ(bytes.find('<'), std::string::npos) << "no raw angle bracket in the file";

  Page again = Open("NOTES");
  EXPECT_EQ(again.Name, "Notes") << "the stored spelling wins";
  EXPECT_EQ(again.Text.CurrentText, "some <b>text</b>");
  EXPECT_EQ(again.Text.Diffs, p.Text.Diffs);
  EXPECT_EQ(again.RenderedPage, p.RenderedPage);
}

TEST_F(PageTest, NewFilesGet0644AndExistingFilesKeepTheirMode) {
  const mode_t old_mask = ::umask(022);
  Page p = Open("m");
  ASSERT_TRUE(p.Save().ok());
  struct stat st {};
  ASSERT_EQ(::stat(FilePath("m").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::chmod(FilePath("m").c_str(), 0600), 0);
  p.Update("changed");
  ASSERT_TRUE(p.Save().ok());
  ASSERT_EQ(::stat(FilePath("m").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::umask(old_mask);
}

TEST_F(PageTest, UpdateTrimsTrailingWhiteSpaceOnly) {
  const struct {
    const char* why;
    const char* sent;
    const char* stored;
    int64_t edits;
  } cases[] = {
      {"blank lines, spaces and tabs at the end go", "text\n\n  \t\n", "text", 1},
      {"a carriage return at the end stays", "text\r", "text\r", 1},
      {"leading white space stays", "  \n text", "  \n text", 1},
      {"only white space is the empty text: no edit", " \n\t", "", 0},
  };
  for (const auto& c : cases) {
    Page p = Open(std::string("trim ") + c.why);
    p.Update(c.sent);
    ASSERT_TRUE(p.Save().ok()) << c.why;
    EXPECT_EQ(p.Text.CurrentText, c.stored) << c.why;
    EXPECT_EQ(p.Text.NumEdits(), c.edits) << c.why;
    EXPECT_EQ(Open(p.Name).Text.CurrentText, c.stored) << c.why;
  }
}

TEST_F(PageTest, UpdateWithUnchangedTextRecordsNothingButRendersAndSaves) {
  Page p = Open("same");
  p.Update("# Title");
  ASSERT_TRUE(p.Save().ok());
  p.RenderedPage = "stale";
  p.Meta = "new meta";
  p.Update("# Title \n");
  ASSERT_TRUE(p.Save().ok());
  EXPECT_EQ(p.Text.NumEdits(), 1);
  EXPECT_THAT(p.RenderedPage, HasSubstr("Title</h1>"));
  Page stored = Open("same");
  EXPECT_EQ(stored.Meta, "new meta");
  EXPECT_EQ(stored.RenderedPage, p.RenderedPage);
}

TEST_F(PageTest, WikiLinksAreRewrittenAsAnEditOfTheirOwn) {
  Page p = Open("links");
  p.Update("see [[Notes]]");
  ASSERT_TRUE(p.Save().ok());
  EXPECT_EQ(p.Text.CurrentText, "see [Notes](/Notes/view)");
  ASSERT_EQ(p.Text.NumEdits(), 2);
  auto first = p.Text.GetPreviousByIndex(0);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "see [[Notes]]") << "the text as sent is the first version";
  EXPECT_THAT(p.RenderedPage, HasSubstr("href=\"/Notes/view\""));
  EXPECT_EQ(Open("links").Text.CurrentText, "see [Notes](/Notes/view)");

  p.Update("[[a]] and [[a]]\n[[not\na link]]");
  ASSERT_TRUE(p.Save().ok());
  EXPECT_EQ(p.Text.CurrentText, "[a](/a/view) and [a](/a/view)\n[[not\na link]]");
  EXPECT_EQ(p.Text.NumEdits(), 4);
}

TEST_F(PageTest, EncryptedPagesRenderAsCodeWithoutEdits) {
  Page p = Open("sealed");
  p.IsEncrypted = true;
  p.Update("00ff[[x]]<a>");
  ASSERT_TRUE(p.Save().ok());
  EXPECT_EQ(p.Text.CurrentText, "00ff[[x]]<a>") << "no wiki-link rewrite";
  EXPECT_EQ(p.Text.NumEdits(), 1);
  EXPECT_EQ(p.RenderedPage, "<code>00ff[[x]]&lt;a&gt;</code>");
  p.Render();
  EXPECT_EQ(p.Text.NumEdits(), 1);
}

TEST_F(PageTest, EraseRemovesTheFileAndTheRecordStaysUsable) {
  Page missing = Open("nothing here");
  Status s = missing.Erase();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "remove " + FilePath("nothing here") + ": No such file or directory");

  Page p = Open("Gone");
  p.Update("text");
  ASSERT_TRUE(p.Save().ok());
  ASSERT_TRUE(p.Erase().ok());
  EXPECT_TRUE(Entries().empty());
  Page fresh = Open("gone");
  EXPECT_EQ(fresh.Name, "gone");
  EXPECT_EQ(fresh.Text.NumEdits(), 0);
  ASSERT_TRUE(p.Save().ok()) << "a later Save writes the file again";
  EXPECT_EQ(Open("gone").Text.CurrentText, "text");
}

TEST_F(PageTest, OpenWithoutHistoryShowsThePageButNeverWritesIt) {
  Page p = Open("Notes");
  p.Update("first");
  ASSERT_TRUE(p.Save().ok());
  p.Update("second *text*");
  ASSERT_TRUE(p.Save().ok());
  p.IsPrimedForSelfDestruct = true;
  ASSERT_TRUE(p.Save().ok());
  const std::string before = Slurp(FilePath("notes"));

  Page light = OpenWithoutHistory("NOTES");
  EXPECT_EQ(light.Name, "Notes");
  EXPECT_EQ(light.Text.CurrentText, "second *text*");
  EXPECT_EQ(light.RenderedPage, p.RenderedPage);
  EXPECT_TRUE(light.IsPrimedForSelfDestruct);
  EXPECT_EQ(light.Text.NumEdits(), 0) << "the deltas are not read";
  // Writing it back would drop the history: Save refuses and leaves the file as it was.
  EXPECT_EQ(light.Save().message(), FilePath("notes") + ": the page was read without its history");
  light.Text.Update("third");
  EXPECT_FALSE(light.Save().ok());
  EXPECT_EQ(Slurp(FilePath("notes")), before);
  Page text = OpenTextOnly("notes");
  EXPECT_EQ(text.Name, "Notes");
  EXPECT_EQ(text.Text.CurrentText, "second *text*");
  EXPECT_EQ(text.RenderedPage, "") << "the rendering is not read";
  EXPECT_TRUE(text.IsPrimedForSelfDestruct);
  EXPECT_EQ(text.Text.NumEdits(), 0);
  EXPECT_FALSE(text.Save().ok());
  EXPECT_EQ(Slurp(FilePath("notes")), before);
  Page view = OpenParts("notes", PageParts{.history = false, .text = false});
  EXPECT_EQ(view.Text.CurrentText, "") << "the text is not read";
  EXPECT_EQ(view.RenderedPage, p.RenderedPage);
  EXPECT_TRUE(view.IsPrimedForSelfDestruct);
  EXPECT_FALSE(view.Save().ok());
  EXPECT_TRUE(OpenParts("notes", PageParts{}).Save().ok()) << "a whole record saves";
  // A full Open of the same file still has every edit, and a fresh page is the same either way.
  EXPECT_EQ(Open("notes").Text.NumEdits(), 2);
  EXPECT_EQ(OpenWithoutHistory("other").Name, "other");
  EXPECT_TRUE(OpenWithoutHistory("other").Text.CurrentText.empty());
}

TEST_F(PageTest, TooLongANameFailsWithTheSystemsErrorAndStaysFresh) {
  const std::string name(200, 'n');
  Page p = Open(name);
  p.Update("text");
  Status s = p.Save();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "stat " + FilePath(name) + ": File name too long");
  EXPECT_EQ(Open(name).Text.NumEdits(), 0);
  EXPECT_TRUE(Entries().empty()) << "no temporary file is left";
  // 155 bytes is the longest name whose file name fits in 255 bytes.
  Page longest = Open(std::string(155, 'n'));
  longest.Update("text");
  EXPECT_TRUE(longest.Save().ok());
}

TEST_F(PageTest, SaveIntoAMissingFolderFails) {
  SetDataFolder(folder_ + "/missing");
  Page p = Open("x");
  p.Update("text");
  Status s = p.Save();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.message().starts_with("open " + folder_ + "/missing/.velto-tmp-")) << s.message();
  EXPECT_TRUE(s.message().ends_with(": No such file or directory")) << s.message();
}

TEST_F(PageTest, ADamagedFileIsNeverDestroyed) {
  const std::string file = FileName("broken");
  Write(Path(file), "{\"Name\": \"broken\", \"Text\": ");
  Page p = Open("Broken");
  EXPECT_EQ(p.Name, "Broken") << "a damaged file opens as a fresh page of the requested name";
  EXPECT_EQ(p.Text.NumEdits(), 0);
  EXPECT_EQ(Slurp(Path(file)), "{\"Name\": \"broken\", \"Text\": ") << "Open changes nothing";

  p.Update("new text");
  ASSERT_TRUE(p.Save().ok());
  std::vector<std::string> entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], file);
  EXPECT_TRUE(entries[1].starts_with(file + ".corrupt-")) << entries[1];
  EXPECT_EQ(Slurp(Path(entries[1])), "{\"Name\": \"broken\", \"Text\": ");
  EXPECT_EQ(Open("broken").Text.CurrentText, "new text");
  p.Update("newer");
  ASSERT_TRUE(p.Save().ok());
  EXPECT_EQ(Entries().size(), 2u) << "a good file is replaced without another copy";

  // Erase of a damaged file moves it aside.
  Write(Path(file), "not json");
  Page q = Open("broken");
  ASSERT_TRUE(q.Erase().ok());
  entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) EXPECT_TRUE(e.starts_with(file + ".corrupt-")) << e;
  int kept = 0;
  for (const auto& e : entries) kept += Slurp(Path(e)) == "not json";
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(Open("broken").Text.NumEdits(), 0);
}

TEST_F(PageTest, DirectoryListShowsPageFilesInFileNameOrder) {
  ASSERT_EQ(::setenv("TZ", "EST5EDT", 1), 0);
  ::tzset();
  for (const char* name : {"b", "a", "0"}) {
    Page p = Open(name);
    p.Text.CurrentText = std::string("text of ") + name;
    p.Text.Diffs = {{1520345109'000000000, "+x"}, {1520345109'999999999, "+y"}};
    ASSERT_TRUE(p.Save().ok());
  }
  Page locked = Open("Locked");
  locked.IsLocked = true;
  ASSERT_TRUE(locked.Save().ok());
  // Entries that are not page files are not listed.
  Write(Path(".velto-tmp-1-2-3"), "{}");
  Write(Path(FileName("a") + ".corrupt-17"), "x");
  Write(Path("notes.txt"), "x");
  Write(Path("nbuq====.json"), "{}");
  std::filesystem::create_directory(Path("sub"));
  // A folder and a dangling link named like page files are no pages either.
  std::filesystem::create_directory(Path(FileName("folder")));
  std::filesystem::create_symlink(Path("nowhere"), Path(FileName("dangling")));

  DirectoryListing list = DirectoryList();
  EXPECT_THAT(list.Names, ElementsAre("0", "a", "b", "locked"));
  EXPECT_THAT(list.Sizes, ElementsAre(9, 9, 9, 0));
  EXPECT_THAT(list.NumChanges, ElementsAre(2, 2, 2, 0));
  EXPECT_THAT(list.LastEdited,
              ElementsAre("Tue Mar 6 09:05:09 EST 2018", "Tue Mar 6 09:05:09 EST 2018",
                          "Tue Mar 6 09:05:09 EST 2018", "Wed Dec 31 19:00:00 EST 1969"));
  ASSERT_EQ(::setenv("TZ", "UTC", 1), 0);
  ::tzset();
  EXPECT_EQ(DirectoryList().LastEdited.back(), "Thu Jan 1 00:00:00 UTC 1970");
  ::unsetenv("TZ");
  ::tzset();

  SetDataFolder(folder_ + "/missing");
  EXPECT_TRUE(DirectoryList().Names.empty());
}

TEST_F(PageTest, DirectoryListOfABigFolderKeepsEveryFigureInFileNameOrder) {
  // Enough pages that the listing is split among threads: each entry must still carry its own
  // figures, damaged files those of a fresh page, in the byte order of the file names.
  ASSERT_EQ(::setenv("TZ", "UTC", 1), 0);
  ::tzset();
  const int count = 2500;
  std::map<std::string, int> planted;  // file name -> page number
  for (int i = 0; i < count; ++i) {
    Page p;
    p.Name = "page " + std::to_string(i);
    p.Text.CurrentText = std::string(static_cast<std::size_t>(i % 97), 'x');
    for (int e = 0; e < i % 5; ++e) p.Text.Diffs[int64_t{1'000'000'000} * (i + e)] = "+x";
    Write(FilePath(p.Name), i % 100 == 7 ? std::string("{damaged") : EncodePageFile(p));
    planted[FileName(p.Name)] = i;
  }
  Write(Path("notes.txt"), "x");
  // Folders named like page files, among the pages of every thread, are left out.
  for (const char* folder : {"a folder", "m folder", "z folder"}) {
    std::filesystem::create_directory(Path(FileName(folder)));
  }
  const DirectoryListing list = DirectoryList();
  ASSERT_EQ(list.Names.size(), static_cast<std::size_t>(count));
  std::size_t k = 0;
  for (const auto& [file, i] : planted) {
    const bool damaged = i % 100 == 7;
    const int edits = damaged ? 0 : i % 5;
    SCOPED_TRACE("page " + std::to_string(i) + " at " + std::to_string(k));
    EXPECT_EQ(list.Names[k], "page " + std::to_string(i));
    EXPECT_EQ(list.Sizes[k], damaged ? 0 : i % 97);
    EXPECT_EQ(list.NumChanges[k], edits);
    EXPECT_EQ(list.LastEdited[k], FormatTime(edits == 0 ? 0 : i + edits - 1));
    ++k;
  }
  ::unsetenv("TZ");
  ::tzset();
}

TEST_F(PageTest, RemoveTemporaryFilesRemovesOnlyThem) {
  Write(Path(".velto-tmp-11-22-1"), "half a file");
  Write(Path(".velto-tmp-11-22-2"), "");
  Page p = Open("kept");
  p.Update("text");
  ASSERT_TRUE(p.Save().ok());
  Write(Path("other.txt"), "x");
  EXPECT_EQ(RemoveTemporaryFiles(), 2);
  EXPECT_THAT(Entries(), ElementsAre(FileName("kept"), "other.txt"));
}

TEST_F(PageTest, NoChangeIsLostUnderTheLock) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int r = 0; r < kRounds; ++r) {
        // Both spellings share one page and therefore one lock.
        const std::string name = t % 2 == 0 ? "Shared" : "SHARED";
        auto guard = LockPage(name);
        Page p = Open(name);
        auto again = LockPage(name);  // re-entrant on the same thread
        std::string text = p.Text.CurrentText;
        text += "\nline " + std::to_string(t) + "-" + std::to_string(r);
        p.Meta += "m" + std::to_string(t) + "-" + std::to_string(r) + ";";
        p.Update(text);
        EXPECT_TRUE(p.Save().ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  Page p = Open("shared");
  EXPECT_EQ(p.Text.NumEdits(), kThreads * kRounds);
  for (int t = 0; t < kThreads; ++t) {
    for (int r = 0; r < kRounds; ++r) {
      const std::string id = std::to_string(t) + "-" + std::to_string(r);
      EXPECT_THAT(p.Text.CurrentText + "\n", HasSubstr("\nline " + id + "\n")) << id;
      EXPECT_THAT(p.Meta, HasSubstr("m" + id + ";")) << id;
    }
  }
}

}  // namespace
}  // namespace velto::page

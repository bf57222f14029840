/*
 * Checks how page records behave in memory and in a real folder on disk: reading, editing, saving,
 * erasing, listing and locking. A test changes pages through the fixture's helpers or the store,
 * then looks both at the record read back and at the raw result, meaning file bytes, folder
 * entries and file modes. Records live in files named after the lower-cased page name, so tests
 * that write such files by hand go through the same naming helpers. The time zone and the umask
 * belong to the whole process, so tests that set them put them back at the end. The last test uses
 * the lock table alone, without a folder.
 */
#include "page/page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <thread>

#include "page/lock.h"
#include "page/page_file.h"
#include "page/test_folder.h"

namespace velto::page {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using PageTest = DataFolderTest;

// "Thu Jan 1 00:00:05 UTC 1970" for 5, as the listing shows a last-edit time.
std::string FormatTime(int64_t seconds) {
  // The conversion is in UTC and ignores TZ, so the expected text is independent of the zone a
  // test has set.
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  // strftime returns the number of characters written without the closing NUL, which is just the
  // length the string constructor needs. "%-d" leaves out the padding of a one-digit day, giving
  // "Jan 1".
  return std::string(buf, std::strftime(buf, sizeof buf, "%a %b %-d %H:%M:%S UTC %Y", &tm));
}

// A name without a file is not an error: the read yields an empty record that carries the
// requested name. The folder must stay empty, since looking at a page must not create it.
TEST_F(PageTest, OpenOfANameWithoutFileIsFreshAndWritesNothing) {
  Page p = Read("Some Page");
  EXPECT_EQ(p.Name, "Some Page");
  EXPECT_EQ(p.Text.CurrentText, "");
  EXPECT_EQ(p.Text.NumEdits(), 0);
  EXPECT_EQ(p.RenderedPage, "");
  EXPECT_FALSE(p.IsLocked || p.IsEncrypted || p.IsPrimedForSelfDestruct);
  EXPECT_TRUE(Entries().empty());
}

TEST_F(PageTest, SavedPageIsFoundUnderAnySpelling) {
  ASSERT_TRUE(UpdateText("Notes", "some <b>text</b>").ok());
  const Page p = Read("notes");
  // The file name is the base32 form of the lower-cased name, so "Notes", "notes" and "NOTES" all
  // lead to one file. The spelling first saved survives only in the Name field inside the file.
  EXPECT_THAT(Entries(), ElementsAre(encodeToBase32("notes") + ".json"));
  const std::string bytes = Slurp(FilePath("notes"));
  EXPECT_TRUE(bytes.starts_with("{\n \"Name\": \"Notes\",\n \"Text\": {")) << bytes;
  EXPECT_EQ(bytes.back(), '}');
  // Angle brackets are stored as JSON escapes. The check needs the raw bytes, because a decoded
  // record would look the same either way.
  EXPECT_THAT(bytes, HasSubstr("\\u003cb\\u003e"));
  EXPECT_EQ(bytes.find('<'), std::string::npos) << "no raw angle bracket in the file";

  Page again = Read("NOTES");
  EXPECT_EQ(again.Name, "Notes") << "the stored spelling wins";
  EXPECT_EQ(again.Text.CurrentText, "some <b>text</b>");
  EXPECT_EQ(again.Text.NumEdits(), 1);
  EXPECT_EQ(again.RenderedPage, p.RenderedPage);
}

TEST_F(PageTest, NewFilesGet0644AndExistingFilesKeepTheirMode) {
  // A fixed mask makes 0644 the expected mode whatever mask the test runner started with; the old
  // one is restored at the end.
  const mode_t old_mask = ::umask(022);
  // The callback changes nothing, yet the page is saved and its file created, which the stat below
  // relies on.
  ASSERT_TRUE(Edit("m", [](Page&) {}).ok());
  struct stat st {};
  ASSERT_EQ(::stat(FilePath("m").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Narrowing the mode by hand shows whether the next save carries it over. A save that applied
  // the default again would turn 0600 back into 0644.
  ASSERT_EQ(::chmod(FilePath("m").c_str(), 0600), 0);
  ASSERT_TRUE(UpdateText("m", "changed").ok());
  ASSERT_EQ(::stat(FilePath("m").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::umask(old_mask);
}

// Update removes spaces, tabs and newlines from the end, but neither a carriage return nor
// anything at the start. An edit is recorded only if the trimmed text differs from the current
// one, so " \n\t" on an empty page counts 0 edits.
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
    // Each case reads a name of its own that has no file, so it starts from an empty text and the
    // edit count covers this one Update.
    Page p = Read(std::string("trim ") + c.why);
    p.Update(c.sent);
    EXPECT_EQ(p.Text.CurrentText, c.stored) << c.why;
    EXPECT_EQ(p.Text.NumEdits(), c.edits) << c.why;
    EXPECT_TRUE(Entries().empty()) << c.why << ": Update writes nothing";
  }
}

TEST_F(PageTest, UpdateWithUnchangedTextRecordsNothingButRendersAndSaves) {
  ASSERT_TRUE(UpdateText("same", "# Title").ok());
  ASSERT_TRUE(Edit("same", [](Page& p) {
                // The planted rendering can only disappear if Update renders again even though the
                // text is unchanged.
                p.RenderedPage = "stale";
                p.Meta = "new meta";
                // After trimming, "# Title \n" equals the stored "# Title", so no delta is added
                // and the count stays at 1.
                p.Update("# Title \n");
                EXPECT_EQ(p.Text.NumEdits(), 1);
                EXPECT_THAT(p.RenderedPage, HasSubstr("Title</h1>"));
              }).ok());
  Page stored = Read("same");
  // The new Meta reaches the disk although the history did not grow: a save does not depend on
  // there being a new edit.
  EXPECT_EQ(stored.Meta, "new meta");
  EXPECT_THAT(stored.RenderedPage, HasSubstr("Title</h1>"));
}

TEST_F(PageTest, WikiLinksAreRewrittenAsAnEditOfTheirOwn) {
  ASSERT_TRUE(UpdateText("links", "see [[Notes]]").ok());
  Page p = Read("links");
  EXPECT_EQ(p.Text.CurrentText, "see [Notes](/Notes/view)");
  // One call gives two edits: first the text as sent, then the text with its links rewritten. Code
  // that counts edits must not assume one per Update.
  ASSERT_EQ(p.Text.NumEdits(), 2);
  // Index 0 is the oldest version.
  auto first = p.Text.GetPreviousByIndex(0);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "see [[Notes]]") << "the text as sent is the first version";
  EXPECT_THAT(p.RenderedPage, HasSubstr("href=\"/Notes/view\""));

  // Both [[a]] links are rewritten in a single edit, so the count goes from 2 to 4: one for the
  // sent text and one for the rewrite. Brackets that span a line break are not a link and stay as
  // they are.
  p.Update("[[a]] and [[a]]\n[[not\na link]]");
  EXPECT_EQ(p.Text.CurrentText, "[a](/a/view) and [a](/a/view)\n[[not\na link]]");
  EXPECT_EQ(p.Text.NumEdits(), 4);
}

// A save writes the stored history through (page_file.h WritePageFile): after every save the
// file is what the whole encoding of the record read back gives, whether the file before it was
// written by the store, by hand with other spacing, or held deltas of every kind.
TEST_F(PageTest, EverySavedFileIsTheWholeEncodingOfItsRecord) {
  struct Case {
    std::string why;
    std::string before;  // the page file before the saves ("" for none)
  };
  const std::vector<Case> cases = {
      {"a new page", ""},
      {"a file written by hand, on one line",
       R"({"Name":"Notes","Text":{"CurrentText":"old","Diffs":{"1766000000000000000":"+old"}},)"
       R"("RenderedPage":"<p>old</p>"})"},
      {"a file written by hand with escapes the writer does not use",
       "{\n \"Name\": \"Notes\",\n \"Text\": {\n  \"CurrentText\": \"o/d\",\n  \"Diffs\": {\n"
       "   \"1766000000000000000\": \"+o\\/d\\u0009\"\n  }\n }\n}"},
  };
  for (const Case& c : cases) {
    if (!c.before.empty()) Write(FilePath("Notes"), c.before);
    // The texts cover a link rewrite with characters that need escaping, then non-ASCII text with
    // a line separator, then a line break. The repeated last text is a save that adds no edit.
    for (const std::string text :
         {"first [[Link]] <b> & \"q\"\ttab", "second é 日本 😀 \u2028", "third\nline", "third\nline"}) {
      ASSERT_TRUE(UpdateText("Notes", text).ok()) << c.why;
      const Page read = Read("Notes");
      // The expected bytes come from the record just read, so the check holds for whatever time
      // keys the edits received.
      EXPECT_EQ(Slurp(FilePath("Notes")), EncodePageFile(read)) << c.why << ", after " << text;
    }
    // Erasing here means that the next case starts from its own file and not from the history of
    // this one.
    ASSERT_TRUE(EraseIt("Notes").ok());
  }
}

TEST_F(PageTest, EncryptedPagesRenderAsCodeWithoutEdits) {
  Page p = Read("sealed");
  p.IsEncrypted = true;
  // An encrypted page takes its text literally: the brackets are not treated as a link, and the
  // rendering is the escaped text inside a code element.
  p.Update("00ff[[x]]<a>");
  EXPECT_EQ(p.Text.CurrentText, "00ff[[x]]<a>") << "no wiki-link rewrite";
  EXPECT_EQ(p.Text.NumEdits(), 1);
  EXPECT_EQ(p.RenderedPage, "<code>00ff[[x]]&lt;a&gt;</code>");
  // Rendering directly must leave the text alone as well, so no second edit appears.
  p.Render();
  EXPECT_EQ(p.Text.NumEdits(), 1);
}

TEST_F(PageTest, EraseRemovesTheFileAndALaterSaveWritesItAgain) {
  // Erasing a page that has no file is reported as a failure, with the operation, the path and the
  // system's error text.
  Status s = EraseIt("nothing here");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "remove " + FilePath("nothing here") + ": No such file or directory");

  ASSERT_TRUE(UpdateText("Gone", "text").ok());
  // This copy outlives the file, so it can be stored again after the erase.
  const Page before = Read("gone");
  ASSERT_TRUE(EraseIt("gone").ok());
  EXPECT_TRUE(Entries().empty());
  Page fresh = Read("gone");
  EXPECT_EQ(fresh.Name, "gone");
  EXPECT_EQ(fresh.Text.NumEdits(), 0);
  ASSERT_TRUE(Put(before).ok()) << "a later save writes the file again";
  EXPECT_EQ(Read("gone").Text.CurrentText, "text");
}

// The outcomes of Modify: what it writes for each Change, and that nothing else writes.
TEST_F(PageTest, ModifyDoesWhatTheChangeSays) {
  ASSERT_TRUE(UpdateText("Notes", "first").ok());
  const std::string before = Slurp(FilePath("notes"));
  // The counter shows that the callback runs exactly once; a second run would apply its change
  // twice.
  int calls = 0;
  ASSERT_TRUE(store()
                  .Modify("NOTES",
                          [&](Page& p) {
                            ++calls;
                            EXPECT_EQ(p.Name, "Notes") << "the stored record, whole";
                            EXPECT_EQ(p.Text.NumEdits(), 1);
                            // The callback works on the record in memory, so this edit is dropped
                            // when it returns kLeave.
                            p.Update("changed but left");
                            return Change::kLeave;
                          })
                  .ok());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Slurp(FilePath("notes")), before) << "kLeave writes nothing";

  // Self-destruction: the record is saved, then the file removed.
  ASSERT_TRUE(store()
                  .Modify("notes",
                          [](Page& p) {
                            p.Update("last words");
                            return Change::kSaveThenErase;
                          })
                  .ok());
  EXPECT_TRUE(Entries().empty());
  EXPECT_EQ(Read("notes").Text.NumEdits(), 0);
}

// A partial read keeps only its parts and checks the file as a whole read does; it writes
// nothing, and a later Modify still sees the whole record.
TEST_F(PageTest, PartialOpensShowThePageAndWriteNothing) {
  ASSERT_TRUE(UpdateText("Notes", "first").ok());
  ASSERT_TRUE(Edit("notes", [](Page& p) {
                p.Update("second *text*");
                p.IsPrimedForSelfDestruct = true;
              }).ok());
  // The full read serves as the reference for the partial ones below.
  const Page whole = Read("notes");
  const std::string before = Slurp(FilePath("notes"));

  Page light = Read("NOTES", PageParts{.history = false});
  EXPECT_EQ(light.Name, "Notes");
  EXPECT_EQ(light.Text.CurrentText, "second *text*");
  EXPECT_EQ(light.RenderedPage, whole.RenderedPage);
  EXPECT_TRUE(light.IsPrimedForSelfDestruct);
  EXPECT_EQ(light.Text.NumEdits(), 0) << "the deltas are not read";
  // Version must be right even without the deltas, so callers can compare versions without paying
  // for the history. Here NumEdits is 0 while Version still equals the last edit time of the full
  // record.
  EXPECT_EQ(light.Version(), whole.Text.LastEditTime()) << "the latest key is";
  EXPECT_EQ(whole.Version(), whole.Text.LastEditTime());
  Page text = Read("notes", PageParts{.history = false, .rendering = false});
  EXPECT_EQ(text.Name, "Notes");
  EXPECT_EQ(text.Text.CurrentText, "second *text*");
  EXPECT_EQ(text.RenderedPage, "") << "the rendering is not read";
  EXPECT_TRUE(text.IsPrimedForSelfDestruct);
  EXPECT_EQ(text.Text.NumEdits(), 0);
  Page view = Read("notes", PageParts{.history = false, .text = false});
  EXPECT_EQ(view.Text.CurrentText, "") << "the text is not read";
  EXPECT_EQ(view.RenderedPage, whole.RenderedPage);
  EXPECT_TRUE(view.IsPrimedForSelfDestruct);
  EXPECT_EQ(Slurp(FilePath("notes")), before) << "no read writes";
  // A change after partial reads starts from the whole record and keeps every edit.
  ASSERT_TRUE(UpdateText("notes", "third").ok());
  // The three edits are "first", "second *text*" and "third". Had the change started from a record
  // read without history, the earlier two would be lost.
  EXPECT_EQ(Read("notes").Text.NumEdits(), 3);
  EXPECT_EQ(Read("other", PageParts{.history = false}).Name, "other");
  EXPECT_TRUE(Read("other", PageParts{.history = false}).Text.CurrentText.empty());
  // A name without a file has version 0, in a partial read too.
  EXPECT_EQ(Read("other", PageParts{.history = false}).Version(), 0);
}

TEST_F(PageTest, TooLongANameFailsWithTheSystemsErrorAndStaysFresh) {
  // Base32 turns each 5 bytes into 8 characters, padded to a full group. 200 bytes give 320
  // characters, far over the limit of 255. 155 bytes give 248, plus 5 for ".json" makes 253; one
  // byte more would start another group and give 261.
  const std::string name(200, 'n');
  Status s = UpdateText(name, "text");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "stat " + FilePath(name) + ": File name too long");
  // Reading such a name does not fail; it gives a fresh page, as for any name without a file.
  EXPECT_EQ(Read(name).Text.NumEdits(), 0);
  EXPECT_TRUE(Entries().empty()) << "no temporary file is left";
  // 155 bytes is the longest name whose file name fits in 255 bytes.
  EXPECT_TRUE(UpdateText(std::string(155, 'n'), "text").ok());
}

TEST_F(PageTest, SaveIntoAMissingFolderFails) {
  FileStore missing(folder_ + "/missing", files_);
  Status s = missing.Modify("x", [](Page& p) {
    p.Update("text");
    return Change::kSave;
  });
  ASSERT_FALSE(s.ok());
  // A save does not create the folder: it fails when opening its temporary file. The test compares
  // just the start and the end of the message, leaving the rest of the temporary name open.
  EXPECT_TRUE(s.message().starts_with("open " + folder_ + "/missing/.velto-tmp-")) << s.message();
  EXPECT_TRUE(s.message().ends_with(": No such file or directory")) << s.message();
}

TEST_F(PageTest, ADamagedFileIsNeverDestroyed) {
  const std::string file = FileName("broken");
  // The JSON stops in the middle, as a file cut short would.
  Write(Path(file), "{\"Name\": \"broken\", \"Text\": ");
  Page p = Read("Broken");
  EXPECT_EQ(p.Name, "Broken") << "a damaged file opens as a fresh page of the requested name";
  EXPECT_EQ(p.Text.NumEdits(), 0);
  EXPECT_EQ(Slurp(Path(file)), "{\"Name\": \"broken\", \"Text\": ") << "Open changes nothing";

  ASSERT_TRUE(store()
                  .Modify("Broken",
                          [](Page& fresh) {
                            EXPECT_EQ(fresh.Name, "Broken") << "Modify reads it as fresh too";
                            fresh.Update("new text");
                            return Change::kSave;
                          })
                  .ok());
  std::vector<std::string> entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  // The page's file name is the beginning of the name of its set-aside copy, so it sorts first.
  EXPECT_EQ(entries[0], file);
  EXPECT_TRUE(entries[1].starts_with(file + ".corrupt-")) << entries[1];
  EXPECT_EQ(Slurp(Path(entries[1])), "{\"Name\": \"broken\", \"Text\": ");
  EXPECT_EQ(Read("broken").Text.CurrentText, "new text");
  ASSERT_TRUE(UpdateText("broken", "newer").ok());
  EXPECT_EQ(Entries().size(), 2u) << "a good file is replaced without another copy";
  // A record built by hand replaces a good file without a copy too.
  Page by_hand = FreshPage("broken");
  by_hand.Update("by hand");
  ASSERT_TRUE(Put(by_hand).ok());
  EXPECT_EQ(Entries().size(), 2u);

  // Erase of a damaged file moves it aside.
  Write(Path(file), "not json");
  ASSERT_TRUE(EraseIt("broken").ok());
  // Both remaining entries are set-aside copies: one from the earlier Modify and one from this
  // erase.
  entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) EXPECT_TRUE(e.starts_with(file + ".corrupt-")) << e;
  int kept = 0;
  // The comparison adds 1 for each copy with the new damaged content. A total of 1 shows that the
  // second copy did not overwrite the first.
  for (const auto& e : entries) kept += Slurp(Path(e)) == "not json";
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(Read("broken").Text.NumEdits(), 0);
}

TEST_F(PageTest, DirectoryListShowsPageFilesInFileNameOrder) {
  // A zone other than UTC shows that the list gives local times; tzset makes the C library take up
  // the new value.
  ASSERT_EQ(::setenv("TZ", "EST5EDT", 1), 0);
  ::tzset();
  for (const char* name : {"b", "a", "0"}) {
    Page p = FreshPage(name);
    p.Text.CurrentText = std::string("text of ") + name;
    // Keys are nanoseconds since 1970. The later one is a nanosecond short of the next second, so
    // the expected 09:05:09 shows that the time is cut to whole seconds and not rounded up to
    // 09:05:10.
    p.Text.Diffs = {{1520345109'000000000, "+x"}, {1520345109'999999999, "+y"}};
    ASSERT_TRUE(Put(p).ok());
  }
  ASSERT_TRUE(Edit("Locked", [](Page& p) { p.IsLocked = true; }).ok());
  // Entries that are not page files are not listed.
  Write(Path(".velto-tmp-1-2-3"), "{}");
  Write(Path(FileName("a") + ".corrupt-17"), "x");
  Write(Path("notes.txt"), "x");
  Write(Path("nbuq====.json"), "{}");
  std::filesystem::create_directory(Path("sub"));
  // A folder and a dangling link named like page files are no pages either.
  std::filesystem::create_directory(Path(FileName("folder")));
  std::filesystem::create_symlink(Path("nowhere"), Path(FileName("dangling")));

  DirectoryListing list = *store().List();
  // The page edited as "Locked" is listed as "locked", the spelling its file name carries.
  EXPECT_THAT(list.Names, ElementsAre("0", "a", "b", "locked"));
  // "text of b" and its siblings are 9 characters long; the locked page never got a text. With no
  // edits its time is 0, which in this zone falls on the last evening of 1969.
  EXPECT_THAT(list.Sizes, ElementsAre(9, 9, 9, 0));
  EXPECT_THAT(list.NumChanges, ElementsAre(2, 2, 2, 0));
  EXPECT_THAT(list.LastEdited,
              ElementsAre("Tue Mar 6 09:05:09 EST 2018", "Tue Mar 6 09:05:09 EST 2018",
                          "Tue Mar 6 09:05:09 EST 2018", "Wed Dec 31 19:00:00 EST 1969"));
  ASSERT_EQ(::setenv("TZ", "UTC", 1), 0);
  ::tzset();
  // The same page now shows its time in UTC, so the zone is looked up for each listing and not
  // kept from the first one.
  EXPECT_EQ(store().List()->LastEdited.back(), "Thu Jan 1 00:00:00 UTC 1970");
  ::unsetenv("TZ");
  ::tzset();

  FileStore missing(folder_ + "/missing", files_);
  auto none = missing.List();
  ASSERT_TRUE(none.ok()) << "an unreadable folder lists nothing";
  EXPECT_TRUE(none->Names.empty());
}

// The file store's Holds answers from one file-status look-up: whether a page file of the name
// is there (the store contract test has the rest).
TEST_F(PageTest, HoldsSaysWhetherAPageFileIsThere) {
  ASSERT_TRUE(UpdateText("Saved", "text").ok());
  ASSERT_TRUE(UpdateText("gone", "text").ok());
  ASSERT_TRUE(EraseIt("gone").ok());
  // The empty text adds no edit, but the page is still saved, so there is a file to find.
  ASSERT_TRUE(Edit("emptied", [](Page& p) { p.Update(""); }).ok());
  Write(FilePath("damaged"), "{not a page");
  std::filesystem::create_directory(FilePath("folder"));
  // The two links separate following a link from merely seeing it: the one without a target does
  // not count, the one that leads to a page file does.
  std::filesystem::create_symlink(Path("nowhere"), FilePath("dangling"));
  std::filesystem::create_symlink(FilePath("Saved"), FilePath("linked"));
  const struct {
    const char* why;
    std::string name;
    bool held;
  } cases[] = {
      {"a saved page", "Saved", true},
      {"under any spelling", "SAVED", true},
      {"never saved", "never", false},
      {"erased", "gone", false},
      {"saved with no text: its file (and history) is there", "emptied", true},
      {"a file that does not decode is kept, so the name is taken", "damaged", true},
      {"a folder with a page file's name", "folder", false},
      {"a dangling link", "dangling", false},
      {"a link to a page file", "linked", true},
      {"a name too long for a file name", std::string(300, 'x'), false},
  };
  for (const auto& c : cases) {
    const Result<bool> held = store().Holds(c.name);
    ASSERT_TRUE(held.ok()) << c.why;
    EXPECT_EQ(*held, c.held) << c.why;
  }
  EXPECT_FALSE(*FileStore(folder_ + "/missing", files_).Holds("Saved")) << "no folder";
}

TEST_F(PageTest, DirectoryListOfABigFolderKeepsEveryFigureInFileNameOrder) {
  // Enough pages that the listing is split among threads: each entry must still carry its own
  // figures, damaged files those of a fresh page, in the byte order of the file names.
  ASSERT_EQ(::setenv("TZ", "UTC", 1), 0);
  ::tzset();
  const int count = 2500;
  // The map sorts its keys by bytes, the order expected of the list, so both can be walked side by
  // side below.
  std::map<std::string, int> planted;  // file name -> page number
  for (int i = 0; i < count; ++i) {
    Page p;
    p.Name = "page " + std::to_string(i);
    p.Text.CurrentText = std::string(static_cast<std::size_t>(i % 97), 'x');
    // Page i gets i % 5 edits, one second apart from second i on. Page 13 has 13 characters and
    // edits at seconds 13, 14 and 15, so its last edit is 13 + 3 - 1 = 15.
    for (int e = 0; e < i % 5; ++e) p.Text.Diffs[int64_t{1'000'000'000} * (i + e)] = "+x";
    // Pages 7, 107, 207 and so on get a file that does not decode; they must still be listed, with
    // size 0, no edits and time 0.
    Write(FilePath(p.Name), i % 100 == 7 ? std::string("{damaged") : EncodePageFile(p));
    planted[FileName(p.Name)] = i;
  }
  Write(Path("notes.txt"), "x");
  // Folders named like page files, among the pages of every thread, are left out.
  for (const char* folder : {"a folder", "m folder", "z folder"}) {
    std::filesystem::create_directory(Path(FileName(folder)));
  }
  const DirectoryListing list = *store().List();
  ASSERT_EQ(list.Names.size(), static_cast<std::size_t>(count));
  std::size_t k = 0;
  for (const auto& [file, i] : planted) {
    const bool damaged = i % 100 == 7;
    const int edits = damaged ? 0 : i % 5;
    // The trace names the page and its position in any failure below, which a bare mismatch among
    // 2500 entries would not tell.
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
  // An empty temporary file is removed and counted like one with content.
  Write(Path(".velto-tmp-11-22-2"), "");
  ASSERT_TRUE(UpdateText("kept", "text").ok());
  Write(Path("other.txt"), "x");
  EXPECT_EQ(store().RemoveTemporaryFiles(), 2);
  EXPECT_THAT(Entries(), ElementsAre(FileName("kept"), "other.txt"));
}

TEST_F(PageTest, NoChangeIsLostUnderTheLock) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int r = 0; r < kRounds; ++r) {
        // Both spellings share one page and therefore one lock.
        const std::string name = t % 2 == 0 ? "Shared" : "SHARED";
        // The callback must run while the lock is held, from reading the record to saving it.
        // Otherwise two threads could start from the same text, and the later save would drop the
        // other's line.
        EXPECT_TRUE(Edit(name, [&](Page& p) {
                      std::string text = p.Text.CurrentText;
                      text += "\nline " + std::to_string(t) + "-" + std::to_string(r);
                      p.Meta += "m" + std::to_string(t) + "-" + std::to_string(r) + ";";
                      p.Update(text);
                    }).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  Page p = Read("shared");
  // Each round adds one line without links and so one edit: 8 threads times 15 rounds make 120.
  EXPECT_EQ(p.Text.NumEdits(), kThreads * kRounds);
  for (int t = 0; t < kThreads; ++t) {
    for (int r = 0; r < kRounds; ++r) {
      const std::string id = std::to_string(t) + "-" + std::to_string(r);
      // The line breaks on both sides keep "1-1" from being found inside "1-10". The one appended
      // to the text lets the last line match too.
      EXPECT_THAT(p.Text.CurrentText + "\n", HasSubstr("\nline " + id + "\n")) << id;
      EXPECT_THAT(p.Meta, HasSubstr("m" + id + ";")) << id;
    }
  }
}

// The observer hears of each change that reached the store, in order, and of nothing else.
TEST_F(PageTest, TheObserverIsToldOfEachLastingChange) {
  std::vector<std::string> told;
  store().SetObserver([&](const Page& p, Change c) {
    told.push_back(p.Name + (c == Change::kSave ? " saved: " + p.Text.CurrentText : " erased"));
  });
  ASSERT_TRUE(UpdateText("Seen", "one").ok());
  ASSERT_TRUE(store().Modify("seen", [](Page&) { return Change::kLeave; }).ok());
  // The save fails, so the observer must not hear of it.
  ASSERT_FALSE(UpdateText(std::string(200, 'n'), "too long a name").ok());
  ASSERT_TRUE(store()
                  .Modify("SEEN",
                          [](Page& p) {
                            p.Update("two");
                            return Change::kSaveThenErase;
                          })
                  .ok());
  ASSERT_FALSE(EraseIt("seen").ok()) << "nothing left to erase";
  // A save followed by an erase is told as two events, the save with its final text first. The
  // names show the stored spelling, not the one passed to Modify.
  EXPECT_THAT(told, ElementsAre("Seen saved: one", "Seen saved: two", "Seen erased"));
  // The observer refers to the local vector, so it must be taken off before that goes out of
  // scope. The save below shows that it is no longer called.
  store().SetObserver(nullptr);
  ASSERT_TRUE(UpdateText("quiet", "x").ok());
  EXPECT_EQ(told.size(), 3u);
}

// The session key: none at first; the first key stored stays, with mode 0600, and no other
// file is left; a key file of the wrong length is an error and is left alone.
TEST_F(PageTest, TheSessionKeyIsStoredOnceAndReadBack) {
  const std::string first(kSessionKeyBytes, 'a'), second(kSessionKeyBytes, 'b');
  const std::string path = Path(FileStore::kSessionKeyFile);
  auto none = store().LoadSessionKey();
  ASSERT_TRUE(none.ok()) << none.error().message;
  EXPECT_FALSE(none->has_value());
  // Under this mask a file could still be readable by others, so the 0600 checked below must come
  // from the store itself.
  const mode_t old_mask = ::umask(022);
  auto stored = store().StoreSessionKey(first);
  ::umask(old_mask);
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  EXPECT_EQ(*stored, first);
  EXPECT_THAT(Entries(), ElementsAre(FileStore::kSessionKeyFile)) << "no temporary file left";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Storing a second key succeeds but returns the first. A caller must therefore go on with the
  // returned key and not with the one it passed in.
  auto again = store().StoreSessionKey(second);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(*again, first) << "a stored key is never replaced";
  EXPECT_EQ(store().LoadSessionKey()->value_or(""), first);
  EXPECT_TRUE(store().List()->Names.empty()) << "the key file is no page";

  // Five bytes instead of 32 must give an error. Treating the file as absent would let a new key
  // silently take its place.
  Write(path, "short");
  auto damaged = store().LoadSessionKey();
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().message, "the session key file " + path +
                                         " does not hold 32 bytes; remove it to make a new key");
  EXPECT_EQ(Slurp(path), "short");

  FileStore missing(folder_ + "/missing", files_);
  auto nowhere = missing.StoreSessionKey(first);
  ASSERT_FALSE(nowhere.ok());
  // The temporary name contains the process id, so the expected message is built from the running
  // process.
  EXPECT_EQ(nowhere.error().message, "cannot create the session key file " + folder_ +
                                         "/missing/.session-key.tmp-" + std::to_string(::getpid()) +
                                         ": No such file or directory");
}

// The lock table of a store: re-entrant on one thread, and one lock per key.
TEST(PageLocksTest, ReentrantOnOneThreadExclusiveAcrossThreads) {
  PageLocks locks;
  auto first = locks.Lock("a.json");
  auto again = locks.Lock("a.json");  // the same thread takes it again
  std::atomic<bool> taken{false};
  std::thread other([&] {
    auto held = locks.Lock("a.json");
    taken = true;
  });
  auto unrelated = locks.Lock("b.json");  // another key is free
  // The pause gives the other thread time to reach its Lock call; without it, the flag could be
  // false merely because that thread had not started.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(taken.load()) << "another thread waits while this one holds the lock";
  {
    // The lock was taken twice, so both guards must go before another thread can get it. Moving
    // them into this scope releases them at its end, ahead of the join, which would otherwise wait
    // forever.
    PageLocks::Guard release = std::move(first);
    PageLocks::Guard release_too = std::move(again);
  }
  other.join();
  EXPECT_TRUE(taken.load());
}

}  // namespace
}  // namespace velto::page

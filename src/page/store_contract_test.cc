// The page store's contract (store.h), held against both stores: the file store on a temporary
// data folder and the PostgreSQL store on a server of the tests' own (pg_testing.h). Each case
// runs once per store. Then what only the PostgreSQL store has: byte-identical records, several
// stores (as several processes) on one database, and the database going away and coming back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "page/file_store.h"
#include "page/file_system.h"
#include "page/page_file.h"
#include "page/pg_store.h"
#include "page/pg_testing.h"

namespace velto::page {
namespace {

using ::testing::ElementsAre;

// One server for the whole program, started on first use, stopped at exit.
TempPostgres* Server() {
  static std::unique_ptr<TempPostgres> server;
  // Keeps the message of a failed start, so that later calls report it again at once instead of
  // trying another start.
  static std::string failure;
  if (!server && failure.empty()) {
    auto started = TempPostgres::Start();
    if (started) {
      server.reset(*started);
    } else {
      failure = started.error().message;
    }
  }
  if (!server) ADD_FAILURE() << failure;
  return server.get();
}

enum class Kind { kFiles, kPostgres };

// Builds the store that the parameter names and keeps it behind the Store interface, so the cases
// run the same code against either. Read, Save and Do shorten the common calls.
class StoreContract : public ::testing::TestWithParam<Kind> {
 public:  // for the cases' functions
  // Runs before the test and again for each case in Contract, so it has to give an empty store
  // every time: a new folder, or a new database on the shared server.
  void SetUp() override {
    if (GetParam() == Kind::kFiles) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "velto-store-XXXXXX").string();
      // mkdtemp writes the chosen name over the X's in tmpl, so folder_ is taken from it only
      // afterwards.
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      folder_ = tmpl;
      store_ = std::make_unique<FileStore>(folder_, files_);
      return;
    }
    TempPostgres* pg = Server();
    ASSERT_NE(pg, nullptr);
    auto url = pg->NewDatabase();
    ASSERT_TRUE(url.ok()) << url.error().message;
    url_ = *url;
    auto store = PgStore::Connect(url_, 4);
    ASSERT_TRUE(store.ok()) << store.error().message;
    store_ = std::move(*store);
  }
  // The store goes before its folder is deleted. With PostgreSQL folder_ stays empty and the
  // database is left behind, to vanish with the server's folder.
  void TearDown() override {
    store_.reset();
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  // A failed read is recorded without ending the case, and the caller gets an empty Page to
  // compare against.
  Page Read(std::string_view name) {
    auto p = store_->Open(name);
    EXPECT_TRUE(p.ok()) << p.error().message;
    return p.ok() ? *p : Page{};
  }
  // Puts text in as a new edit, so saving one page twice leaves two edits in its history, as the
  // listing case counts.
  Status Save(std::string_view name, std::string_view text) {
    return store_->Modify(name, [&](Page& p) {
      p.Update(text);
      return Change::kSave;
    });
  }
  // Returns change without touching the record, which tests what the store does with the answer
  // alone.
  Status Do(std::string_view name, Change change) {
    return store_->Modify(name, [&](Page&) { return change; });
  }

  std::string folder_;
  std::string url_;
  PosixFileSystem files_;
  // Declared after files_, which the file store is built with, so that it is destroyed first.
  std::unique_ptr<Store> store_;
};

// The last argument names the two runs, which makes a failure read as Files or Postgres instead of
// a parameter index.
INSTANTIATE_TEST_SUITE_P(Stores, StoreContract, ::testing::Values(Kind::kFiles, Kind::kPostgres),
                         [](const ::testing::TestParamInfo<Kind>& param) {
                           return param.param == Kind::kFiles ? "Files" : "Postgres";
                         });

// The cases of the contract: each acts on an empty store and checks what reads see after.
struct Case {
  // Shown with each failure of the case, through SCOPED_TRACE.
  const char* why;
  // Gets the fixture for its helpers and the store itself for direct calls.
  std::function<void(StoreContract&, Store&)> run;
};

// Runs the table in order, giving each case a store of its own, so no case depends on what an
// earlier one saved.
TEST_P(StoreContract, Contract) {
  const std::vector<Case> cases = {
      {"a page never saved opens as the fresh page",
       [](StoreContract& t, Store&) {
         const Page p = t.Read("Nothing");
         EXPECT_EQ(p.Name, "Nothing");
         EXPECT_EQ(p.Text.CurrentText, "");
       }},
      {"a save is seen by the next read, under any spelling of the name, with its own spelling",
       [](StoreContract& t, Store&) {
         ASSERT_TRUE(t.Save("Notes", "hello").ok());
         EXPECT_EQ(t.Read("NOTES").Text.CurrentText, "hello");
         EXPECT_EQ(t.Read("notes").Name, "Notes");
       }},
      {"a partial read keeps only the parts asked for",
       [](StoreContract& t, Store& s) {
         ASSERT_TRUE(t.Save("p", "one").ok());
         // History and text are switched off and the other parts keep their defaults, so the
         // rendered page must still arrive.
         auto p = s.Open("p", PageParts{.history = false, .text = false});
         ASSERT_TRUE(p.ok());
         EXPECT_EQ(p->Text.CurrentText, "");
         EXPECT_FALSE(p->RenderedPage.empty());
       }},
      {"the history and an earlier version read with the record are what a whole read gives",
       [](StoreContract& t, Store& s) {
         ASSERT_TRUE(t.Save("Versions", "one").ok());
         ASSERT_TRUE(t.Save("Versions", "one [[two]]").ok());  // and its links rewritten
         const Page whole = t.Read("versions");
         // The first save counts one edit and the second two, its text and the rewritten links.
         ASSERT_EQ(whole.Text.NumEdits(), 3);
         auto history = s.OpenHistory("versions");
         ASSERT_TRUE(history.ok()) << history.error().message;
         EXPECT_EQ(history->sums.keys, whole.Text.GetSnapshots());
         EXPECT_EQ(history->sums.sums, whole.Text.GetChangeSums());
         EXPECT_EQ(history->page.Name, "Versions");
         EXPECT_TRUE(history->page.Text.Diffs.empty());
         // The version must survive the loss of the history: with Diffs empty it can't be taken
         // from the last edit there, so WithoutHistory keeps it in omitted_last_edit_.
         EXPECT_EQ(history->page.Version(), whole.Version());
         EXPECT_EQ(history->page.Text.CurrentText, whole.Text.CurrentText);
         // Three times are tried: 1, far earlier than any edit, then the first edit's own key, and
         // last the current version. VersionAt on the whole record gives the expected answer for
         // each.
         for (const int64_t at : {int64_t{1}, whole.Text.Diffs.begin()->first, whole.Version()}) {
           auto version = s.OpenVersion("versions", at);
           ASSERT_TRUE(version.ok()) << version.error().message;
           EXPECT_EQ(version->version.key, VersionAt(whole.Text, at).key) << at;
           EXPECT_EQ(version->version.text, VersionAt(whole.Text, at).text) << at;
           EXPECT_EQ(version->page.RenderedPage, whole.RenderedPage) << at;
         }
         auto none = s.OpenVersion("never", 1);
         ASSERT_TRUE(none.ok());
         // For a page never saved the version's text is present but empty, which differs from
         // having no text at all.
         EXPECT_EQ(none->version.text, std::optional<std::string>(""));
         EXPECT_EQ(none->page.Name, "never");
       }},
      {"Holds tells a saved page, under any spelling, from one never saved or erased",
       [](StoreContract& t, Store& s) {
         ASSERT_TRUE(t.Save("Here", "x").ok());
         ASSERT_TRUE(t.Save("gone", "x").ok());
         ASSERT_TRUE(t.Do("gone", Change::kErase).ok());
         for (const auto& [name, held] : std::vector<std::pair<std::string, bool>>{
                  {"Here", true}, {"HERE", true}, {"never", false}, {"gone", false}}) {
           const Result<bool> got = s.Holds(name);
           ASSERT_TRUE(got.ok()) << name << ": " << got.error().message;
           EXPECT_EQ(*got, held) << name;
         }
       }},
      {"kLeave writes nothing",
       [](StoreContract& t, Store& s) {
         // The page doesn't exist, so the function is handed a fresh one; an empty listing shows
         // that this fresh page was not stored.
         ASSERT_TRUE(t.Do("left", Change::kLeave).ok());
         auto listed = s.List();
         ASSERT_TRUE(listed.ok());
         EXPECT_TRUE(listed->Names.empty());
       }},
      {"an erase removes the page; erasing a page that is not there fails and changes nothing",
       [](StoreContract& t, Store& s) {
         ASSERT_TRUE(t.Save("gone", "x").ok());
         ASSERT_TRUE(t.Do("GONE", Change::kErase).ok());
         EXPECT_EQ(t.Read("gone").Text.CurrentText, "");
         // Reading a missing page succeeds with a fresh page, but erasing one has to report an
         // error.
         EXPECT_FALSE(t.Do("gone", Change::kErase).ok());
         EXPECT_TRUE(s.List()->Names.empty());
       }},
      {"kSaveThenErase leaves no page and tells the observer of both",
       [](StoreContract& t, Store& s) {
         std::vector<Change> told;
         s.SetObserver([&](const Page&, Change c) { told.push_back(c); });
         ASSERT_TRUE(t.Save("burn", "x").ok());
         ASSERT_TRUE(t.store_->Modify("burn", [](Page& p) {
                       p.Update("notice");
                       return Change::kSaveThenErase;
                     }).ok());
         // The observer holds a reference to told, which ends with this function while the store
         // lives on until the next TearDown, so it is cleared here.
         s.SetObserver(nullptr);
         EXPECT_EQ(t.Read("burn").Text.CurrentText, "");
         // The first kSave comes from the plain save; the other two are the single kSaveThenErase,
         // told in the order they happened.
         EXPECT_THAT(told, ElementsAre(Change::kSave, Change::kSave, Change::kErase));
       }},
      {"the listing is in byte order of the file names, with size, edits and last edit",
       [](StoreContract& t, Store& s) {
         ASSERT_TRUE(t.Save("b", "22").ok());
         ASSERT_TRUE(t.Save("a", "1").ok());
         // Page a is saved after b and twice, so the expected order can't come from the order of
         // saving. Its size is that of the latest text, 3 bytes, while its edits add up to 2.
         ASSERT_TRUE(t.Save("a", "333").ok());
         auto listed = s.List();
         ASSERT_TRUE(listed.ok());
         // base 32 of "a" (ME======) sorts before that of "b" (MI======).
         EXPECT_THAT(listed->Names, ElementsAre("a", "b"));
         EXPECT_THAT(listed->Sizes, ElementsAre(3, 2));
         EXPECT_THAT(listed->NumChanges, ElementsAre(2, 1));
         const Page a = t.Read("a");
         // Diffs is keyed by edit time in nanoseconds, and its last key is the newest edit;
         // dividing by 1'000'000'000 gives the whole seconds ListingTime takes.
         EXPECT_EQ(listed->LastEdited[0], ListingTime(a.Text.Diffs.rbegin()->first / 1'000'000'000));
       }},
      {"the first stored session key wins; a second store call gets it back",
       [](StoreContract&, Store& s) {
         auto none = s.LoadSessionKey();
         // Having no key yet is a success without a value, not an error.
         ASSERT_TRUE(none.ok()) << none.error().message;
         EXPECT_FALSE(none->has_value());
         const std::string first(kSessionKeyBytes, 'a');
         const std::string second(kSessionKeyBytes, 'b');
         EXPECT_EQ(*s.StoreSessionKey(first), first);
         // The losing call also succeeds and returns the key already stored, so a caller must go
         // on with the result and not with the key it passed.
         EXPECT_EQ(*s.StoreSessionKey(second), first);
         EXPECT_EQ(**s.LoadSessionKey(), first);
       }},
      {"concurrent read-modify-writes of one page lose no change",
       [](StoreContract&, Store& s) {
         constexpr int kThreads = 6;
         constexpr int kEach = 15;
         std::vector<std::thread> threads;
         for (int i = 0; i < kThreads; ++i) {
           threads.emplace_back([&] {
             for (int j = 0; j < kEach; ++j) {
               ASSERT_TRUE(s.Modify("count", [](Page& p) {
                              // Appending depends on the value just read, so two overlapping
                              // changes would drop an x. With 6 threads of 15 changes the length
                              // must come to 90.
                              p.Meta += "x";
                              return Change::kSave;
                            }).ok());
             }
           });
         }
         for (auto& th : threads) th.join();
         EXPECT_EQ(s.Open("count")->Meta.size(), std::size_t{kThreads * kEach});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The test framework has already called SetUp once, so the first round throws that unused
    // store away. Later rounds drop the store of the case before.
    TearDown();
    SetUp();
    c.run(*this, *store_);
    // A failed ASSERT returns from the case's function only, so the loop has to look for it and
    // stop; after a failed EXPECT the next case still runs.
    if (HasFatalFailure()) return;
  }
}

// What is only the PostgreSQL store's.
class PgStoreTest : public ::testing::Test {
 protected:
  // Makes the database but no store, since the tests below differ in how many stores they open and
  // when.
  void SetUp() override {
    pg_ = Server();
    ASSERT_NE(pg_, nullptr);
    auto url = pg_->NewDatabase();
    ASSERT_TRUE(url.ok()) << url.error().message;
    url_ = *url;
  }
  // Gives null after a failed connection, which the callers check before using the store.
  std::unique_ptr<PgStore> Connect() {
    auto store = PgStore::Connect(url_, 4);
    EXPECT_TRUE(store.ok()) << store.error().message;
    return store.ok() ? std::move(*store) : nullptr;
  }

  TempPostgres* pg_ = nullptr;
  std::string url_;
};

// Uses a name with non-ASCII letters in both cases, and a text with a tab, a control character and
// markup, where a change in encoding or escaping would show.
TEST_F(PgStoreTest, RecordIsThePageFileByteForByte) {
  auto store = Connect();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Modify("Ünïcode <&>", [](Page& p) {
                p.Update("line\n\ttab \x01 <script>");
                p.Meta = "meta";
                return Change::kSave;
              }).ok());
  const Page read = *store->Open("ünïcode <&>");
  auto keys = store->Keys();
  ASSERT_TRUE(keys.ok());
  EXPECT_THAT(*keys, ElementsAre(FileName("Ünïcode <&>")));
  // Looks the record up by the lower-case spelling, though the key above was expected from the
  // other one; both must give the same file name.
  auto record = store->GetRecord(FileName("ünïcode <&>"));
  ASSERT_TRUE(record.ok() && record->has_value());
  // Encoding the page as read has to reproduce the stored bytes, so nothing may be lost or
  // reordered on the way in or out.
  EXPECT_EQ(**record, EncodePageFile(read));
}

TEST_F(PgStoreTest, StoresOnOneDatabaseShareKeyAndSerialiseChanges) {
  auto one = Connect();
  auto two = Connect();  // a second process: the schema is there already
  ASSERT_TRUE(one && two);
  const std::string key(kSessionKeyBytes, 'k');
  EXPECT_EQ(*one->StoreSessionKey(key), key);
  EXPECT_EQ(*two->StoreSessionKey(std::string(kSessionKeyBytes, 'z')), key);
  std::vector<std::thread> threads;
  // Each store serves two threads, so changes compete both inside one store and between the two.
  // Four threads of 20 changes must leave 80 characters.
  for (PgStore* s : {one.get(), two.get(), one.get(), two.get()}) {
    threads.emplace_back([s] {
      for (int j = 0; j < 20; ++j) {
        ASSERT_TRUE(s->Modify("Shared", [](Page& p) {
                       p.Meta += "x";
                       return Change::kSave;
                     }).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(two->Open("shared")->Meta.size(), 80u);
}

TEST_F(PgStoreTest, ASchemaOfANewerVersionIsRefused) {
  // Opens and at once drops a first store, so the next one connects to a database whose schema
  // already exists.
  ASSERT_TRUE(Connect());
  {
    auto store = Connect();
    ASSERT_TRUE(store->PutRecord("x", "{}").ok());
  }
  // Raised by hand, as a later velto would.
  PGconn* conn = PQconnectdb(url_.c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK);
  // One above the version 2 this code knows; the change goes over a separate libpq connection,
  // past the store.
  PGresult* r = PQexec(conn, "UPDATE velto_settings SET value = '3' WHERE name = 'schema_version'");
  EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK);
  PQclear(r);
  PQfinish(conn);
  auto refused = PgStore::Connect(url_, 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "the database holds schema version 3; this velto knows version 2");
}

TEST_F(PgStoreTest, UnreachableDatabaseFailsAtConnect) {
  // The folder none doesn't exist, so there is no socket to connect to, although the server itself
  // is running.
  auto store = PgStore::Connect("postgresql://velto@/nowhere?host=" + pg_->folder() + "/none", 1);
  ASSERT_FALSE(store.ok());
  EXPECT_THAT(store.error().message, ::testing::StartsWith("cannot connect to the database: "));
}

TEST_F(PgStoreTest, LostDatabaseFailsRequestsThenReconnects) {
  auto store = Connect();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Modify("kept", [](Page& p) {
                p.Update("before");
                return Change::kSave;
              }).ok());
  ASSERT_TRUE(pg_->Stop().ok());
  // With the server gone, reads must report an error; a fresh page or an empty listing would pass
  // for a store without that page.
  EXPECT_FALSE(store->Open("kept").ok());
  EXPECT_FALSE(store->Holds("kept").ok());
  EXPECT_FALSE(store->List().ok());
  bool called = false;
  EXPECT_FALSE(store->Modify("kept", [&](Page&) {
                 called = true;
                 return Change::kSave;
               }).ok());
  EXPECT_FALSE(called) << "nothing is changed on a page that could not be read";
  // The same folder brings back both the data and the socket path, so the address the store was
  // given stays valid.
  ASSERT_TRUE(pg_->Restart().ok());
  // Uses the store opened before the stop, which must find its way back without another call of
  // Connect.
  auto again = store->Open("kept");
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again->Text.CurrentText, "before");
  // Checks that writing works again too, as a recovered read doesn't prove it.
  EXPECT_TRUE(store->Modify("kept", [](Page& p) {
                p.Update("after");
                return Change::kSave;
              }).ok());
  EXPECT_EQ(store->Open("kept")->Text.CurrentText, "after");
}

}  // namespace
}  // namespace velto::page

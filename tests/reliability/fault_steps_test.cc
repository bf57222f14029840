// Every request that changes a page (the JSON endpoints, and the page views that erase or
// self-destruct a page), with the page file layer failing or the machine crashing at each write
// step in turn. Each request goes through the wiki's route table to its handler, which works on
// a file store over the fault-injecting file system (no socket: what is tested here is what the
// handlers and the store do with the files).
//
// For each operation the test first runs it without faults, which gives the step count and the
// page as it must stand afterwards ("new"). Then, for every step n (and one past the last), it
// starts again from the page as it stood before ("old") and either fails step n once, or lets
// the process die at step n and rewrites the folder to what a machine crash leaves (names lost,
// or unsynced data lost), then cleans up as start-up does. Afterwards:
//   - a reply of success means the new page is there, crash or not (a page view's reply is the
//     same either way, so for views only the states below are checked);
//   - any other reply is the documented failure reply, and the page is old or new (or, for the
//     self-destruction of a page, which writes the page and then removes it, the state after
//     the first write);
//   - the page file decodes (unless it is the damaged one that was there before), no temporary
//     file is left, and the bytes of a damaged page file are still in the folder under some name.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "api/handlers.h"
#include "base/log.h"
#include "encrypt/encrypt.h"
#include "page/fault_file_system.h"
#include "page/file_store.h"
#include "page/page.h"
#include "page/page_file.h"
#include "http/router.h"
#include "server/test_dispatch.h"
#include "views/views.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using Crash = page::FaultFileSystem::Crash;

constexpr const char* kPage = "p";
constexpr const char* kPassphrase = "pw";
constexpr const char* kSaved = R"({"message":"Saved","success":true})";
constexpr const char* kCouldNotSave = R"({"message":"Could not save the page","success":false})";
// A page file cut short, as a crash of an older program or a bad copy would leave it.
constexpr const char* kDamaged = "{\n \"Name\": \"p\",\n \"Text\": {\n  \"CurrentText\": \"lo";

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Json(const json::object& o) { return json::serialize(o); }

// One mode of misfortune.
struct Mode {
  const char* name;
  bool crash;  // the process dies at the step (else the step fails once and work goes on)
  Crash kind;
};
constexpr Mode kModes[] = {
    {"fail once", false, Crash::kNamesLost},
    {"crash, names lost", true, Crash::kNamesLost},
    {"crash, data lost", true, Crash::kDataLost},
};

class FaultStepsTest : public ::testing::TestWithParam<std::size_t> {
 public:
  static void SetUpTestSuite() {
    log::SetLevel(log::kInfo);  // the handlers' trace lines would drown the failures
    folder_ = new fs::path(fs::temp_directory_path() /
                           ("velto-fault-steps-" + std::to_string(::getpid())));
    fs::create_directories(*folder_);
    auto loaded = views::loadTemplates({"index.tmpl"});
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    templates_ = new views::TemplateSet(std::move(*loaded));
  }
  static void TearDownTestSuite() {
    delete templates_;
    fs::remove_all(*folder_);
    delete folder_;
  }
  void SetUp() override { Clear(); }

  static void Clear() {
    for (const auto& e : fs::directory_iterator(*folder_)) fs::remove_all(e.path());
  }

  // Sends one request to the handlers, on a store of the data folder over `files` (the real
  // file system when null). The reply comes without the key of the saved version (it differs
  // from run to run; the API test checks it).
  static server::testing::Answer Send(const std::string& method, const std::string& target,
                                      const std::string& body, page::FileSystem* files = nullptr) {
    page::PosixFileSystem real;
    page::FileStore store(folder_->string(), files != nullptr ? *files : real);
    http::Router router;
    EXPECT_TRUE(views::RegisterRoutes(router, {store, *templates_}).ok());
    EXPECT_TRUE(api::RegisterRoutes(router, {.store = store, .bcrypt_cost = 4}).ok());
    server::testing::Answer answer = server::testing::Dispatch(router, method, target, {}, body);
    static const std::regex kVersion(R"(,"version":"[0-9]+")");
    answer.body = std::regex_replace(answer.body, kVersion, "");
    return answer;
  }
  static std::string PagePath() {
    page::PosixFileSystem real;
    return page::FileStore(folder_->string(), real).FilePath(kPage);
  }
  static void Update(const std::string& text, bool primed = false) {
    json::object body{{"page", kPage}, {"new_text", text}};
    if (primed) body["is_primed"] = true;
    ASSERT_EQ(Send("POST", "/update", Json(body)).body, kSaved) << text;
  }

  // The page as a user would find it: its flags and every version of its text (encrypted
  // versions opened with the passphrase, as the ciphertext differs from run to run), or
  // "<no page>", or "<damaged>" for a file that does not decode.
  static std::string State() {
    const fs::path path = PagePath();
    if (!fs::exists(path)) return "<no page>";
    page::Page p;
    if (!page::DecodePageFile(Slurp(path), &p).ok()) return "<damaged>";
    std::string out = "name=" + p.Name + " meta=" + p.Meta +
                      " locked=" + std::to_string(p.IsLocked) +
                      " hash=" + std::to_string(!p.PassphraseToUnlock.empty()) +
                      " encrypted=" + std::to_string(p.IsEncrypted) +
                      " primed=" + std::to_string(p.IsPrimedForSelfDestruct) + " versions=";
    p.Text.ForEachVersion([&](int64_t, const std::string& text) {
      if (!p.IsEncrypted) {
        out += "[" + text + "]";
        return;
      }
      Result<std::string> plain = encrypt::DecryptString(text, kPassphrase);
      out += "[sealed:" + (plain.ok() ? *plain : "<does not open>") + "]";
    });
    return out;
  }

  // Entry names of the data folder.
  static std::vector<std::string> Entries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(*folder_)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
  static bool HoldsDamagedBytes() {
    for (const auto& e : fs::directory_iterator(*folder_)) {
      if (Slurp(e.path()) == kDamaged) return true;
    }
    return false;
  }

  static fs::path* folder_;
  static views::TemplateSet* templates_;
};
fs::path* FaultStepsTest::folder_ = nullptr;
views::TemplateSet* FaultStepsTest::templates_ = nullptr;

// One request that changes the page, from a known starting state.
struct Operation {
  const char* name;             // what it is and why it matters
  std::function<void()> setup;  // builds the old state (real file system, no faults)
  std::string method, target, body;
  std::string ok_reply;                    // the reply when everything worked
  std::string fail_reply;                  // the reply when a file operation failed
  std::function<void()> midway = nullptr;  // when set: builds the state after the first of two
                                           // writes, which may stand alone after a failure
  bool damaged = false;                    // the old page file is damaged; its bytes must survive
  // Page views answer alike whether or not their write worked (the failure goes to the access
  // log), so their reply acknowledges nothing: only the page states are checked.
  bool view = false;
};

std::vector<Operation> Operations() {
  using T = FaultStepsTest;
  const std::string update = Json({{"page", kPage}, {"new_text", "third\nline"}});
  const std::string page_only = Json({{"page", kPage}});
  const std::string with_passphrase = Json({{"page", kPage}, {"passphrase", kPassphrase}});
  auto history = [] {
    T::Update("first");
    T::Update("first\nsecond");
  };
  auto list = [] { T::Update("- eggs\n- ~~milk~~\n- bread"); };
  auto primed = [=] {
    history();
    ASSERT_EQ(T::Send("POST", "/prime", page_only).body, R"({"message":"Primed","success":true})");
  };
  auto write_damaged = [] { std::ofstream(T::PagePath(), std::ios::binary) << kDamaged; };
  return {
      // The busiest request: one write replaces a file with a history.
      {"update of a page with history", history, "POST", "/update", update, kSaved, kCouldNotSave},
      // The first write of a page creates its file.
      {"update of a new page", [] {}, "POST", "/update", update, kSaved, kCouldNotSave},
      // A damaged file is kept aside before it is replaced.
      {"update over a damaged file",
       write_damaged,
       "POST",
       "/update",
       update,
       kSaved,
       kCouldNotSave,
       {},
       true},
      // Text and flag go to the file in one write.
      {"update that primes the page", history, "POST", "/update",
       Json({{"page", kPage}, {"new_text", "third\nline"}, {"is_primed", true}}), kSaved,
       kCouldNotSave},
      {"prime", history, "POST", "/prime", page_only, R"({"message":"Primed","success":true})",
       kCouldNotSave},
      {"lock", history, "POST", "/lock", with_passphrase, R"({"message":"Locked","success":true})",
       kCouldNotSave},
      {"unlock",
       [=] {
         history();
         ASSERT_EQ(T::Send("POST", "/lock", with_passphrase).body,
                   R"({"message":"Locked","success":true})");
       },
       "POST", "/lock", with_passphrase, R"({"message":"Unlocked","success":true})", kCouldNotSave},
      // Encryption replaces the file with a new history in one step.
      {"encrypt", history, "POST", "/encrypt", with_passphrase,
       R"({"message":"Encrypted","success":true})", kCouldNotSave},
      {"decrypt",
       [=] {
         history();
         ASSERT_EQ(T::Send("POST", "/encrypt", with_passphrase).body,
                   R"({"message":"Encrypted","success":true})");
       },
       "POST", "/encrypt", with_passphrase, R"({"message":"Decrypted","success":true})",
       kCouldNotSave},
      {"encrypt over a damaged file",
       write_damaged,
       "POST",
       "/encrypt",
       with_passphrase,
       R"({"message":"Encrypted","success":true})",
       kCouldNotSave,
       {},
       true},
      {"list item toggle", list, "DELETE", "/listitem?page=p&lineNum=1", "",
       R"({"message":"Done.","success":true})", kCouldNotSave},
      {"clear done items", list, "DELETE", "/oldlist", page_only,
       R"({"message":"Cleared","success":true})", kCouldNotSave},
      // Erasing removes the file and makes the removal durable.
      {"relinquish of a primed page", primed, "POST", "/relinquish", page_only,
       R"({"destroyed":true,"encrypted":false,"locked":false,"message":"Relinquished and erased",)"
       R"("name":"p","success":true,"text":"first\nsecond"})",
       R"({"destroyed":true,"encrypted":false,"locked":false,"message":"Could not erase the page",)"
       R"("name":"p","success":false,"text":"first\nsecond"})"},
      {"erase command", history, "GET", "/p/erase", "", "", "", nullptr, false, true},
      // A damaged file is renamed aside instead of removed.
      {"erase command on a damaged file", write_damaged, "GET", "/p/erase", "", "", "", nullptr,
       true, true},
      // Self-destruction saves the page with a notice on top, then removes the file.
      {"view of a primed page", primed, "GET", "/p/view", "", "", "",
       [=] {
         primed();
         page::PosixFileSystem real;
         page::FileStore store(T::folder_->string(), real);
         ASSERT_TRUE(store
                         .Modify(kPage,
                                 [](page::Page& p) {
                                   p.Update(std::string(views::kSelfDestructNotice) +
                                            "first\nsecond");
                                   return page::Change::kSave;
                                 })
                         .ok());
       },
       false, true},
  };
}

TEST_P(FaultStepsTest, EveryWriteStep) {
  const Operation op = Operations().at(GetParam());
  SCOPED_TRACE(op.name);
  Clear();
  op.setup();
  const std::string old_state = State();
  std::string midway_state = "<none>";
  if (op.midway) {
    Clear();
    op.midway();
    midway_state = State();
  }

  // The run without faults: the new state and the number of write steps.
  Clear();
  op.setup();
  int steps = 0;
  int ok_status = 0;
  std::string new_state;
  {
    page::FaultFileSystem counter(folder_->string());
    const auto reply = Send(op.method, op.target, op.body, &counter);
    if (!op.view) {
      ASSERT_EQ(reply.body, op.ok_reply);
    }
    ok_status = reply.status;
    steps = counter.steps();
    new_state = State();
  }
  ASSERT_GE(steps, 2);
  ASSERT_NE(new_state, old_state);

  for (const Mode& mode : kModes) {
    for (int n = 1; n <= steps + 1; ++n) {
      const std::string why =
          std::string(mode.name) + " at step " + std::to_string(n) + " of " + std::to_string(steps);
      Clear();
      op.setup();
      server::testing::Answer reply;
      {
        page::FaultFileSystem faults(folder_->string());
        if (mode.crash) {
          faults.CrashAt(n);
        } else {
          faults.FailAt(n);
        }
        reply = Send(op.method, op.target, op.body, &faults);
        if (mode.crash) faults.SimulateCrash(mode.kind);
      }
      ASSERT_EQ(reply.status, ok_status) << why;
      if (mode.crash) {
        // Start-up cleans up what the crash left.
        page::PosixFileSystem real;
        (void)page::FileStore(folder_->string(), real).RemoveTemporaryFiles();
      }

      const std::string seen = State();
      if (op.view) {
        EXPECT_TRUE(seen == old_state || seen == new_state || seen == midway_state)
            << why << ": the page is neither as it was nor as asked:\n  " << seen;
      } else if (reply.body == op.ok_reply) {
        EXPECT_EQ(seen, new_state) << why << ": an acknowledged change is not there";
      } else {
        EXPECT_EQ(reply.body, op.fail_reply) << why;
        EXPECT_TRUE(seen == old_state || seen == new_state || seen == midway_state)
            << why << ": the page is neither as it was nor as asked:\n  " << seen
            << "\n  old: " << old_state << "\n  new: " << new_state;
      }
      for (const std::string& e : Entries()) {
        EXPECT_FALSE(e.starts_with(".velto-tmp-")) << why << ": temporary file " << e;
      }
      if (op.damaged) {
        EXPECT_TRUE(HoldsDamagedBytes()) << why << ": the damaged file is lost";
      }
    }
  }
}

// One test per operation, named after it ("update_of_a_new_page").
INSTANTIATE_TEST_SUITE_P(Operations, FaultStepsTest,
                         ::testing::Range<std::size_t>(0, Operations().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& param) {
                           std::string name = Operations().at(param.param).name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace velto

// Crash safety of the file store: a failure or a crash at every write step of a save or an
// erase leaves the old file or the new one, never a broken one, and never loses a damaged file;
// a crash while the session key is stored leaves no key file or a whole one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "page/fault_file_system.h"
#include "page/file_store.h"
#include "page/test_folder.h"

namespace velto::page {
namespace {

using Crash = FaultFileSystem::Crash;

class CrashTest : public DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    fs_ = std::make_unique<FaultFileSystem>(folder_);
    faulty_.emplace(folder_, *fs_);
  }

  // Puts the page "p" with `text` on disk (or no file for an empty text) as the durable state.
  void StartWith(const std::string& text) {
    for (const auto& e : Entries()) std::filesystem::remove(Path(e));
    if (!text.empty()) {
      ASSERT_TRUE(UpdateText("p", text).ok());
    }
    fs_->Reset();
  }

  // Counts the write steps of `op` when nothing fails.
  template <class Op>
  int StepsOf(const std::string& old_text, Op op) {
    StartWith(old_text);
    EXPECT_TRUE(op().ok());
    return fs_->steps();
  }

  // The current text of "p" as Open sees it, "<none>" when it has no file. Fails the test when
  // a file is there but does not decode.
  std::string Visible() {
    const std::string path = FilePath("p");
    if (!std::filesystem::exists(path)) return "<none>";
    Page p = Read("p");
    EXPECT_GT(p.Text.NumEdits(), 0) << "page file does not decode: " << Slurp(path);
    return p.Text.CurrentText;
  }

  void ExpectNoTemporaryFile(const std::string& why) {
    for (const auto& e : Entries()) EXPECT_FALSE(e.starts_with(".velto-tmp-")) << why << ": " << e;
  }

  // A save of "p" with `text`, through the faulty store.
  auto SaveText(const char* text) {
    return [this, text] {
      return faulty_->Modify("p", [text](Page& p) {
        p.Update(text);
        return Change::kSave;
      });
    };
  }

  std::unique_ptr<FaultFileSystem> fs_;
  std::optional<FileStore> faulty_;  // the store on the fault-injecting file system
};

TEST_F(CrashTest, AFailedStepOfSaveLeavesTheOldFileOrTheNew) {
  for (const std::string old_text : {"old text", ""}) {
    const int steps = StepsOf(old_text, SaveText("new text"));
    ASSERT_GE(steps, 5);
    for (int n = 1; n <= steps; ++n) {
      const std::string why = "old '" + old_text + "', step " + std::to_string(n);
      StartWith(old_text);
      fs_->FailAt(n);
      Status s = SaveText("new text")();
      const std::string seen = Visible();
      if (s.ok()) {
        EXPECT_EQ(seen, "new text") << why;
      } else {
        EXPECT_EQ(s.message(), "injected fault") << why;
        EXPECT_TRUE(seen == (old_text.empty() ? "<none>" : old_text) || seen == "new text")
            << why << ": " << seen;
      }
      ExpectNoTemporaryFile(why);
    }
  }
}

TEST_F(CrashTest, ACrashAtAnyStepOfSaveLeavesTheOldFileOrTheNew) {
  for (const std::string old_text : {"old text", ""}) {
    const std::string old_seen = old_text.empty() ? "<none>" : old_text;
    const int steps = StepsOf(old_text, SaveText("new text"));
    for (Crash kind : {Crash::kNamesLost, Crash::kDataLost}) {
      for (int n = 1; n <= steps + 1; ++n) {
        const std::string why = "old '" + old_text + "', crash kind " +
                                std::to_string(static_cast<int>(kind)) + " at step " +
                                std::to_string(n);
        StartWith(old_text);
        fs_->CrashAt(n);
        const bool acknowledged = SaveText("new text")().ok();
        fs_->SimulateCrash(kind);
        const std::string seen = Visible();
        if (acknowledged) {
          EXPECT_EQ(seen, "new text") << why << ": an acknowledged save was lost";
        } else {
          EXPECT_TRUE(seen == old_seen || seen == "new text") << why << ": " << seen;
        }
        (void)faulty_->RemoveTemporaryFiles();
        ExpectNoTemporaryFile(why);
      }
    }
  }
}

TEST_F(CrashTest, ACrashDuringEraseLeavesTheFileWholeOrGone) {
  auto erase = [this] { return faulty_->Modify("p", [](Page&) { return Change::kErase; }); };
  const int steps = StepsOf("old text", erase);
  for (Crash kind : {Crash::kNamesLost, Crash::kDataLost}) {
    for (int n = 1; n <= steps + 1; ++n) {
      const std::string why = "crash at step " + std::to_string(n);
      StartWith("old text");
      fs_->CrashAt(n);
      const bool acknowledged = erase().ok();
      fs_->SimulateCrash(kind);
      const std::string seen = Visible();
      if (acknowledged) {
        EXPECT_EQ(seen, "<none>") << why;
      } else {
        EXPECT_TRUE(seen == "old text" || seen == "<none>") << why << ": " << seen;
      }
    }
  }
}

TEST_F(CrashTest, ADamagedFileSurvivesACrashAtAnyStepOfItsReplacement) {
  const std::string damaged = "{\"Name\": \"p\", \"Te";
  auto start = [&] {
    StartWith("");
    Write(FilePath("p"), damaged);
    fs_->Reset();
  };
  start();
  ASSERT_TRUE(SaveText("new text")().ok());
  const int steps = fs_->steps();
  for (Crash kind : {Crash::kNamesLost, Crash::kDataLost}) {
    for (int n = 1; n <= steps + 1; ++n) {
      const std::string why = "crash at step " + std::to_string(n);
      start();
      fs_->CrashAt(n);
      (void)SaveText("new text")();
      fs_->SimulateCrash(kind);
      int copies = 0;
      for (const auto& e : Entries()) copies += Slurp(Path(e)) == damaged;
      EXPECT_GE(copies, 1) << why << ": the damaged bytes were lost";
    }
  }
}

// Between the store and the fault-injecting file system: the first folder fsync holds (after
// the folder's state is taken, as a real fsync in progress covers what was renamed before it
// began) until Release; later ones pass, or fail when `fail_later_syncs`. Counts renames and
// folder fsyncs.
class HeldSyncFileSystem final : public FileSystem {
 public:
  HeldSyncFileSystem(FileSystem& inner, bool fail_later_syncs)
      : inner_(inner), fail_later_(fail_later_syncs) {}

  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Waits until at least `renames` renames and `syncs` folder fsyncs have begun.
  void AwaitBegun(int renames, int syncs) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return renames_ >= renames && syncs_ >= syncs; });
  }
  int syncs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return syncs_;
  }

  Status SyncDir(const std::string& folder) override {
    std::unique_lock<std::mutex> lock(mutex_);
    const int n = ++syncs_;
    changed_.notify_all();
    if (n > 1 && fail_later_) return Error{"injected fault"};
    lock.unlock();
    Status synced = inner_.SyncDir(folder);
    lock.lock();
    if (n == 1) changed_.wait(lock, [&] { return released_; });
    return synced;
  }
  Status Rename(const std::string& from, const std::string& to) override {
    Status s = inner_.Rename(from, to);
    std::lock_guard<std::mutex> lock(mutex_);
    ++renames_;
    changed_.notify_all();
    return s;
  }
  Result<std::string> ReadFile(const std::string& p) override { return inner_.ReadFile(p); }
  Result<FileInfo> Stat(const std::string& p) override { return inner_.Stat(p); }
  Result<FileInfo> Lstat(const std::string& p) override { return inner_.Lstat(p); }
  std::vector<Result<FileInfo>> StatAll(const std::string& d,
                                        std::span<const std::string> n) override {
    return inner_.StatAll(d, n);
  }
  Result<std::unique_ptr<WritableFile>> NewFile(const std::string& p, uint32_t m) override {
    return inner_.NewFile(p, m);
  }
  Status Chmod(const std::string& p, uint32_t m) override { return inner_.Chmod(p, m); }
  Status Link(const std::string& a, const std::string& b) override { return inner_.Link(a, b); }
  Status Remove(const std::string& p) override { return inner_.Remove(p); }
  Result<std::vector<std::string>> ListDir(const std::string& d) override {
    return inner_.ListDir(d);
  }

 private:
  FileSystem& inner_;
  const bool fail_later_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  int renames_ = 0;
  int syncs_ = 0;
};

// Saves of different pages share folder fsyncs, yet each is acknowledged only after a folder
// fsync that began after its rename: saves of "b" and "c" made while the save of "a" is in its
// folder fsync wait for it to end and then share one fsync of their own, which a crash right
// after their replies cannot undo; when that fsync fails, both report it.
TEST_F(CrashTest, SavesThatShareAFolderFsyncAreAcknowledgedOnlyAfterOneThatFollowedTheirRename) {
  const struct {
    bool shared_sync_fails;
    const char* why;
  } cases[] = {
      {false, "the shared fsync succeeds: all three saves durable after a crash"},
      {true, "the shared fsync fails: the saves that waited for it report the failure"},
  };
  for (const auto& c : cases) {
    for (const auto& e : Entries()) std::filesystem::remove(Path(e));
    for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(UpdateText(name, "old text").ok());
    fs_->Reset();
    HeldSyncFileSystem held(*fs_, c.shared_sync_fails);
    FileStore grouped(folder_, held);
    const auto save = [&grouped](const char* name) {
      return std::async(std::launch::async, [&grouped, name] {
        return grouped.Modify(name, [](Page& p) {
          p.Update("new text");
          return Change::kSave;
        });
      });
    };
    auto a = save("a");
    held.AwaitBegun(1, 1);  // "a" renamed, its folder fsync held
    auto b = save("b");
    auto c2 = save("c");
    held.AwaitBegun(3, 1);
    // Give "b" and "c" time to reach the folder fsync they wait for (without it they run
    // later ones of their own, and the test shows only that each is durable).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(b.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << c.why;
    EXPECT_EQ(c2.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << c.why;
    held.Release();
    const Status saved_a = a.get(), saved_b = b.get(), saved_c = c2.get();
    EXPECT_TRUE(saved_a.ok()) << c.why;
    EXPECT_EQ(held.syncs(), 2) << c.why << ": \"b\" and \"c\" share the second fsync";
    for (const Status* s : {&saved_b, &saved_c}) {
      if (c.shared_sync_fails) {
        EXPECT_EQ(s->message(), "injected fault") << c.why;
      } else {
        EXPECT_TRUE(s->ok()) << c.why << ": " << s->message();
      }
    }
    fs_->SimulateCrash(Crash::kNamesLost);
    const Page after_a = Read("a");
    EXPECT_EQ(after_a.Text.CurrentText, "new text") << c.why << ": acknowledged, then lost";
    if (!c.shared_sync_fails) {
      for (const char* name : {"b", "c"}) {
        EXPECT_EQ(Read(name).Text.CurrentText, "new text")
            << c.why << ": the save of " << name << " was acknowledged, then lost";
      }
    }
  }
}

// The session key goes to its file through the same seam: wherever storing it fails or the
// machine crashes, there is afterwards no key file or one holding the whole key, and the next
// start reads that key or stores a new one.
TEST_F(CrashTest, ACrashAtAnyStepOfStoringTheSessionKeyLeavesNoKeyOrAWholeOne) {
  const std::string key(kSessionKeyBytes, 'k');
  const std::string key_file = Path(FileStore::kSessionKeyFile);
  StartWith("");
  ASSERT_TRUE(faulty_->StoreSessionKey(key).ok());
  const int steps = fs_->steps();
  ASSERT_GE(steps, 5);
  for (Crash kind : {Crash::kNamesLost, Crash::kDataLost}) {
    for (int n = 1; n <= steps + 1; ++n) {
      const std::string why =
          "crash kind " + std::to_string(static_cast<int>(kind)) + " at step " + std::to_string(n);
      StartWith("");
      fs_->CrashAt(n);
      const Result<std::string> stored = faulty_->StoreSessionKey(key);
      if (!stored.ok()) {
        EXPECT_THAT(stored.error().message, ::testing::HasSubstr("the session key file")) << why;
      }
      fs_->SimulateCrash(kind);
      if (std::filesystem::exists(key_file)) {
        EXPECT_EQ(Slurp(key_file), key) << why << ": a key file that is not the whole key";
      }
      // The next start: the key file as left, or a new key stored.
      Result<std::optional<std::string>> loaded = store().LoadSessionKey();
      ASSERT_TRUE(loaded.ok()) << why << ": " << loaded.error().message;
      if (!loaded->has_value()) {
        ASSERT_TRUE(store().StoreSessionKey(key).ok()) << why;
      }
      EXPECT_EQ(Slurp(key_file), key) << why;
    }
  }
}

}  // namespace
}  // namespace velto::page

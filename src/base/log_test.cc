/*
 * Exercises the logger in two ways: FormatLine is called directly with a fixed time to pin the
 * exact bytes of a line, while the tests that go through Trace, Debug and Log read back what
 * reached an installed sink. The sink, the minimum level and the TZ variable are shared by the
 * whole process, so the fixtures set them before a test and reset them after it. Lines captured by
 * the sink carry the current time, so those tests search for the part from the label on or match a
 * pattern.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace velto::log {
namespace {

// Captures lines and restores the default sink and level afterwards.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each view is copied into an owned string, so the captured lines do not depend on the
    // logger's buffer. There is no lock here: a test that logs from several threads must install
    // its own sink.
    SetSink([this](std::string_view line) { lines_.emplace_back(line); });
    SetLevel(kTrace);
  }
  void TearDown() override {
    // The installed sink holds `this`, so it has to go before the fixture is destroyed.
    SetSink({});
    SetLevel(kTrace);
  }
  std::vector<std::string> lines_;
};

// A fixed instant in a fixed zone so the stamp is exact.
class FormatLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Kept apart from the text because an unset TZ and an empty one mean different zones to the C
    // library.
    had_tz_ = tz != nullptr;
    if (had_tz_) old_tz_ = tz;
    setenv("TZ", "UTC", 1);
    // Makes the C library read the changed TZ; setenv alone does not.
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(FormatLineTest, LayoutLabelsAndLineBreakRule) {
  const std::time_t when = 1507211102;  // 2017-10-05 13:45:02 UTC
  struct Case {
    // Written as plain numbers, so the table also fixes which number gets which label.
    int level;
    std::string_view message;
    std::string_view want;
    const char* why;
  } cases[] = {
      {0, "hello", "2017-10-05 13:45:02 TRACE hello\n", "break appended"},
      {1, "x", "2017-10-05 13:45:02 DEBUG x\n", "debug label"},
      {2, "x", "2017-10-05 13:45:02 INFO  x\n", "INFO is padded to five"},
      {3, "x", "2017-10-05 13:45:02 WARN  x\n", "WARN is padded to five"},
      {4, "x", "2017-10-05 13:45:02 ERROR x\n", "error label"},
      {5, "x", "2017-10-05 13:45:02 FATAL x\n", "fatal label"},
      {0, "done\n", "2017-10-05 13:45:02 TRACE done\n", "no second break"},
      {0, "", "2017-10-05 13:45:02 TRACE ", "empty message: no break at all"},
      {0, "a\nb", "2017-10-05 13:45:02 TRACE a\nb\n", "inner break kept, one appended"},
      {0, "100% {}", "2017-10-05 13:45:02 TRACE 100% {}\n", "message is never a format"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLine(when, c.level, c.message), c.want) << c.why;
  }
}

TEST_F(FormatLineTest, SingleDigitFieldsAreZeroPadded) {
  // 2001-02-03 04:05:06 UTC
  EXPECT_EQ(FormatLine(981173106, kDebug, "m"), "2001-02-03 04:05:06 DEBUG m\n");
}

TEST_F(LogTest, MinimumLevelFilters) {
  SetLevel(kWarn);
  Trace("t {}", 1);
  Debug("d {}", 2);
  Log(kInfo, "i");
  Log(kWarn, "w");
  Log(kFatal, "f");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_NE(lines_[0].find(" WARN  w\n"), std::string::npos);
  EXPECT_NE(lines_[1].find(" FATAL f\n"), std::string::npos);

  // Drops the two lines from above so that the next count starts at zero.
  lines_.clear();
  SetLevel(kTrace);
  Trace("t {}", 1);
  Debug("d {}", 2);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_NE(lines_[0].find(" TRACE t 1\n"), std::string::npos);
  EXPECT_NE(lines_[1].find(" DEBUG d 2\n"), std::string::npos);
}

TEST_F(LogTest, LinesCarryTheCurrentLocalTime) {
  Debug("now");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(lines_[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d DEBUG now\n)")))
      << lines_[0];
}

TEST_F(LogTest, ArgumentsAreNotFormatsAndLevelsClamp) {
  // Holds placeholders of both styles; they must come out unchanged, since only the literal "page
  // {}" is a format.
  const std::string from_request = "{} %s %n {0}";
  Trace("page {}", from_request);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find(" TRACE page {} %s %n {0}\n"), std::string::npos) << lines_[0];

  SetLevel(99);
  EXPECT_EQ(GetLevel(), kFatal);
  SetLevel(-4);
  EXPECT_EQ(GetLevel(), kTrace);
  EXPECT_EQ(Label(42), "FATAL");
}

TEST_F(LogTest, ConcurrentLinesArriveWhole) {
  std::mutex mu;
  std::vector<std::string> seen;
  // Replaces the fixture's unlocked sink. This one refers to locals of the test, so nothing may
  // log between the end of the body and TearDown.
  SetSink([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    seen.emplace_back(line);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Debug("thread {} line {}", t, i);
    });
  }
  // After the joins no thread writes to `seen`, so it can be read below without the lock.
  for (auto& th : threads) th.join();
  ASSERT_EQ(seen.size(), 1600u);
  // The two \S+ stand for date and time. regex_match needs the whole string to fit, so two lines
  // run together or a torn one would fail; a single \d is enough for threads 0 to 7.
  const std::regex whole(R"(\S+ \S+ DEBUG thread \d line \d+\n)");
  for (const auto& line : seen) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

}  // namespace
}  // namespace velto::log

#include "api/guess_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace velto::api {
namespace {

using namespace std::chrono_literals;
using Clock = GuessBudget::Clock;

// A budget on a clock that the test moves by hand.
struct Fixture {
  explicit Fixture(GuessPolicy policy) : budget(policy, [this] { return now; }) {}
  Clock::time_point now = Clock::time_point() + 1000h;
  GuessBudget budget;
};

// The outcome of Take as text: "ok" or the wait in milliseconds.
std::string Outcome(const std::optional<Clock::duration>& wait) {
  if (!wait) return "ok";
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*wait).count()) +
         " ms";
}

TEST(GuessBudget, SpendsRefillsAndForgives) {
  Fixture f({.burst = 3, .refill = 10s, .max_pages = 100});
  const struct {
    const char* why;
    Clock::duration advance;  // clock moves on by this before the step
    const char* page;
    bool forgive;         // Forgive instead of Take
    const char* outcome;  // of Take
  } steps[] = {
      {"a whole budget", 0s, "a", false, "ok"},
      {"second guess", 0s, "a", false, "ok"},
      {"third guess, the last of the burst", 0s, "a", false, "ok"},
      {"spent: refused with the wait for one guess", 0s, "a", false, "10000 ms"},
      {"another page has its own budget", 0s, "b", false, "ok"},
      {"the wait shrinks as time passes", 4s, "a", false, "6000 ms"},
      {"one guess back after one refill", 6s, "a", false, "ok"},
      {"and only one", 0s, "a", false, "10000 ms"},
      {"a long pause gives back no more than the burst", 1h, "a", false, "ok"},
      {"", 0s, "a", false, "ok"},
      {"", 0s, "a", false, "ok"},
      {"the burst again, then refused", 0s, "a", false, "10000 ms"},
      {"the right passphrase gives the whole budget back", 0s, "a", true, ""},
      {"", 0s, "a", false, "ok"},
      {"", 0s, "a", false, "ok"},
      {"", 0s, "a", false, "ok"},
      {"", 0s, "a", false, "10000 ms"},
  };
  int n = 0;
  for (const auto& s : steps) {
    ++n;
    f.now += s.advance;
    if (s.forgive) {
      f.budget.Forgive(s.page);
      continue;
    }
    EXPECT_EQ(Outcome(f.budget.Take(s.page)), s.outcome) << "step " << n << ": " << s.why;
  }
}

// A few failures and then the right passphrase: it never waits.
TEST(GuessBudget, FewFailuresNeverDelayTheRightGuess) {
  Fixture f({});  // the defaults
  for (int round = 0; round < 50; ++round) {
    for (int wrong = 0; wrong < 9; ++wrong) EXPECT_EQ(Outcome(f.budget.Take("p")), "ok");
    EXPECT_EQ(Outcome(f.budget.Take("p")), "ok") << "the right guess, round " << round;
    f.budget.Forgive("p");
  }
  EXPECT_EQ(f.budget.Remembered(), 0u);
}

// At most max_pages pages are remembered; the others share one overflow budget, so filling the
// table resets no page, and pages whose budgets are whole again make room.
TEST(GuessBudget, MemoryIsBounded) {
  Fixture f({.burst = 2, .refill = 10s, .max_pages = 3});
  for (const char* page : {"a", "b", "c"}) {
    ASSERT_EQ(Outcome(f.budget.Take(page)), "ok");
    ASSERT_EQ(Outcome(f.budget.Take(page)), "ok");
  }
  EXPECT_EQ(f.budget.Remembered(), 3u);
  // Ten thousand other pages go to the overflow budget: two guesses between them.
  EXPECT_EQ(Outcome(f.budget.Take("d")), "ok");
  EXPECT_EQ(Outcome(f.budget.Take("e")), "ok");
  for (int i = 0; i < 10'000; ++i) {
    ASSERT_EQ(Outcome(f.budget.Take("x" + std::to_string(i))), "10000 ms") << i;
  }
  EXPECT_EQ(f.budget.Remembered(), 3u);
  // A remembered page was not pushed out: it is still spent.
  EXPECT_EQ(Outcome(f.budget.Take("a")), "10000 ms");

  // One refill later "a" to "c" have a guess back, not a whole budget: still remembered.
  f.now += 10s;
  EXPECT_EQ(Outcome(f.budget.Take("f")), "ok");  // the overflow has one back
  EXPECT_EQ(f.budget.Remembered(), 3u);
  // Once their budgets are whole they are dropped and new pages are remembered again.
  f.now += 10s;
  EXPECT_EQ(Outcome(f.budget.Take("g")), "ok");
  EXPECT_EQ(Outcome(f.budget.Take("g")), "ok");
  EXPECT_EQ(Outcome(f.budget.Take("g")), "10000 ms");
  EXPECT_EQ(f.budget.Remembered(), 1u);
}

}  // namespace
}  // namespace velto::api

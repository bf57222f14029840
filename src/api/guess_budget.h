// Per-page budgets of passphrase guesses: they slow down the guessing of a page's lock or
// encryption passphrase without slowing its owner.
//
// Each page has a budget of `burst` guesses. Every check of a passphrase against the page takes
// one guess before it runs; a right passphrase gives the whole budget back; the budget refills
// by one guess every `refill`, up to `burst`. A check that finds the budget empty is refused at
// once, told how long until the next guess is allowed: nobody waits on a timer and no thread
// sleeps. So a few wrong passphrases never delay the right one, and a burst of wrong ones on one
// page is cut to one guess per `refill` after the first `burst`. Other pages are not affected.
//
// The arithmetic is the generic cell rate algorithm: one time per page, the moment at which its
// budget is whole again. A page is remembered only while its budget is not whole, and at most
// `max_pages` pages at once, each under a 64-bit hash of its key (a long name costs no memory;
// two keys with the same hash share one budget, which can only make it stricter). When the table
// is full, the pages not in it share one overflow budget until remembered pages refill and are
// dropped (the table is swept for them at most once per `refill`). Memory stays bounded and no
// page's budget is ever reset by filling the table with others.
//
// Thread-safe: one mutex guards the table; every call is short.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace velto::api {

// The defaults: 10 guesses at once, then one every 10 seconds (360 an hour) per page; 10,000
// pages remembered (well under a megabyte).
struct GuessPolicy {
  int burst = 10;                                                         // raised to 1 if less
  std::chrono::steady_clock::duration refill = std::chrono::seconds(10);  // raised to 1 tick
  std::size_t max_pages = 10'000;
};

class GuessBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // `now` is the clock (tests pass their own).
  explicit GuessBudget(GuessPolicy policy = {},
                       std::function<Clock::time_point()> now = &Clock::now);

  // Takes one guess from the budget of the page with this key (its page file name). Returns
  // nullopt when the guess may go ahead; otherwise takes nothing and returns the time until the
  // next guess is allowed (more than zero).
  std::optional<Clock::duration> Take(std::string_view key);

  // The guess for this page was right: its budget is whole again.
  void Forgive(std::string_view key);

  // The number of pages remembered now (their budgets not whole), the overflow not counted.
  std::size_t Remembered() const;

 private:
  // Takes one guess from the budget whole again at `*whole_at`; see Take.
  std::optional<Clock::duration> TakeFrom(Clock::time_point& whole_at, Clock::time_point now);
  void Sweep(Clock::time_point now);

  const GuessPolicy policy_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Clock::time_point> whole_at_;  // guarded by mutex_
  Clock::time_point overflow_whole_at_{};                          // guarded by mutex_
  Clock::time_point last_sweep_{};                                 // guarded by mutex_
};

}  // namespace velto::api

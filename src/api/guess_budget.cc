/*
 * Keeps one time per page hash and does all budget arithmetic on it in TakeFrom, for remembered
 * pages and the shared overflow alike. An absent entry stands for a whole budget, which is why
 * Forgive and Sweep can simply erase.
 */
#include "api/guess_budget.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace velto::api {

GuessBudget::GuessBudget(GuessPolicy policy, std::function<Clock::time_point()> now)
    : policy_([&] {
        // With a burst of 0, `allowed` in TakeFrom would be zero and every guess refused.
        policy.burst = std::max(policy.burst, 1);
        policy.refill = std::max(policy.refill, Clock::duration(1));
        return policy;
      }()),
      now_(std::move(now)) {}

std::optional<GuessBudget::Clock::duration> GuessBudget::TakeFrom(Clock::time_point& whole_at,
                                                                  Clock::time_point now) {
  const Clock::time_point next = std::max(whole_at, now) + policy_.refill;
  const Clock::duration allowed = policy_.refill * policy_.burst;
  // With burst 3 and refill 10 s, guesses at one instant put `next` 10, 20, then 30 s ahead; the
  // fourth gives 40 > 30, so it waits 10 s and `whole_at` stays put.
  if (next - now > allowed) return next - now - allowed;
  whole_at = next;
  return std::nullopt;
}

void GuessBudget::Sweep(Clock::time_point now) {
  // Limits how often a full table is scanned from end to end.
  if (now - last_sweep_ < policy_.refill) return;
  last_sweep_ = now;
  std::erase_if(whole_at_, [now](const auto& entry) { return entry.second <= now; });
}

std::optional<GuessBudget::Clock::duration> GuessBudget::Take(std::string_view key) {
  const Clock::time_point now = now_();
  const std::uint64_t hash = std::hash<std::string_view>{}(key);
  std::lock_guard<std::mutex> hold(mutex_);
  if (auto it = whole_at_.find(hash); it != whole_at_.end()) return TakeFrom(it->second, now);
  if (whole_at_.size() >= policy_.max_pages) Sweep(now);
  if (whole_at_.size() >= policy_.max_pages) return TakeFrom(overflow_whole_at_, now);
  Clock::time_point whole_at = now;
  std::optional<Clock::duration> wait = TakeFrom(whole_at, now);  // a whole budget: never waits
  whole_at_.emplace(hash, whole_at);
  return wait;
}

void GuessBudget::Forgive(std::string_view key) {
  const std::uint64_t hash = std::hash<std::string_view>{}(key);
  std::lock_guard<std::mutex> hold(mutex_);
  whole_at_.erase(hash);
}

std::size_t GuessBudget::Remembered() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return whole_at_.size();
}

}  // namespace velto::api

#include "server/body_budget.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velto::server {

namespace asio = boost::asio;

// A share waiting for room. The waking thread sets `granted` (under the budget's lock) and
// cancels the timer from the waiter's own event loop, where the waiting coroutine runs.
struct BodyBudget::Waiter {
  Waiter(const asio::any_io_executor& loop, uint64_t want)
      : bytes(want), executor(loop), timer(loop) {}
  const uint64_t bytes;
  const asio::any_io_executor executor;  // read by the waking thread; the timer is not
  asio::steady_timer timer;
  bool granted = false;  // its bytes are counted in held_ and it has left the queue
  bool claimed = false;  // its coroutine has taken the grant into its share
};

bool BodyBudget::Share::TryGrow(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(budget_.mu_);
  if (bytes > budget_.limit_ - budget_.held_) return false;
  budget_.held_ += bytes;
  held_ += bytes;
  return true;
}

asio::awaitable<bool> BodyBudget::Share::Grow(uint64_t bytes, std::chrono::milliseconds patience) {
  if (TryGrow(bytes)) co_return true;
  if (bytes > budget_.limit_) co_return false;
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, bytes);
  std::list<std::shared_ptr<Waiter>>::iterator queued;
  {
    std::lock_guard<std::mutex> lock(budget_.mu_);
    queued = budget_.waiters_.insert(budget_.waiters_.end(), waiter);
    budget_.WakeLocked();  // room may have come back since TryGrow
  }
  // Whatever ends the wait, including the destruction of the coroutine with its loop, the
  // waiter leaves the queue, and a grant it did not claim goes back.
  struct Leave {
    BodyBudget& budget;
    Waiter& w;
    std::list<std::shared_ptr<Waiter>>::iterator at;
    ~Leave() {
      std::lock_guard<std::mutex> lock(budget.mu_);
      if (w.claimed) return;
      if (!w.granted) {
        budget.waiters_.erase(at);
        return;
      }
      budget.held_ -= w.bytes;
      if (!budget.closed_) budget.WakeLocked();
    }
  } leave{budget_, *waiter, queued};

  waiter->timer.expires_after(patience);
  {
    std::lock_guard<std::mutex> lock(budget_.mu_);
    if (waiter->granted) {
      waiter->claimed = true;
      held_ += bytes;
      co_return true;
    }
  }
  (void)co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard<std::mutex> lock(budget_.mu_);
  if (!waiter->granted) co_return false;
  waiter->claimed = true;
  held_ += bytes;
  co_return true;
}

uint64_t BodyBudget::held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

void BodyBudget::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
}

void BodyBudget::Release(uint64_t bytes) {
  if (bytes == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  held_ -= bytes;
  if (!closed_) WakeLocked();
}

void BodyBudget::WakeLocked() {
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    Waiter& w = **it;
    if (w.bytes > limit_ - held_) {
      ++it;
      continue;
    }
    held_ += w.bytes;
    w.granted = true;
    asio::post(w.executor, [weak = std::weak_ptr<Waiter>(*it)] {
      if (auto alive = weak.lock()) alive->timer.cancel();
    });
    it = waiters_.erase(it);
  }
}

}  // namespace velto::server

// The memory that request bodies may hold at once, across every connection of a server.
//
// Each request with a body takes a share of the budget before its body is read (the announced
// length, or room for a chunked body as it grows) and gives it back when the request is over
// (its reply written and the request gone), so that what bodies hold stays within the budget
// however many connections send them. A share that does not fit what is left waits, on its
// connection's event loop, until bodies being read or handled give theirs back (first fit, in
// the order of arrival), for at most a given time.
//
// Thread safety: a BodyBudget is shared by every network thread. A Share belongs to one request
// and is used only on the thread of that request's event loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace velto::server {

class BodyBudget {
 public:
  explicit BodyBudget(uint64_t bytes) : limit_(bytes) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // One request's part of the budget; gives it all back when destroyed. Must not outlive the
  // budget.
  class Share {
   public:
    explicit Share(BodyBudget& budget) : budget_(budget) {}
    ~Share() { budget_.Release(held_); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // Takes `bytes` more when they fit in what the budget has left now. Returns whether it did.
    bool TryGrow(uint64_t bytes);
    // Takes `bytes` more, waiting on the calling coroutine's executor until they fit, for at
    // most `patience`. Returns false, having taken nothing, when the time passed first or when
    // `bytes` exceed the whole budget (they could never fit).
    boost::asio::awaitable<bool> Grow(uint64_t bytes, std::chrono::milliseconds patience);
    uint64_t held() const { return held_; }

   private:
    BodyBudget& budget_;
    uint64_t held_ = 0;
  };

  // The bytes taken by all shares now.
  uint64_t held() const;
  uint64_t limit() const { return limit_; }

  // Stops waking waiting shares (they keep waiting until their time passes or their loop is
  // destroyed). Call once the event loops have stopped, before they are destroyed, so that no
  // share given back during their destruction reaches into another loop.
  void Close();

 private:
  struct Waiter;
  void Release(uint64_t bytes);
  // Grants waiting shares that now fit, in order. Holds mu_.
  void WakeLocked();

  const uint64_t limit_;
  mutable std::mutex mu_;
  uint64_t held_ = 0;
  bool closed_ = false;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace velto::server

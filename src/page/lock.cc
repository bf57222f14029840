/*
 * Hands out one recursive mutex per key, from an entry made on first use and erased when its last
 * user leaves. The user count keeps an entry alive: Lock raises it under mutex_ before it blocks,
 * and a guard's destructor lowers it through Release.
 */
#include "page/lock.h"

namespace velto::page {

struct PageLocks::Entry {
  std::recursive_mutex mutex;
  int users = 0;  // guarded by PageLocks::mutex_
  std::string key;
};

PageLocks::PageLocks() = default;
PageLocks::~PageLocks() = default;

PageLocks::Guard PageLocks::Lock(std::string_view key) {
  Entry* entry;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto& slot = entries_[std::string(key)];
    if (!slot) {
      slot = std::make_unique<Entry>();
      slot->key = std::string(key);
    }
    ++slot->users;
    entry = slot.get();
  }
  // Taken after mutex_ is let go, so a wait for one key does not hold up other keys.
  entry->mutex.lock();
  return Guard(this, entry);
}

void PageLocks::Release(Entry* entry) {
  // Unlocked while this user is still counted, so no other thread can erase the entry first.
  entry->mutex.unlock();
  std::lock_guard<std::mutex> hold(mutex_);
  if (--entry->users == 0) {
    const std::string key = entry->key;  // the entry dies in erase
    entries_.erase(key);
  }
}

PageLocks::Guard::Guard(Guard&& other) noexcept : locks_(other.locks_), entry_(other.entry_) {
  other.entry_ = nullptr;
}

PageLocks::Guard& PageLocks::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // Takes over the old hold and releases it at the end of this block.
    Guard dropped(std::move(*this));
    locks_ = other.locks_;
    entry_ = other.entry_;
    other.entry_ = nullptr;
  }
  return *this;
}

PageLocks::Guard::~Guard() {
  if (entry_ != nullptr) locks_->Release(entry_);
}

}  // namespace velto::page

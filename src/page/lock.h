// Per-page locks of one file store (file_store.h): one re-entrant mutex per page file name,
// kept only while someone holds or waits for it. Internal to the page module.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velto::page {

class PageLocks {
 public:
  struct Entry;  // one lock's shared state

  // A held lock, released on destruction; movable, not copyable.
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    friend class PageLocks;
    Guard(PageLocks* locks, Entry* entry) : locks_(locks), entry_(entry) {}
    PageLocks* locks_ = nullptr;
    Entry* entry_ = nullptr;
  };

  PageLocks();
  ~PageLocks();
  PageLocks(const PageLocks&) = delete;
  PageLocks& operator=(const PageLocks&) = delete;

  // Blocks until this thread holds the lock keyed `key` (a page file name); thread-safe.
  // Re-entrant: a thread that holds a lock may take it again (each guard releases its own
  // hold). A thread holding two locks must take them in a fixed order.
  [[nodiscard]] Guard Lock(std::string_view key);

 private:
  void Release(Entry* entry);

  std::mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries_;
};

}  // namespace velto::page

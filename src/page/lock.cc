// Per-page locks: one re-entrant mutex per page file name, kept only while someone holds or
// waits for it.
#include <mutex>
#include <unordered_map>

#include "page/page.h"

namespace velto::page {

struct PageLock::Entry {
  std::recursive_mutex mutex;
  int users = 0;  // guarded by the registry mutex
  std::string key;
};

namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::unique_ptr<PageLock::Entry>> entries;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

PageLock LockPage(std::string_view name) {
  Registry& r = TheRegistry();
  std::string key = FileName(name);
  PageLock::Entry* entry;
  {
    std::lock_guard<std::mutex> hold(r.mutex);
    auto& slot = r.entries[key];
    if (!slot) {
      slot = std::make_unique<PageLock::Entry>();
      slot->key = std::move(key);
    }
    ++slot->users;
    entry = slot.get();
  }
  entry->mutex.lock();
  return PageLock(entry);
}

PageLock::PageLock(PageLock&& other) noexcept : entry_(other.entry_) { other.entry_ = nullptr; }

PageLock& PageLock::operator=(PageLock&& other) noexcept {
  if (this != &other) {
    PageLock dropped(std::move(*this));
    entry_ = other.entry_;
    other.entry_ = nullptr;
  }
  return *this;
}

PageLock::~PageLock() {
  if (entry_ == nullptr) return;
  entry_->mutex.unlock();
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.mutex);
  if (--entry_->users == 0) {
    const std::string key = entry_->key;  // the entry dies in erase
    r.entries.erase(key);
  }
}

}  // namespace velto::page

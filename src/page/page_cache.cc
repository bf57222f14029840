/*
 * Keeps values of three types in one list ordered by last use, with an index from names to list
 * nodes. Each Find and Insert pair makes the name for its type and goes through FindEntry and
 * InsertEntry, which take the lock. A caller takes Now, then the file's identity, looks the value
 * up, and after a miss reads the file and inserts the result with that same time and identity. The
 * answers of which files are held live in a map of their own, but count against the same bound.
 * Count, ClearHeldLocked and EraseLocked expect mu_ to be held.
 */
#include "page/page_cache.h"

#include <time.h>

#include "metrics/metrics.h"

namespace velto::page {

// What a kept entry costs besides its texts: the list and index nodes, the shared record and
// its members, the identity, the allocator's rounding.
constexpr std::size_t kEntryOverhead = 512;
// What an answer of which files are held costs besides its file name: its hash node.
constexpr std::size_t kHeldOverhead = 64;

int64_t PageCache::Now() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Counts capacities, since that is the memory the strings take, and the file name twice, for the
// entry and for the index key. Diffs are not counted, so the page must come without its history.
std::size_t PageCache::Bytes(const std::string& file, const Page& page) {
  return kEntryOverhead + 2 * file.capacity() + page.Name.capacity() +
         page.Text.CurrentText.capacity() + page.Meta.capacity() + page.RenderedPage.capacity() +
         page.PassphraseToUnlock.capacity();
}

namespace {

// The cache's names of what it keeps beside the record of `file`: no file name holds a NUL.
std::string HistoryName(const std::string& file) { return file + std::string("\0h", 2); }
// The length 2 is needed because a plain literal would end at its NUL. For file "F" and key 17 the
// name is "F", NUL, "v17".
std::string VersionName(const std::string& file, int64_t key) {
  return file + std::string("\0v", 2) + std::to_string(key);
}

}  // namespace

std::shared_ptr<const void> PageCache::FindEntry(const std::string& key,
                                                 const FileIdentity& identity) {
  if (max_bytes_ == 0) return nullptr;
  std::shared_ptr<const void> found;
  {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      if (it->second->identity == identity) {
        // Moves the node to the front without copying it; the iterator in index_ stays valid.
        order_.splice(order_.begin(), order_, it->second);
        // The caller shares the value, so it outlives an eviction that follows.
        found = it->second->value;
      } else {
        EraseLocked(it->second);
      }
    }
  }
  (found ? metrics::Store().page_cache_hits : metrics::Store().page_cache_misses).Add();
  return found;
}

void PageCache::InsertEntry(const std::string& key, const FileIdentity& identity,
                            std::shared_ptr<const void> value, std::size_t bytes) {
  std::lock_guard lock(mu_);
  // The old entry goes first: its bytes must not count beside the new ones, and emplace below
  // would leave an existing index key pointing at the old node.
  if (auto it = index_.find(key); it != index_.end()) EraseLocked(it->second);
  while (!order_.empty() && bytes_ + bytes > max_bytes_) EraseLocked(std::prev(order_.end()));
  order_.push_front(Entry{key, identity, std::move(value), bytes});
  index_.emplace(key, order_.begin());
  Count(static_cast<int64_t>(bytes), 1);
}

// With the default bound of 32 MiB a value may take up to 4 MiB. With a settle time of one second,
// a file changed at 10.0 s is not kept by a read begun at 10.9 s, but is by one begun at 11.0 s.
bool PageCache::Keeps(const FileIdentity& identity, int64_t read_at, std::size_t bytes) const {
  return Settled(identity, read_at) && bytes <= max_bytes_ / 8;
}

std::shared_ptr<const Page> PageCache::Find(const std::string& file, const FileIdentity& identity) {
  // The cast holds because the name fixes the type: only Insert stores under a bare file name, and
  // it stores a Page.
  return std::static_pointer_cast<const Page>(FindEntry(file, identity));
}

void PageCache::Insert(const std::string& file, const FileIdentity& identity, int64_t read_at,
                       Page page) {
  // Counted before the page is moved into its shared record.
  const std::size_t bytes = Bytes(file, page);
  if (!Keeps(identity, read_at, bytes)) return;
  InsertEntry(file, identity, std::make_shared<const Page>(std::move(page)), bytes);
}

std::shared_ptr<const HistorySums> PageCache::FindHistory(const std::string& file,
                                                          const FileIdentity& identity) {
  return std::static_pointer_cast<const HistorySums>(FindEntry(HistoryName(file), identity));
}

void PageCache::InsertHistory(const std::string& file, const FileIdentity& identity,
                              int64_t read_at, HistorySums sums) {
  const std::string name = HistoryName(file);
  // Two vectors with room for 1,000 numbers each add 2,000 * 8 = 16,000 bytes.
  const std::size_t bytes = kEntryOverhead + 2 * name.capacity() +
                            (sums.keys.capacity() + sums.sums.capacity()) * sizeof(int64_t);
  if (!Keeps(identity, read_at, bytes)) return;
  InsertEntry(name, identity, std::make_shared<const HistorySums>(std::move(sums)),
              bytes);
}

std::shared_ptr<const std::string> PageCache::FindVersion(const std::string& file,
                                                          const FileIdentity& identity,
                                                          int64_t key) {
  return std::static_pointer_cast<const std::string>(
      FindEntry(VersionName(file, key), identity));
}

void PageCache::InsertVersion(const std::string& file, const FileIdentity& identity,
                              int64_t read_at, int64_t key, std::string text) {
  const std::string name = VersionName(file, key);
  const std::size_t bytes = kEntryOverhead + 2 * name.capacity() + text.capacity();
  if (!Keeps(identity, read_at, bytes)) return;
  InsertEntry(name, identity, std::make_shared<const std::string>(std::move(text)),
              bytes);
}

std::optional<bool> PageCache::FindHeld(const FileIdentity& folder, const std::string& file) {
  if (max_bytes_ == 0) return std::nullopt;
  std::lock_guard lock(mu_);
  // Under another identity of the folder no old answer can be relied on, so all go at once;
  // nullopt means not known, while false means known to be absent.
  if (!(folder == held_folder_)) {
    ClearHeldLocked();
    return std::nullopt;
  }
  auto it = held_.find(file);
  if (it == held_.end()) return std::nullopt;
  return it->second;
}

void PageCache::InsertHeld(const FileIdentity& folder, int64_t read_at, const std::string& file,
                           bool held) {
  if (!Settled(folder, read_at)) return;
  const std::size_t bytes = kHeldOverhead + file.capacity();
  std::lock_guard lock(mu_);
  // Also starts anew when the answers would pass their share of the bound; held_folder_ is then
  // set to the value it had.
  if (!(folder == held_folder_) || held_bytes_ + bytes > max_bytes_ / 8) {
    ClearHeldLocked();
    held_folder_ = folder;
  }
  if (held_.contains(file)) return;
  while (!order_.empty() && bytes_ + bytes > max_bytes_) EraseLocked(std::prev(order_.end()));
  held_.emplace(file, held);
  held_bytes_ += bytes;
  // Adds bytes but no entry, so entries() does not count these answers.
  Count(static_cast<int64_t>(bytes), 0);
}

void PageCache::ClearHeldLocked() {
  // Must come before held_bytes_ is set to 0, or nothing would be taken off the total.
  Count(-static_cast<int64_t>(held_bytes_), 0);
  held_.clear();
  held_bytes_ = 0;
}

void PageCache::Count(int64_t bytes, int64_t entries) {
  // Goes through a signed sum because `bytes` is negative on removal: 5,000 held and -1,200 leave
  // 3,800.
  bytes_ = static_cast<std::size_t>(static_cast<int64_t>(bytes_) + bytes);
  metrics::Store().page_cache_bytes.Add(bytes);
  if (entries != 0) metrics::Store().page_cache_entries.Add(entries);
}

void PageCache::Erase(const std::string& file) {
  if (max_bytes_ == 0) return;
  // The NUL ends the file name, so erasing "A" reaches "A", NUL, "h" but not another file "AB".
  // The names with this prefix lie together in the ordered index, and the loop below stops at the
  // first one without it.
  const std::string beside = file + '\0';
  std::lock_guard lock(mu_);
  if (auto it = index_.find(file); it != index_.end()) EraseLocked(it->second);
  for (auto it = index_.lower_bound(beside);
       it != index_.end() && it->first.compare(0, beside.size(), beside) == 0;) {
    // Steps on before the erase, which destroys the index node the iterator was at.
    EraseLocked((it++)->second);
  }
}

// The list node goes last, as the two steps before it still read its size and name.
void PageCache::EraseLocked(Order::iterator it) {
  Count(-static_cast<int64_t>(it->bytes), -1);
  index_.erase(it->file);
  order_.erase(it);
}

std::size_t PageCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

// A page's record, its history and each version kept count as separate entries.
std::size_t PageCache::entries() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace velto::page

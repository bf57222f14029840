// Red links: in the rendered HTML that a view sends, links to pages of this wiki that have not
// been written are marked, so that a reader sees them before following them.
//
// A page link is an <a> start tag whose href, once its character references are undone, is
// "/" + one percent-encoded path segment + "/view" (what wiki links and Markdown links to
// /<name>/view become); the segment decoded is the page name. The reserved names "ls" and
// "static", the segments "." and ".." and segments holding "\" (which browsers read as "/")
// are no page links. Such a link to a page that does not exist gets the class "missing"
// (added to its class list) and a title saying that the page is not written yet (after the
// title it had, if any).
//
// Marking is decided when the page is shown; the stored rendering is not changed. The class
// cannot be forged: "missing" is removed from the class list of every <a> tag first, so only
// this pass sets it, and a page author can neither hide a missing page nor mark an existing
// one. Nothing of the page's text goes into a tag: a tag is rewritten only when it is read
// whole in the form the sanitizer writes (attributes as name="value" or bare names), and what
// is added is fixed text. Tags in any other form are left exactly as they are.
//
// Thread safety: a RedLinks is one request's own; it is not shared between threads.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velto::views {

// The title of a link to a page that does not exist yet.
inline constexpr std::string_view kMissingPageTitle = "This page has not been written yet";

// The page name a link's href (as written in the HTML, with its character references) leads
// to, or nullopt when the href is no page link (see the top of this file).
std::optional<std::string> PageLinkTarget(std::string_view href);

class RedLinks {
 public:
  // Says whether the page of this name exists; called at most once per distinct page (names
  // compared as page names are: by `key`).
  using Exists = std::function<bool(std::string_view name)>;
  // Says for each of the names whether that page exists (the answers in the order of the
  // names); called at most once per Mark, with the distinct pages of its links not looked up
  // before, in the order of their first links.
  using ExistAll = std::function<std::vector<bool>(const std::vector<std::string>& names)>;
  // The key under which a page name is looked up once (the page's file name).
  using Key = std::function<std::string(std::string_view name)>;

  static constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

  // Looks up at most `max_lookups` distinct pages; links to further pages are left unmarked
  // and exceeded() tells so (the caller then marks the page where more look-ups may be made).
  RedLinks(ExistAll exist, Key key, std::size_t max_lookups = kNoLimit)
      : exist_(std::move(exist)), key_(std::move(key)), max_lookups_(max_lookups) {}
  // As above, one look-up per page.
  RedLinks(Exists exists, Key key, std::size_t max_lookups = kNoLimit);

  // Returns `html` with its page links marked (see the top of this file). Never fails: HTML
  // that is not in the expected form passes unchanged.
  std::string Mark(std::string_view html);

  // The number of distinct pages looked up so far.
  std::size_t lookups() const { return known_.size(); }
  // Whether a link named a page beyond the `max_lookups` first ones (and was left unmarked).
  bool exceeded() const { return exceeded_; }

 private:
  ExistAll exist_;
  Key key_;
  std::size_t max_lookups_;
  bool exceeded_ = false;
  std::unordered_map<std::string, bool> known_;  // key -> missing
};

// The marked renderings of recent views, so that the next view of the same page spares the
// marking: an entry is used only for the same rendering (compared whole) under the same stamp
// of the store (page::Store HeldStamp, which says which pages exist has not changed since),
// and only when its marking looked up no more pages than the request may. Memory: the entries
// (both texts, the page name, the stamp and a fixed cost each) take at most `max_bytes`, the
// least recently used going first; an entry over an eighth of it is not kept; 0 keeps nothing.
// Thread-safe: one mutex, held for the look-up and the bookkeeping only.
class MarkedRenderings {
 public:
  explicit MarkedRenderings(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // The marking of `rendering` kept for `page` under `stamp`, when it looked up at most
  // `max_lookups` pages; null otherwise.
  std::shared_ptr<const std::string> Find(const std::string& page, std::string_view rendering,
                                          std::string_view stamp, std::size_t max_lookups);
  // Keeps `marked`, the marking of `rendering` for `page` that looked up `lookups` pages
  // under `stamp` (not empty), in place of what was kept for `page`.
  void Insert(const std::string& page, std::string rendering, std::string stamp,
              std::size_t lookups, std::string marked);

  std::size_t max_bytes() const { return max_bytes_; }
  std::size_t bytes() const;

 private:
  struct Entry {
    std::string page;
    std::string rendering;
    std::string stamp;
    std::size_t lookups = 0;
    std::shared_ptr<const std::string> marked;
    std::size_t bytes = 0;
  };
  using Order = std::list<Entry>;  // most recently used first

  void EraseLocked(Order::iterator it);

  const std::size_t max_bytes_;
  mutable std::mutex mu_;  // guards the three below
  Order order_;
  std::unordered_map<std::string, Order::iterator> index_;
  std::size_t bytes_ = 0;
};

}  // namespace velto::views

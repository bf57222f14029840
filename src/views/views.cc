#include "views/views.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <utility>

#include "assets/assets.h"
#include "base/local_time.h"
#include "base/log.h"
#include "http/escape.h"
#include "http/site.h"
#include "hystra/word_diff.h"
#include "names/names.h"
#include "page/page.h"
#include "render/listify.h"
#include "render/markdown.h"
#include "views/diff_view.h"
#include "views/link_preview.h"
#include "views/template_escape.h"

#ifndef VELTO_SOURCE_URL
#define VELTO_SOURCE_URL ""
#endif

namespace velto::views {
namespace {

constexpr std::string_view kTemplateName = "index.tmpl";
// What `version` reads as when the query has none: no number, so it selects nothing.
constexpr std::string_view kNoVersion = "ajksldfjl";

bool HasPrefix(std::string_view command, std::string_view prefix) {
  return command.substr(0, 2) == prefix;
}

std::string PagePath(std::string_view page, std::string_view command) {
  std::string out = "/";
  out += http::EscapePathSegment(page);
  out += command;
  return out;
}

// Splits at every separator: n separators give n+1 pieces (empty ones included).
std::vector<std::string> SplitAll(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) break;
    out.emplace_back(text.substr(start, at - start));
    start = at + sep.size();
  }
  out.emplace_back(text.substr(start));
  return out;
}

template <class T>
std::vector<T>& ReverseInPlace(std::vector<T>& list) {
  const std::size_t n = list.size();
  for (std::size_t j = 0; 2 * j + 1 < n; ++j) std::swap(list[j], list[n - 1 - j]);
  return list;
}

// The raw text reply: the content type of the page name, the cross-origin headers in their
// order, and the two headers that keep the text from running as script on this site. The
// policy also forbids every load, so that a text opened as HTML cannot make the browser fetch
// from other sites (frames, scripts, images); other sites reading the text are not affected.
http::Response RawReply(std::string_view page, std::string text) {
  http::Response res = http::Response::Data(200, assets::contentType(page), std::move(text));
  res.AddHeader("Access-Control-Allow-Origin", "*");
  res.AddHeader("Access-Control-Max-Age", "86400");
  res.AddHeader("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE, UPDATE");
  res.AddHeader("Access-Control-Allow-Headers",
                "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, "
                "X-Max");
  res.AddHeader("Access-Control-Allow-Credentials", "true");
  res.AddHeader("X-Content-Type-Options", "nosniff");
  res.AddHeader("Content-Security-Policy", "sandbox; default-src 'none'");
  return res;
}

// Whether an Accept-Encoding value admits gzip: a "gzip", "x-gzip" or "*" coding whose q is
// not zero (names compared without case).
bool AcceptsGzip(std::string_view header) {
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const std::size_t semi = item.find(';');
    std::string_view coding = item.substr(0, semi);
    std::string_view params =
        semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1);
    auto trim = [](std::string_view v) {
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return v;
    };
    coding = trim(coding);
    auto same = [](std::string_view a, std::string_view b) {
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == y;
             });
    };
    if (!same(coding, "gzip") && !same(coding, "x-gzip") && coding != "*") continue;
    // q=0, 0.0, 0.00 or 0.000 refuses the coding.
    params = trim(params);
    bool refused = false;
    if (params.size() >= 2 && (params[0] == 'q' || params[0] == 'Q')) {
      std::string_view q = trim(params.substr(1));
      if (!q.empty() && q.front() == '=') {
        q = trim(q.substr(1));
        refused = !q.empty() && q.front() == '0' &&
                  q.find_first_not_of("0.", 0) == std::string_view::npos;
      }
    }
    if (!refused) return true;
  }
  return false;
}

// The validator of an asset: the CRC-32 and size from its gzip trailer, which change whenever
// the bytes do; the compressed form has its own.
std::string AssetTag(std::string_view gzip, bool compressed) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag = "\"";
  for (std::size_t i = gzip.size() >= 8 ? gzip.size() - 8 : gzip.size(); i < gzip.size(); ++i) {
    const auto b = static_cast<unsigned char>(gzip[i]);
    tag += kHex[b >> 4];
    tag += kHex[b & 15];
  }
  tag += compressed ? "-gz\"" : "\"";
  return tag;
}

// Whether an If-None-Match value names `tag` (or is "*"); weak tags match their strong form.
bool NoneMatch(std::string_view header, std::string_view tag) {
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == tag || item == "*") return true;
  }
  return false;
}

// An embedded asset: the stored gzip stream as it is for a client that accepts gzip, else the
// bytes (decompressed once for the process); with its validator, and 304 when the client
// already holds it. A name that is no asset (or does not decompress) gives 500 "Could not find
// data".
http::Response StaticReply(const http::Request& request, const std::string& assetName) {
  const std::optional<std::string_view> gzip = assets::AssetGzip(assetName);
  if (!gzip) return http::Response::Text(500, "Could not find data");
  const bool compressed = AcceptsGzip(request.Header("Accept-Encoding"));
  std::optional<std::string_view> bytes = compressed ? gzip : assets::AssetPlain(assetName);
  if (!bytes) return http::Response::Text(500, "Could not find data");
  const std::string tag = AssetTag(*gzip, compressed);
  const std::string_view held = request.Header("If-None-Match");
  http::Response res =
      !held.empty() && NoneMatch(held, tag)
          ? http::Response::Empty(304)
          : http::Response::Data(200, assets::contentType(assetName), std::string(*bytes));
  if (compressed && res.status == 200) res.AddHeader("Content-Encoding", "gzip");
  res.AddHeader("Vary", "Accept-Encoding");
  res.AddHeader("ETag", tag);
  return res;
}

// The diff view's inputs from the query's version and against (diff_view.h).
DiffInputs MakeDiff(const http::Request& request, const hystra::Hystra& text) {
  DiffInputs out;
  std::variant<DiffTexts, DiffRefusal> selected =
      SelectDiffTexts(text, request.GetQuery("version"), request.GetQuery("against"));
  if (auto* refusal = std::get_if<DiffRefusal>(&selected)) {
    out.status = refusal->status;
    out.error = std::move(refusal->message);
    return out;
  }
  DiffTexts& texts = std::get<DiffTexts>(selected);
  out.version = texts.version;
  out.against = texts.against;
  out.versionText = FormatLocalTime(out.version / 1'000'000'000);
  if (out.against != 0) out.againstText = FormatLocalTime(out.against / 1'000'000'000);
  DiffHtmlResult html = DiffHtml(hystra::DiffWords(texts.againstText, texts.text));
  out.html = std::move(html.html);
  out.changed = html.changed;
  return out;
}

void NoteFailure(http::Request& request, const Status& status) {
  if (!status.ok()) request.AddError(status.message());
}

// Erasing and self-destruction change the page on a GET: a page of another site must not
// trigger them with an image, a frame or a script that the browser fetches without the user
// asking (a click on a link is the user's navigation and goes through).
bool refusedAsCrossSite(const http::Request& request) {
  return http::IsCrossSiteWithoutUser(http::RequestSite::Of(request));
}

// The reply when the page store cannot be read; the reason goes to the access log.
http::Response StoreFailed(http::Request& request, const Error& error) {
  request.AddError(error.message);
  return http::Response::Text(503, "Could not read the page");
}

// The listing's search: when the query's `q` holds more than blanks, fills the search inputs
// of `in` (the pages found, or why there are none) and returns true; otherwise the listing is
// shown, with `q` (if any) kept for the search box.
bool Searched(const http::Request& request, search::Search* search, ViewInputs& in) {
  std::optional<std::string> q = request.GetQuery("q");
  if (!q) return false;
  in.searchQuery = std::move(*q);
  if (in.searchQuery.find_first_not_of(" \t\r\n") == std::string::npos) return false;
  in.searched = true;
  if (search == nullptr) {
    in.searchMessage = "Search is off";
    return true;
  }
  Result<std::vector<search::Hit>> hits = search->Find(in.searchQuery, search::kMaxResults);
  if (!hits.ok()) {
    in.searchMessage = hits.error().message;
    return true;
  }
  in.searchMessage = std::to_string(hits->size()) + " found";
  in.searchResults = std::move(*hits);
  return true;
}

// The pages that link to `page`; none when search is off or cannot answer (a view never fails
// for want of them).
std::vector<std::string> LinkedFrom(std::string_view page, search::Search* search) {
  if (search == nullptr) return {};
  Result<std::vector<std::string>> links = search->LinksTo(page);
  return links.ok() ? std::move(*links) : std::vector<std::string>{};
}

}  // namespace

std::string_view SourceUrl() { return VELTO_SOURCE_URL; }

std::vector<int64_t>& reverseSliceInt64(std::vector<int64_t>& list) { return ReverseInPlace(list); }
std::vector<std::string>& reverseSliceString(std::vector<std::string>& list) {
  return ReverseInPlace(list);
}

std::optional<int64_t> ParseVersion(std::string_view text) {
  bool negative = false;
  std::size_t i = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  const uint64_t limit =
      negative ? uint64_t{1} << 63 : uint64_t{std::numeric_limits<int64_t>::max()};
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (!negative) return static_cast<int64_t>(value);
  if (value == uint64_t{1} << 63) return std::numeric_limits<int64_t>::min();
  return -static_cast<int64_t>(value);
}

View ViewOf(std::string_view command) {
  if (command == "/diff") return View::kDiff;
  if (HasPrefix(command, "/e")) return View::kEdit;
  if (HasPrefix(command, "/v")) return View::kView;
  if (HasPrefix(command, "/l")) return View::kList;
  if (HasPrefix(command, "/h")) return View::kHistory;
  return View::kDontKnow;
}

std::vector<std::string> getRecentlyEdited(std::string_view page, http::Request& request,
                                           http::Response& response) {
  std::optional<std::string> stored = request.session.Get(kRecentlyEditedKey);
  std::vector<std::string> earlier;
  std::string value;
  if (!stored) {
    value = std::string(page);
  } else {
    earlier = SplitAll(*stored, kRecentlySeparator);
    value = std::move(*stored);
    if (!names::stringInSlice(page, earlier)) {
      value += kRecentlySeparator;
      value += page;
    }
  }
  request.session.Set(kRecentlyEditedKey, std::move(value));
  // A cookie that would pass its size limit is not sent; the browser keeps the old one.
  (void)request.session.Save(response);
  std::erase_if(earlier, [&](const std::string& name) {
    return name == page || name.find("icon-") != std::string::npos;
  });
  return earlier;
}

namespace {

// Sets the keys of a data map; when `sparse`, a key whose value is empty (false, 0, "", no
// elements) is left out: the map under it gives that value (SparseTemplateData).
class Keys {
 public:
  Keys(Data& d, bool sparse) : d_(d), sparse_(sparse) {}
  void Set(std::string_view key, Value value) {
    if (sparse_ && !value.truth()) return;
    d_.insert_or_assign(std::string(key), std::move(value));
  }

 private:
  Data& d_;
  const bool sparse_;
};

// The empty value of a kind (what a key left out of a sparse map stands for).
Value EmptyOf(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Bool:
      return false;
    case Value::Kind::Int:
      return int64_t{0};
    case Value::Kind::String:
      return std::string();
    case Value::Kind::Html:
      return TrustedHtml{};
    case Value::Kind::List:
      return Value::List{};
    case Value::Kind::Map:
      return Value::Map{};
    case Value::Kind::Nil:
      break;
  }
  return Value();
}

// The keys of the history's diff links, an earlier version's banner and the diff view.
void AddCompareKeys(Keys& d, ViewInputs& in) {
  d.Set("VersionsAgainst", Value::Ints(in.versionsAgainst));
  d.Set("VersionShown", in.versionShown);
  d.Set("VersionShownText", std::move(in.versionShownText));
  d.Set("RestoreBase", in.versionShown != 0 ? std::to_string(in.latest) : std::string());
  d.Set("DiffPage", in.diff.has_value());
  DiffInputs diff = std::move(in.diff).value_or(DiffInputs{});
  d.Set("DiffError", std::move(diff.error));
  d.Set("DiffVersion", diff.version);
  d.Set("DiffVersionText", std::move(diff.versionText));
  d.Set("DiffAgainst", diff.against);
  d.Set("DiffAgainstText", std::move(diff.againstText));
  d.Set("DiffChanged", diff.changed);
  d.Set("DiffHtml", TrustedHtml{std::move(diff.html)});
}

// The keys of the search box, the listing's search and the links to the page.
void AddSearchKeys(Keys& d, ViewInputs& in) {
  d.Set("SearchQuery", std::move(in.searchQuery));
  d.Set("Searched", in.searched);
  d.Set("SearchMessage", std::move(in.searchMessage));
  Value::List results;
  results.reserve(in.searchResults.size());
  for (const search::Hit& hit : in.searchResults) {
    results.emplace_back(
        Value::Map{{"Page", hit.page}, {"Snippet", TrustedHtml{SnippetHtml(hit)}}});
  }
  d.Set("SearchResults", std::move(results));
  d.Set("LinkedFrom", Value::Strings(in.linkedFrom));
}

// Fills a view's data map (TemplateData); when `sparse`, leaves out the keys of empty values.
Data MakeData(ViewInputs in, bool sparse) {
  const View view = ViewOf(in.command);
  Data out;
  Keys d(out, sparse);
  d.Set("Page", in.page);
  d.Set("Route", "/" + in.page + in.command);
  d.Set("EditPage", view == View::kEdit);
  d.Set("ViewPage", view == View::kView);
  d.Set("ListPage", view == View::kList);
  d.Set("HistoryPage", view == View::kHistory);
  d.Set("DontKnowPage", view == View::kDontKnow);
  d.Set("DirectoryPage", in.page == "ls");
  std::vector<std::string> items;
  if (view == View::kList) items = render::renderList(in.rawPage);
  if (in.redLinks != nullptr) {
    for (std::string& item : items) item = in.redLinks->Mark(item);
    if (view == View::kView) in.renderedPage = in.redLinks->Mark(in.renderedPage);
  }
  d.Set("ListItems", Value::Htmls(items));
  d.Set("RestoreText", in.versionShown != 0 ? in.rawPage : std::string());
  d.Set("RawPage", std::move(in.rawPage));
  d.Set("RenderedPage", in.shownPage != nullptr ? TrustedHtml{{}, std::move(in.shownPage)}
                                                : TrustedHtml{std::move(in.renderedPage)});
  d.Set("IsLocked", in.isLocked);
  d.Set("IsEncrypted", in.isEncrypted);
  d.Set("HasDotInName", in.page.find('.') != std::string::npos);
  d.Set("RecentlyEdited", Value::Strings(in.recentlyEdited));
  d.Set("Versions", Value::Ints(in.versions));
  d.Set("VersionsText", Value::Strings(in.versionsText));
  d.Set("VersionsChangeSums", Value::Ints(in.versionsChangeSums));
  d.Set("FileNames", Value::Strings(in.fileNames));
  d.Set("FileSizes", Value::Ints(in.fileSizes));
  d.Set("FileNumChanges", Value::Ints(in.fileNumChanges));
  d.Set("FileLastEdited", Value::Strings(in.fileLastEdited));
  d.Set("FileRows",
        in.fileRows != nullptr
            ? TrustedHtml{{}, std::move(in.fileRows)}
            : TrustedHtml{
                  DirectoryRows(in.fileNames, in.fileSizes, in.fileNumChanges, in.fileLastEdited)});
  d.Set("SourceURL", SourceUrl());
  d.Set("Version", std::to_string(in.version));
  AddCompareKeys(d, in);
  AddSearchKeys(d, in);
  return out;
}

}  // namespace

Data TemplateData(ViewInputs in) { return MakeData(std::move(in), false); }

SparseData SparseTemplateData(ViewInputs in) {
  // The keys of every view with the empty value of their kind, made once.
  static const Data* const kEmpty = [] {
    auto* empty = new Data(TemplateData(ViewInputs{}));
    for (auto& [key, value] : *empty) value = EmptyOf(value.kind());
    return empty;
  }();
  return {MakeData(std::move(in), true), kEmpty};
}

std::shared_ptr<const ListingRows::Kept> ListingRows::Get() const {
  std::lock_guard lock(mu_);
  return kept_;
}

std::shared_ptr<const ListingRows::Kept> ListingRows::Put(std::string stamp, std::string rows) {
  auto kept = std::make_shared<const Kept>(Kept{std::move(stamp), std::move(rows)});
  std::lock_guard lock(mu_);
  kept_ = kept;
  return kept;
}

std::string DirectoryRows(const std::vector<std::string>& names,
                          const std::vector<int64_t>& sizes,
                          const std::vector<int64_t>& numChanges,
                          const std::vector<std::string>& lastEdited) {
  const std::size_t n =
      std::min({names.size(), sizes.size(), numChanges.size(), lastEdited.size()});
  std::string out;
  // A row is about 100 bytes beside its name written twice.
  std::size_t guess = 0;
  for (std::size_t i = 0; i < n; ++i) guess += 2 * names[i].size() + lastEdited[i].size() + 100;
  out.reserve(guess);
  const auto number = [&out](int64_t v) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
  };
  for (std::size_t i = 0; i < n; ++i) {
    out += "\n<tr><td><a href=\"/";
    internal::AppendUrlPathEscaped(out, names[i]);
    out += "/view\">";
    internal::AppendHtmlEscaped(out, names[i]);
    out += "</a></td><td>";
    number(sizes[i]);
    out += "</td><td>";
    number(numChanges[i]);
    out += "</td><td>";
    internal::AppendHtmlEscaped(out, lastEdited[i]);
    out += "</td></tr>";
  }
  return out;
}

std::string SnippetHtml(const search::Hit& hit) {
  std::string out;
  std::size_t at = 0;
  for (const search::Mark& m : hit.marks) {
    if (m.begin < at || m.end > hit.snippet.size() || m.end <= m.begin) continue;
    out += http::HtmlEscape(std::string_view(hit.snippet).substr(at, m.begin - at));
    out += "<mark>";
    out += http::HtmlEscape(std::string_view(hit.snippet).substr(m.begin, m.end - m.begin));
    out += "</mark>";
    at = m.end;
  }
  out += http::HtmlEscape(std::string_view(hit.snippet).substr(at));
  return out;
}

// Room for the rest of the page beside the listing's rows (the template is about 40 KB).
constexpr std::size_t kRoomBesideRows = 128 * 1024;

http::Response handlePageRequest(const Context& ctx, http::Request& request) {
  const std::string pageName(request.Param("page"));
  std::string command(request.Param("command"));

  if (command.size() < 2) {
    return http::Response::Redirect(request.method, 302, PagePath(pageName, "/edit"));
  }

  if (pageName == "static") return StaticReply(request, pageName + command);

  const std::string version = request.GetQuery("version").value_or(std::string(kNoVersion));
  // Only an earlier version and the history view need the deltas; every other reply shows the
  // current text, the stored rendering and the flags, so the deltas are not decoded for it.
  // The diff view reads `version` its own way (diff_view.h): no version is selected for it.
  const bool diff = pageName != "ls" && ViewOf(command) == View::kDiff;
  const int64_t at = diff ? 0 : ParseVersion(version).value_or(0);
  const bool needsHistory =
      at > 0 || diff || (pageName != "ls" && ViewOf(command) == View::kHistory);
  // The raw text of the current version needs neither the deltas nor the rendering; the view
  // shows the rendering and not the text (the template shows RawPage in the editor only; a
  // test holds it to that), so it reads neither the deltas nor the text.
  const bool viewOnly = pageName != "ls" && ViewOf(command) == View::kView;
  // Rendering at request time (the list view, an earlier version), the diff view (it replays
  // the history and compares two texts), the directory listing and removing a page file are
  // slow work: on a network thread, hand the request to the worker pool before anything is
  // read or changed.
  // The listing itself goes to a pool of its own (http/router.h kListingPool); its search
  // (?q=) stays with the worker pool.
  const bool isListing = pageName == "ls" && !HasPrefix(command, "/r");
  if (request.onNetworkThread && isListing && !request.GetQuery("q")) {
    return http::Response::ToListingPool();
  }
  if (request.onNetworkThread &&
      (at > 0 || diff || isListing || (pageName != "ls" && ViewOf(command) == View::kList) ||
       command == "/erase")) {
    return http::Response::ToWorkerPool();
  }
  const page::PageParts parts = needsHistory ? page::PageParts{}
                                : HasPrefix(command, "/r")
                                    ? page::PageParts{.history = false, .rendering = false}
                                : viewOnly ? page::PageParts{.history = false, .text = false}
                                           : page::PageParts{.history = false};
  // An earlier version, and the history view of the current one, need only that version's text
  // or the history's keys and sums: the store reads them with the record (and may keep them).
  const bool historyView = pageName != "ls" && ViewOf(command) == View::kHistory;
  std::optional<page::VersionText> storedVersion;
  std::optional<page::HistorySums> storedHistory;
  page::Page p;
  if (at > 0 && !historyView) {
    Result<page::Store::Version> opened = ctx.store.OpenVersion(pageName, at);
    if (!opened) return StoreFailed(request, opened.error());
    p = std::move(opened->page);
    storedVersion = std::move(opened->version);
  } else if (historyView && at <= 0) {
    Result<page::Store::History> opened = ctx.store.OpenHistory(pageName);
    if (!opened) return StoreFailed(request, opened.error());
    p = std::move(opened->page);
    storedHistory = std::move(opened->sums);
  } else {
    Result<page::Page> opened = ctx.store.Open(pageName, parts);
    if (!opened) return StoreFailed(request, opened.error());
    p = std::move(*opened);
  }

  // Self-destruction and erasing rewrite or remove the page: the decision is taken again in
  // one read-modify-write of the page, so it rests on what is stored now.
  bool erased = false;
  bool preview = false;
  const bool protectedPage = p.IsLocked || p.IsEncrypted;
  // Self-destruction renders the text with its notice and removes the file: the pool's work.
  if (request.onNetworkThread && !protectedPage && p.IsPrimedForSelfDestruct) {
    return http::Response::ToWorkerPool();
  }
  if (!protectedPage && (p.IsPrimedForSelfDestruct || command == "/erase")) {
    if (refusedAsCrossSite(request)) return http::CrossSiteRefusal();
    bool read = false;
    const Status changed = ctx.store.Modify(pageName, [&](page::Page& stored) {
      read = true;
      if ((stored.IsEncrypted || stored.IsLocked) && !HasPrefix(command, "/v") &&
          !HasPrefix(command, "/r")) {
        p = stored;  // refused below
        return page::Change::kLeave;
      }
      if (stored.IsPrimedForSelfDestruct && !stored.IsLocked && !stored.IsEncrypted) {
        // A chat's preview robot or a prefetch would erase the page before its reader sees it.
        if (IsLinkPreview(request)) {
          preview = true;
          return page::Change::kLeave;
        }
        std::string noticed(kSelfDestructNotice);
        noticed += stored.Text.GetCurrent();
        stored.Update(noticed);
        p = stored;
        command = "/view";
        return page::Change::kSaveThenErase;
      }
      if (command == "/erase") {
        erased = true;
        return page::Change::kErase;
      }
      p = stored;
      return page::Change::kLeave;
    });
    if (!read) return StoreFailed(request, changed.error());
    NoteFailure(request, changed);
    // `p` is the whole record as it is now (the history as well).
    storedVersion.reset();
    storedHistory.reset();
  }

  if ((p.IsEncrypted || p.IsLocked) && !HasPrefix(command, "/v") && !HasPrefix(command, "/r")) {
    return http::Response::Redirect(request.method, 302, PagePath(pageName, "/view"));
  }

  if (preview) return LinkPreviewReply();
  if (erased) return http::Response::Redirect(request.method, 302, PagePath(pageName, "/edit"));

  const bool raw = HasPrefix(command, "/r");
  const bool directory = pageName == "ls";
  // The view the template draws; ls always shows its view.
  const View shown = directory ? View::kView : ViewOf(command);

  ViewInputs in;
  bool selected = false;
  if (at > 0) {
    page::VersionText asked = storedVersion ? std::move(*storedVersion)
                                            : page::VersionAt(p.Text, at);
    if (asked.text) {
      selected = true;
      in.version = asked.key;
      in.rawPage = std::move(*asked.text);
      // Only the view shows the rendering; elsewhere it cannot change the reply.
      if (!raw && shown == View::kView) in.renderedPage = render::GithubMarkdownToHTML(in.rawPage);
      // An earlier version's view carries a banner; the latest version is the current text.
      if (!raw && shown == View::kView && in.version != p.Version()) {
        in.versionShown = in.version;
        in.latest = p.Version();
        in.versionShownText = FormatLocalTime(in.version / 1'000'000'000);
      }
    }
  }
  if (!selected) {
    in.version = p.Version();
    in.rawPage = std::move(p.Text.CurrentText);
    in.renderedPage = std::move(p.RenderedPage);
  }

  if (raw) return RawReply(pageName, std::move(in.rawPage));

  if (shown == View::kHistory) {
    hystra::MajorSnapshotsAndChangeSums major =
        storedHistory ? hystra::MajorSnapshotsOf(storedHistory->keys, storedHistory->sums,
                                                 kHistoryThresholdSeconds)
                      : p.Text.GetMajorSnapshotsAndChangeSums(kHistoryThresholdSeconds);
    in.versions = std::move(major.snapshots);
    in.versionsChangeSums = std::move(major.sums);
    in.versionsText.reserve(in.versions.size());
    for (int64_t t : in.versions) in.versionsText.push_back(FormatLocalTime(t / 1'000'000'000));
    reverseSliceString(in.versionsText);
    reverseSliceInt64(in.versions);
    reverseSliceInt64(in.versionsChangeSums);
    // Each entry's diff compares it with the next older entry, whose edits it gathers.
    for (std::size_t i = 0; i < in.versions.size(); ++i) {
      in.versionsAgainst.push_back(i + 1 < in.versions.size() ? in.versions[i + 1] : 0);
    }
  }
  // (A primed page has shown its notice instead: the command is /view now.)
  if (diff && command == "/diff") in.diff = MakeDiff(request, p.Text);

  log::Debug("{}", command);
  log::Debug("{}", ViewOf(command) == View::kDontKnow);

  if (directory) {
    command = "/view";
    if (!Searched(request, ctx.search, in)) {
      // The rows of the last listing serve again while the store says it is the same.
      const std::shared_ptr<const ListingRows::Kept> kept =
          ctx.listingRows != nullptr ? ctx.listingRows->Get() : nullptr;
      Result<page::DirectoryListing> listed =
          kept != nullptr ? ctx.store.ListUnlessUnchanged(kept->stamp) : ctx.store.List();
      if (!listed) return StoreFailed(request, listed.error());
      page::DirectoryListing& listing = *listed;
      if (listing.Unchanged && kept != nullptr && listing.Stamp == kept->stamp) {
        in.fileRows = std::shared_ptr<const std::string>(kept, &kept->rows);
      } else if (ctx.listingRows != nullptr && !listing.Stamp.empty()) {
        // The rows written go into the reply from where they are kept (no second copy).
        auto now = ctx.listingRows->Put(
            std::move(listing.Stamp),
            DirectoryRows(listing.Names, listing.Sizes, listing.NumChanges, listing.LastEdited));
        in.fileRows = std::shared_ptr<const std::string>(now, &now->rows);
      } else {
        in.fileNames = std::move(listing.Names);
        in.fileSizes = std::move(listing.Sizes);
        in.fileNumChanges = std::move(listing.NumChanges);
        in.fileLastEdited = std::move(listing.LastEdited);
      }
    }
  }
  if (shown == View::kView && !in.searched) in.linkedFrom = LinkedFrom(pageName, ctx.search);

  http::Response res = http::Response::Html(in.diff ? in.diff->status : 200, "");
  // A page the store cannot tell about is taken to exist: its link is left as it is. A page of
  // many links may cost a look-up each: past a few dozen, the worker pool's.
  // The pages a view's rendering links to change seldom: its marking is kept (ctx.marked) under
  // the store's stamp of which pages exist taken before the look-up, and used again while the
  // rendering and the stamp are the same.
  const std::size_t maxLookups =
      request.onNetworkThread ? kRedLinksOnNetworkThread : RedLinks::kNoLimit;
  const std::string stamp =
      shown == View::kView && ctx.marked != nullptr ? ctx.store.HeldStamp() : std::string();
  bool lookedUp = false;
  std::string answeredStamp;
  RedLinks redLinks(
      [&](const std::vector<std::string>& names) {
        lookedUp = true;
        Result<page::Store::StampedHoldings> held = ctx.store.HoldsEachStamped(names);
        if (!held.ok()) return std::vector<bool>(names.size(), true);
        answeredStamp = std::move(held->stamp);
        return std::move(held->held);
      },
      page::FileName, maxLookups);
  if (shown == View::kList) in.redLinks = &redLinks;
  if (shown == View::kView) {
    if (auto kept = ctx.marked != nullptr
                        ? ctx.marked->Find(pageName, in.renderedPage, stamp, maxLookups)
                        : nullptr) {
      in.shownPage = std::move(kept);  // not copied
      in.renderedPage.clear();
    } else {
      std::string marked = redLinks.Mark(in.renderedPage);
      if (ctx.marked != nullptr && !redLinks.exceeded() && (!lookedUp || answeredStamp == stamp)) {
        ctx.marked->Insert(pageName, std::move(in.renderedPage), stamp, redLinks.lookups(),
                           marked);
      }
      in.renderedPage = std::move(marked);
    }
  }
  in.page = pageName;
  in.command = std::move(command);
  in.isLocked = p.IsLocked;
  in.isEncrypted = p.IsEncrypted;
  in.recentlyEdited = getRecentlyEdited(pageName, request, res);
  // The listing's rows take the reply's room at once (no regrowth of a megabyte reply).
  if (in.fileRows != nullptr) res.body.reserve(in.fileRows->size() + kRoomBesideRows);
  const SparseData data = SparseTemplateData(std::move(in));
  // Nothing was changed but the request's session in memory, which now lists this page: the
  // pool's run of the request gives the same list and the same cookie.
  if (redLinks.exceeded()) return http::Response::ToWorkerPool();
  if (Status s = ctx.templates.RenderTo(kTemplateName, data.keys, data.under, res.body);
      !s.ok()) {
    request.AddError(s.message());
    return http::Response::Text(500, "Could not render the page");
  }
  return res;
}

Status RegisterRoutes(http::Router& router, const Context& ctx) {
  return router.Get("/:page/*command",
                    [ctx](http::Request& request) { return handlePageRequest(ctx, request); });
}

}  // namespace velto::views

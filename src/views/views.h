// The page views: the dispatcher of GET /<page>/<command> and what it hands the page template.
//
// `handlePageRequest` decides the whole reply from the page name, the command (the rest of the
// path with its leading slash) and the `version` query parameter, in this order:
//   1. a command shorter than 2 bytes: 302 to /<page>/edit;
//   2. the page name `static`: the embedded asset "static" + command with its content type, or
//      500 "Could not find data" (no page is opened, the session is untouched);
//   3. a locked or encrypted page asked for anything but /v... or /r...: 302 to /<page>/view;
//   4. a page primed for self-destruction (not locked or encrypted): a link preview (a chat's
//      or social network's robot, a crawler, a prefetch or prerender, a HEAD request; see
//      link_preview.h) gets LinkPreviewReply and the page stays primed; otherwise its text gets
//      the notice "*This page has self-destructed. You can not return to it.*" and two line
//      feeds on top (a saved version), its file is removed, and the command becomes /view;
//   5. the command exactly "/erase": the page file is removed, 302 to /<page>/edit;
//   6. `version` (a base-10 integer above 0) selects the text in force at that time
//      (hystra GetPreviousByTimestamp) and its GitHub-flavoured rendering; otherwise the
//      current text and the stored rendering are used. On the view, an edit other than the
//      latest gets the banner of an earlier version (VersionShown). The command exactly /diff
//      (not on ls) reads `version` and `against` its own way instead (diff_view.h): the diff
//      view, or its refusal with status 400 or 404;
//   7. /r...: the raw text with the content type of the page name, permissive cross-origin
//      headers, and `X-Content-Type-Options: nosniff` plus `Content-Security-Policy: sandbox;
//      default-src 'none'` so that a page's text never runs as script on this site, nor makes
//      the browser load anything from elsewhere;
//   8. otherwise the template "index.tmpl" with the 22-key data map (TemplateData), after
//      recording the page in the session's recently opened pages. The page name `ls` shows its
//      own view with the directory listing, or, when the query has a `q` with a word in it,
//      with the pages that match it (search.h) in place of the listing. On the view and the
//      list view, links to pages that have no page file are marked (red_links.h), one
//      file-status look-up per distinct page. A view (/v...) ends with the pages that link to
//      this one ("Linked from:"), when there are any.
// Steps 4 and 5 are refused with 403 "403 cross-site request refused", changing nothing, when
// a browser marks the request as cross-site and not the user's own navigation
// (http::IsCrossSiteWithoutUser: an image or frame of another site's page).
// Steps 3 to 5 are decided again inside one read-modify-write of the page store
// (page::Store::Modify) when steps 4 or 5 change the page, so that no concurrent change slips
// in between. Errors of saving or removing a page do not change the reply; they are recorded
// on the request for the access log. A template render error gives 500 "Could not render the
// page"; a store that cannot be read at all gives 503 "Could not read the page" (the file store
// is always readable).
//
// Thread safety: every function here may run on many threads at once; they share only the
// page store and the read-only template set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "http/handler.h"
#include "http/router.h"
#include "page/store.h"
#include "search/search.h"
#include "views/red_links.h"
#include "views/template.h"

namespace velto::views {

// The first line of a self-destructed page (60 bytes with its two line feeds).
inline constexpr std::string_view kSelfDestructNotice =
    "*This page has self-destructed. You can not return to it.*\n\n";

// The session key of the recently opened pages and the separator between their names.
inline constexpr std::string_view kRecentlyEditedKey = "recentlyEdited";
inline constexpr std::string_view kRecentlySeparator = "|||";

// How many distinct pages the red links of one view may look up on a network thread (about
// 2 µs each); a view that links to more is handed to the worker pool.
inline constexpr std::size_t kRedLinksOnNetworkThread = 64;

// The threshold, in seconds, between major versions in the history view.
inline constexpr int64_t kHistoryThresholdSeconds = 60;

// Where the Source entry of the menu points (set at build time; the template gets it as
// `SourceURL`, beside the 22 keys).
std::string_view SourceUrl();

// What the page views work with; both outlive the routes.
// The rows of the last directory listing shown (DirectoryRows), kept under the store's stamp
// of that listing (page::DirectoryListing Stamp), so that a listing the store says is the
// same (ListUnlessUnchanged) is not written again. Memory: one listing's rows (about 120
// bytes a page). Thread-safe.
class ListingRows {
 public:
  struct Kept {
    std::string stamp;
    std::string rows;
  };
  // What is kept now (null: nothing).
  std::shared_ptr<const Kept> Get() const;
  // Keeps `rows` under `stamp` (not empty) in place of what was kept; gives what is kept now.
  std::shared_ptr<const Kept> Put(std::string stamp, std::string rows);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Kept> kept_;
};

struct Context {
  page::Store& store;
  const TemplateSet& templates;  // must hold "index.tmpl"
  // Answers the listing's searches and the views' links; nullptr: search is off (a search says
  // so; no links are shown). Outlives the routes.
  search::Search* search = nullptr;
  // Keeps the marked renderings of views for the next view of the same page; nullptr: each
  // view marks its rendering anew. Outlives the routes.
  MarkedRenderings* marked = nullptr;
  // Keeps the rows of the last listing for the next one; nullptr: each listing writes its
  // rows anew. Outlives the routes.
  ListingRows* listingRows = nullptr;
};

// The handler of GET /:page/*command. Writes exactly one reply (see the top of this file).
http::Response handlePageRequest(const Context& ctx, http::Request& request);

// Records `page` in the session of `request` under "recentlyEdited" (names joined by "|||",
// in the order of their first opening; a name already there is not added again), stores the
// value and saves the session into `response` (a failure to save, a cookie over 4096 bytes,
// is ignored). Returns the names recorded before this request, oldest first, without `page`
// itself and without any name containing "icon-".
std::vector<std::string> getRecentlyEdited(std::string_view page, http::Request& request,
                                           http::Response& response);

// Reverse a list in place (element j swapped with element length-1-j) and return it. The
// history view reverses its timestamps and change sums (both 64-bit) with reverseSliceInt64.
std::vector<int64_t>& reverseSliceInt64(std::vector<int64_t>& list);
std::vector<std::string>& reverseSliceString(std::vector<std::string>& list);

// Parses a `version` value: an optional sign and decimal digits making up the whole text,
// within 64 bits. nullopt otherwise (also for the empty text).
std::optional<int64_t> ParseVersion(std::string_view text);

// The command told apart by its first two bytes ("/e", "/v", "/l", "/h"), or exactly "/diff"
// (the diff view, diff_view.h); anything else is kDontKnow.
enum class View { kEdit, kView, kList, kHistory, kDiff, kDontKnow };
View ViewOf(std::string_view command);

// What the diff view shows (diff_view.h): the two versions compared and their difference, or
// the error that the request met (the reply's status then says which kind).
struct DiffInputs {
  std::string error;  // empty when the diff was made
  int status = 200;   // 400 for a missing or malformed version, 404 for an unknown one
  int64_t version = 0;
  int64_t against = 0;      // 0: the empty page before the first edit
  std::string versionText;  // the versions' times as the history shows them
  std::string againstText;
  std::string html;  // DiffHtml of the two texts (trusted HTML)
  bool changed = false;
};

// What the template data map is built from.
struct ViewInputs {
  std::string page;     // the page name from the path
  std::string command;  // the command as finally taken (/view after self-destruction or for ls)
  std::string rawPage;  // the current text or the selected version's text
  std::string renderedPage;  // the stored rendering or the selected version's rendering
  // When set, the rendering shown in place of renderedPage (a kept marking, shared).
  std::shared_ptr<const std::string> shownPage;
  int64_t version = 0;       // the key of the version rawPage holds (0: a page without edits)
  bool isLocked = false;
  bool isEncrypted = false;
  std::vector<std::string> recentlyEdited;
  std::vector<int64_t> versions;  // newest first
  std::vector<std::string> versionsText;
  std::vector<int64_t> versionsChangeSums;
  std::vector<std::string> fileNames;
  std::vector<int64_t> fileSizes;
  std::vector<int64_t> fileNumChanges;
  std::vector<std::string> fileLastEdited;
  // When set, the listing's rows as DirectoryRows wrote them (the four lists above are then
  // left empty).
  std::shared_ptr<const std::string> fileRows;

  // Beyond the 22 keys (see the README's "Find and compare"):
  // history: for each entry of `versions`, the version its diff compares with (the next older
  // entry, 0 for the oldest).
  std::vector<int64_t> versionsAgainst;
  // the banner of an earlier version's view: the key of the edit shown (0: no banner), its time
  // as the history shows it, and the key of the page's latest version (the base of a restore).
  int64_t versionShown = 0;
  std::string versionShownText;
  int64_t latest = 0;
  // the diff view, when the command is /diff.
  std::optional<DiffInputs> diff;
  // when set, the page links of RenderedPage (on the view) and of ListItems are marked.
  RedLinks* redLinks = nullptr;
  // The search of the listing (/ls/view?q=...): the query as given, whether it was searched,
  // "N found" or why nothing could be searched, and the pages found, best first.
  std::string searchQuery;
  bool searched = false;
  std::string searchMessage;
  std::vector<search::Hit> searchResults;
  // The pages that link to this one (shown at the end of the view).
  std::vector<std::string> linkedFrom;
};

// The template data map: all 22 keys of the views (Page, Route, EditPage, ViewPage, ListPage,
// HistoryPage, DontKnowPage, DirectoryPage, RawPage, RenderedPage, ListItems, IsLocked,
// IsEncrypted, HasDotInName, RecentlyEdited, Versions, VersionsText, VersionsChangeSums,
// FileNames, FileSizes, FileNumChanges, FileLastEdited) plus FileRows (trusted HTML: DirectoryRows of
// the four lists), SourceURL, Version (the key of
// the version RawPage holds, as decimal digits: the editor sends it as its base) and the keys of
// search: SearchQuery (text), Searched (boolean), SearchMessage (text), SearchResults (a list of
// maps with Page, the name, and Snippet, trusted HTML: SnippetHtml of the hit) and LinkedFrom (a
// list of page names). `RenderedPage`, the entries of `ListItems` and the snippets are trusted
// HTML. `ListItems` holds renderList of the text on the list
// view, where the template shows it, and is an empty list on the other views (the reply is the
// same and the view is spared a Markdown rendering). Consumes `in`.
// The keys of the comparing views come on top: VersionsAgainst; VersionShown,
// VersionShownText, RestoreText and RestoreBase (the text of the version shown and the key of
// the latest version as digits, for its Restore entry; empty without a banner); DiffPage, DiffError, DiffVersion, DiffVersionText, DiffAgainst,
// DiffAgainstText, DiffChanged and DiffHtml (trusted HTML). `DontKnowPage` is false for /diff.
Data TemplateData(ViewInputs in);

// The same map in two layers, for Template::RenderTo with a map under the data: `keys` holds
// the keys whose values are not empty, `under` (made once, shared) every key with the empty
// value of its kind. Rendered so, a template gives the bytes it gives for TemplateData.
struct SparseData {
  Data keys;
  const Data* under = nullptr;
};
SparseData SparseTemplateData(ViewInputs in);

// The rows of the listing's table (the FileRows key), one per page of the four parallel lists:
// "\n<tr><td><a href=\"/NAME/view\">NAME</a></td><td>SIZE</td><td>EDITS</td><td>LAST</td></tr>",
// NAME escaped as one path segment of a URL in the link and as element text in the cell, LAST
// as element text, the figures in decimal: the bytes the template's escaping gives for them.
// Rows are written for the entries all four lists have.
std::string DirectoryRows(const std::vector<std::string>& names,
                          const std::vector<int64_t>& sizes,
                          const std::vector<int64_t>& numChanges,
                          const std::vector<std::string>& lastEdited);

// A hit's snippet as HTML: the text escaped, each matched word inside <mark>...</mark>.
std::string SnippetHtml(const search::Hit& hit);

// Registers GET /:page/*command on the network threads, calling handlePageRequest with a copy
// of `ctx`. On a network thread the handler hands the requests that render (the list view, any
// `version`), the diff view, the listing of `ls` (all but /r...), self-destruction and /erase
// to the worker pool (http::Response::ToWorkerPool) before it reads or changes anything but the
// page's flags; a view or list view whose links name more than kRedLinksOnNetworkThread
// distinct pages is handed over once it meets the one past them (before anything is changed).
// Returns the router's error when the route cannot be registered. Call before serving.
[[nodiscard]] Status RegisterRoutes(http::Router& router, const Context& ctx);

}  // namespace velto::views

// The wiki's route table, registered in one place (routes.cc) in the table's order:
//   GET    /                  302 to a new random page name
//   GET    /:page             302 to /<page>/edit (the query is dropped)
//   GET    /:page/*command    the page dispatcher
//   POST   /update /relinquish /exists /prime /lock /encrypt, DELETE /oldlist /listitem,
//          POST /search       the JSON endpoints (page-changing ones on the worker pool)
#pragma once

#include "base/result.h"
#include "http/handler.h"
#include "http/router.h"
#include "page/store.h"

namespace velto::views {
class TemplateSet;
class ListingRows;
class MarkedRenderings;
}
namespace velto::search {
class Search;
}

namespace velto::app {

// What the handlers need from start-up. Everything here outlives the server.
struct RouteDeps {
  // The page store, made and owned by start-up. Without it only the two redirects are
  // registered.
  page::Store* store = nullptr;
  // The compiled page templates ("index.tmpl"), loaded before the routes are registered.
  // Without them the page dispatcher is not registered.
  const views::TemplateSet* templates = nullptr;
  // The search of the listing, the views' links and POST /search; nullptr: search is off.
  search::Search* search = nullptr;
  // Keeps the views' marked renderings; nullptr: none kept.
  views::MarkedRenderings* marked = nullptr;
  // Keeps the rows of the last directory listing; nullptr: none kept.
  views::ListingRows* listingRows = nullptr;
};

// Registers every route of the table on `router`. Fails with the router's error when a route
// cannot be registered. Runs once at start, before serving.
[[nodiscard]] Status RegisterRoutes(http::Router& router, const RouteDeps& deps);

// GET /: 302 to "/" + a fresh randomAlliterateCombo() name.
http::Response handleRoot(http::Request& request);
// GET /:page: 302 to "/" + the page (percent-encoded as one path segment) + "/edit".
http::Response handlePageRedirect(http::Request& request);

}  // namespace velto::app

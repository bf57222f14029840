/*
 * Fills the wiki's router in a fixed order: the two redirects, then the page views, then the JSON
 * endpoints, ending at the first error, which is returned.
 */
#include "app/routes.h"

#include "api/handlers.h"
#include "http/escape.h"
#include "names/names.h"
#include "views/views.h"

namespace velto::app {

http::Response handleRoot(http::Request& request) {
  return http::Response::Redirect(request.method, 302,
                                  "/" + http::EscapePathSegment(names::randomAlliterateCombo()));
}

http::Response handlePageRedirect(http::Request& request) {
  // The name is escaped again for the new address, so a page "a b" leads to "/a%20b/edit".
  return http::Response::Redirect(request.method, 302,
                                  "/" + http::EscapePathSegment(request.Param("page")) + "/edit");
}

Status RegisterRoutes(http::Router& router, const RouteDeps& deps) {
  if (Status s = router.Get("/", handleRoot); !s.ok()) return s;
  if (Status s = router.Get("/:page", handlePageRedirect); !s.ok()) return s;
  if (deps.store == nullptr) return Status::Ok();
  // The views need both store and templates, the JSON endpoints only the store, so those are
  // registered without templates too.
  if (deps.templates != nullptr) {
    const views::Context views{*deps.store, *deps.templates, deps.search, deps.marked,
                              deps.listingRows};
    if (Status s = views::RegisterRoutes(router, views); !s.ok()) return s;
  }
  if (Status s = api::RegisterRoutes(router, {.store = *deps.store, .search = deps.search});
      !s.ok()) {
    return s;
  }
  return Status::Ok();
}

}  // namespace velto::app

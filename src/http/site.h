// Which host a request is for and which site it comes from, as a browser tells it: the Host,
// Origin and X-Forwarded-Host fields and the fetch metadata (Sec-Fetch-Site, Sec-Fetch-User).
// The server refuses requests for hosts it does not answer to (DNS rebinding) and writes that a
// browser sends on behalf of another site (cross-site request forgery); clients that send none
// of these fields (curl, scripts) are not affected. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/request.h"
#include "http/response.h"

namespace velto::http {

// The fields of a request head that say where it comes from and what it is for (views into
// the head; empty when a field is absent).
struct RequestSite {
  std::string_view host;           // Host
  std::string_view forwardedHost;  // X-Forwarded-Host: the Host a reverse proxy was asked for
  std::string_view origin;         // Origin
  std::string_view fetchSite;      // Sec-Fetch-Site
  std::string_view fetchUser;      // Sec-Fetch-User

  // The fields of `request` (which must outlive the result).
  static RequestSite Of(const Request& request);
};

// True when a browser sends this write (POST or DELETE) on behalf of another site: it marks it
// "Sec-Fetch-Site: cross-site", or its Origin names another host or port than the request's
// Host (and than its X-Forwarded-Host, so that a reverse proxy that rewrites Host still works).
// An Origin of "null" or one that does not parse matches nothing. False without these fields.
bool IsCrossSiteWrite(const RequestSite& site);

// True when a browser marks the request "Sec-Fetch-Site: cross-site" and it is not a top-level
// navigation the user asked for ("Sec-Fetch-User: ?1", a click on a link): an image, a
// script, a frame or a redirect that a page of another site made the browser fetch.
bool IsCrossSiteWithoutUser(const RequestSite& site);

// The reply to a refused cross-site request: 403, plain text "403 cross-site request refused".
Response CrossSiteRefusal();

// Splits a comma-separated list of host names (blanks around names ignored, empty entries
// dropped) into their compared form: lower case, without a trailing dot, an IPv6 address in
// brackets ("::1" -> "[::1]"). Fails with `"<entry>" is not a host name (give names without
// scheme or port)` for an entry with a scheme, port, path, wildcard or other character that a
// host name cannot hold.
Result<std::vector<std::string>> ParseAllowedHosts(std::string_view list);

// True when `allowed` is empty (any host), or when the name in `hostField` (a Host value, its
// port ignored) is one of `allowed` (as ParseAllowedHosts gives them). A missing or malformed
// Host is allowed only by the empty list.
bool HostAllowed(const std::vector<std::string>& allowed, std::string_view hostField);

// The reply to a request for a host the server does not answer to: 421, plain text
// "421 unknown host name".
Response UnknownHostRefusal();

}  // namespace velto::http

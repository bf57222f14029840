/*
 * Decides whether a request names an allowed host and whether it comes from another site. Host
 * texts pass through HostName, directly or by way of ParseAuthority, so later comparisons are
 * plain string equality. The write check looks at Sec-Fetch-Site first and then compares Origin
 * with Host and X-Forwarded-Host. These checks only return an answer; the caller must send the
 * matching refusal.
 */
#include "http/site.h"

#include <algorithm>
#include <optional>

namespace velto::http {
namespace {

// Changes ASCII letters alone, so the result does not depend on the locale.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Expects text already lowered by Lower; an upper-case letter is refused.
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool IsAddressChar(char c) {  // inside the brackets of an IPv6 address
  return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

// A host in its compared form (lower case, no trailing dot, an IPv6 address in brackets), or
// nullopt when `text` cannot be a host name or address.
std::optional<std::string> HostName(std::string_view text) {
  std::string host = Lower(text);
  if (host.empty()) return std::nullopt;
  if (host.front() == '[') {
    // Requires at least one character between the brackets, so "[]" fails.
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    if (!std::all_of(host.begin() + 1, host.end() - 1, IsAddressChar)) return std::nullopt;
    return host;
  }
  // Removes one dot: "wiki.example." becomes "wiki.example", while "." becomes empty and is
  // refused by the next check.
  if (host.back() == '.') host.pop_back();
  if (host.empty() || !std::all_of(host.begin(), host.end(), IsNameChar)) return std::nullopt;
  return host;
}

struct Authority {
  std::string host;  // compared form
  std::string port;  // digits, or "" when none was given
};

// "name", "name:port", "[v6]" or "[v6]:port".
std::optional<Authority> ParseAuthority(std::string_view text) {
  std::string_view hostPart = text;
  std::string_view port;
  const size_t close = text.rfind(']');
  const size_t colon = text.rfind(':');
  // A colon starts a port only when it follows the last ']' or there is no bracket. "[::1]"
  // therefore has no port, and "[::1]:8080" gives host "[::1]" and port "8080".
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    hostPart = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // An empty port passes, so "name:" reads the same as "name".
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::optional<std::string> host = HostName(hostPart);
  if (!host) return std::nullopt;
  return Authority{std::move(*host), std::string(port)};
}

bool SameAuthority(const Authority& origin, std::string_view scheme, std::string_view field) {
  if (field.empty()) return false;
  // A forwarded field may list several hosts; the first is compared, so "a.example, b.example"
  // counts as "a.example". Without a comma the whole field is used.
  std::optional<Authority> target = ParseAuthority(Trim(field.substr(0, field.find(','))));
  if (!target || target->host != origin.host) return false;
  // The origin's scheme supplies a missing port on both sides, so an https origin without a port
  // equals a host sent with ":443". For other schemes the default is empty, and a missing port
  // equals only another missing one.
  const std::string defaultPort = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  const std::string& a = origin.port.empty() ? defaultPort : origin.port;
  const std::string& b = target->port.empty() ? defaultPort : target->port;
  return a == b;
}

bool IsCrossSiteMark(std::string_view fetchSite) { return Lower(Trim(fetchSite)) == "cross-site"; }

}  // namespace

// A header that was not sent becomes an empty text, which the checks below rely on.
RequestSite RequestSite::Of(const Request& request) {
  return RequestSite{request.Header("Host"), request.Header("X-Forwarded-Host"),
                     request.Header("Origin"), request.Header("Sec-Fetch-Site"),
                     request.Header("Sec-Fetch-User")};
}

bool IsCrossSiteWrite(const RequestSite& site) {
  // Comes first, so the browser's "cross-site" mark decides even when Origin is absent or would
  // match.
  if (IsCrossSiteMark(site.fetchSite)) return true;
  if (site.origin.empty()) return false;
  const std::string_view origin = Trim(site.origin);
  const size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return true;  // "null", or not an origin at all
  const std::string scheme = Lower(origin.substr(0, sep));
  std::optional<Authority> from = ParseAuthority(origin.substr(sep + 3));
  // An origin that cannot be parsed counts as another site, so doubtful input is refused.
  if (!from) return true;
  // One match is enough, because a proxy may change Host. With Host "backend:8080" and
  // X-Forwarded-Host "wiki.example", an https origin of wiki.example is accepted through the
  // second test.
  return !SameAuthority(*from, scheme, site.host) &&
         !SameAuthority(*from, scheme, site.forwardedHost);
}

bool IsCrossSiteWithoutUser(const RequestSite& site) {
  // Browsers send "?1" for a navigation the user started, such as following a link, so that case
  // gives false even from another site.
  return IsCrossSiteMark(site.fetchSite) && Trim(site.fetchUser) != "?1";
}

Response CrossSiteRefusal() { return Response::Text(403, "403 cross-site request refused"); }

Result<std::vector<std::string>> ParseAllowedHosts(std::string_view list) {
  std::vector<std::string> hosts;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view entry = Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // Blank entries are skipped, so "a,,b," gives "a" and "b".
    if (entry.empty()) continue;
    // An IPv6 address may be given without its brackets: two colons cannot be a port.
    const bool bareAddress =
        entry.front() != '[' && std::count(entry.begin(), entry.end(), ':') >= 2;
    // "::1" becomes "[::1]", the form ParseAuthority gives for a Host of "[::1]:8080", so the two
    // compare equal. "name:80" has one colon, gets no brackets and is refused because ':' is not a
    // name character.
    std::optional<std::string> host =
        HostName(bareAddress ? "[" + std::string(entry) + "]" : std::string(entry));
    if (!host) {
      return Error{"\"" + std::string(entry) +
                   "\" is not a host name (give names without scheme or port)"};
    }
    hosts.push_back(std::move(*host));
  }
  return hosts;
}

bool HostAllowed(const std::vector<std::string>& allowed, std::string_view hostField) {
  // An empty list means no restriction, so even a missing or malformed Host passes.
  if (allowed.empty()) return true;
  std::optional<Authority> target = ParseAuthority(Trim(hostField));
  if (!target) return false;
  // The port is parsed but not compared: with "wiki.example" allowed, "Wiki.Example:8080" passes.
  return std::find(allowed.begin(), allowed.end(), target->host) != allowed.end();
}

Response UnknownHostRefusal() { return Response::Text(421, "421 unknown host name"); }

}  // namespace velto::http

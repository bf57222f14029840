/*
 * Answers a search request by binding the body, running the query and writing the hits as JSON by
 * hand, because a Reply holds only booleans and strings. Each way out goes through SearchReply, so
 * failures have the same three keys as successes.
 */
#include "api/search_handler.h"

#include <string>
#include <vector>

#include "api/query_json.h"
#include "api/reply.h"
#include "base/json_string.h"
#include "base/log.h"

namespace velto::api {
namespace {

// {"message":...,"results":[...],"success":...}: the reply object's conventions (reply.h) with
// one member, "results", that is a list of objects.
http::Response SearchReply(int status, bool success, const std::string& message,
                           const std::vector<search::Hit>& hits) {
  // The keys are literals and nothing sorts them: message, results, success must stay in byte
  // order here.
  std::string body = "{\"message\":";
  AppendJsonString(body, message);
  body += ",\"results\":[";
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (i > 0) body += ',';
    body += "{\"page\":";
    AppendJsonString(body, hits[i].page);
    body += ",\"snippet\":";
    AppendJsonString(body, hits[i].snippet);
    body += '}';
  }
  body += success ? "],\"success\":true}" : "],\"success\":false}";
  return http::Response::Json(status, std::move(body));
}

}  // namespace

http::Response handleSearch(http::Request& req, search::Search* search) {
  Result<QueryJSON> bound = BindQueryJSON(req.body, Shape::kSearch);
  if (!bound) {
    log::Trace("{}", bound.error().message);
    return SearchReply(400, false, "Wrong JSON", {});
  }
  log::Trace("Search: {}", FormatQueryJSON(*bound, Shape::kSearch));
  // Tested after binding, so a malformed body gets 400 even when search is off.
  if (search == nullptr) return SearchReply(200, false, kSearchIsOff, {});
  Result<std::vector<search::Hit>> hits = search->Find(bound->Q, search::kMaxResults);
  // The search's own error text goes to the client as the message.
  if (!hits) return SearchReply(200, false, hits.error().message, {});
  return SearchReply(200, true, std::to_string(hits->size()) + " found", *hits);
}

}  // namespace velto::api

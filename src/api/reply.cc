/*
 * Collects members in a sorted map and writes them out as one JSON object, so the order of the Set
 * calls never shows in the text.
 */
#include "api/reply.h"

#include "base/json_string.h"

namespace velto::api {

Reply::Reply(bool success, std::string message) {
  Set("success", success);
  Set("message", std::move(message));
}

Reply& Reply::Set(std::string key, bool value) {
  members_.insert_or_assign(std::move(key), value);
  return *this;
}

Reply& Reply::Set(std::string key, std::string value) {
  members_.insert_or_assign(std::move(key), std::move(value));
  return *this;
}

std::string Reply::Body() const {
  std::string out = "{";
  for (const auto& [key, value] : members_) {
    // Only the opening brace is there before the first member, so a longer text means a comma is
    // due.
    if (out.size() > 1) out += ',';
    AppendJsonString(out, key);
    out += ':';
    if (const bool* b = std::get_if<bool>(&value)) {
      out += *b ? "true" : "false";
    } else {
      AppendJsonString(out, std::get<std::string>(value));
    }
  }
  out += '}';
  return out;
}

}  // namespace velto::api

// The reply object of the page API: one compact JSON object with boolean and string members.
//
// Written with its keys in ascending byte order and its strings as base/json_string.h writes
// them (<, > and & as \u003c, \u003e and \u0026, among others). Pure value type; safe to use from
// several threads on distinct objects.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace velto::api {

// Content type of every JSON reply.
inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

class Reply {
 public:
  // A reply with `success` and `message`, the two members every reply has.
  Reply(bool success, std::string message);

  // Sets member `key` (replacing an earlier value of that key). Returns *this.
  Reply& Set(std::string key, bool value);
  Reply& Set(std::string key, std::string value);
  Reply& Set(std::string key, const char* value) { return Set(std::move(key), std::string(value)); }

  // The compact JSON text, e.g. {"message":"Saved","success":true}.
  std::string Body() const;

 private:
  std::map<std::string, std::variant<bool, std::string>> members_;  // byte order of keys
};

}  // namespace velto::api

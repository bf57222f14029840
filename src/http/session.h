// The cookie session handle of one request.
//
// A session is a small map of text values that travels in the signed "mysession" cookie;
// nothing is stored on the server. The handle is part of http::Request: the server attaches
// it with the request's cookie and the server's SessionCodec, and it decodes the cookie on the
// first Get or Set. A cookie that fails verification is reported on standard error as
// "[sessions] ERROR! <reason>" and the session starts empty; the request goes on.
//
// Values are texts. A list is stored as one text in the form its user chooses; the recently
// opened pages, for one, are the page names joined by "|||" under the key "recentlyEdited".
//
// A handle belongs to one request and is not safe for concurrent use; the codec it points to
// is shared and must be thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velto::http {

struct Response;

using SessionValues = std::map<std::string, std::string, std::less<>>;

// The cookie format behind a session; the server implements it (server/session_store.h).
class SessionCodec {
 public:
  virtual ~SessionCodec() = default;
  // The cookie's name, e.g. "mysession".
  virtual std::string_view CookieName() const = 0;
  // Verifies and decodes a cookie value. On failure returns an Error whose message says why
  // (it is printed after "[sessions] ERROR! ").
  virtual Result<SessionValues> Decode(std::string_view cookieValue) const = 0;
  // Encodes values into a complete Set-Cookie header value ("mysession=...; Path=/; ...").
  // Fails, adding nothing, when the cookie value would be longer than the codec's limit.
  virtual Result<std::string> EncodeSetCookie(const SessionValues& values) const = 0;
};

class Session {
 public:
  // A detached session: starts empty, Save succeeds and adds no header. For handler tests.
  Session() = default;
  // A detached session holding `values` from the start (for handler tests).
  explicit Session(SessionValues values);
  // A session bound to a codec and the request's cookie value (nullopt: no cookie sent).
  // `codec` must outlive the session.
  Session(const SessionCodec* codec, std::optional<std::string> cookieValue);

  // The value stored under `key`, or nullopt when there is none.
  std::optional<std::string> Get(std::string_view key);
  // Stores a value and marks the session changed.
  void Set(std::string_view key, std::string value);
  // Removes a value (if present) and marks the session changed.
  void Delete(std::string_view key);

  // Saves a changed session: adds a Set-Cookie header to `response`. Does nothing and
  // succeeds when nothing was changed, or when the session is detached. Fails, adding no
  // header, when the encoded cookie would be too long ("the session cookie would be N
  // bytes, over the 4096-byte limit"); the browser then keeps its previous cookie.
  Status Save(Response& response);

  // Whether Set or Delete was called since the last successful Save.
  bool changed() const { return changed_; }
  // A copy of every value (loads the cookie first).
  SessionValues Values();

 private:
  void Load();

  const SessionCodec* codec_ = nullptr;
  std::optional<std::string> cookie_;
  SessionValues values_;
  bool loaded_ = true;
  bool changed_ = false;
};

}  // namespace velto::http

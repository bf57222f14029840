// The signed-cookie session store: the codec behind http::Session.
//
// Cookie value: URL-safe base64 (no padding) of "<unix seconds>|<payload>|<mac>", where
// payload is the values as a JSON object of texts, and mac is the raw 32-byte HMAC-SHA256,
// keyed with the signing key, of "<cookie name>|<unix seconds>|<payload>". On
// reading, the length limit is checked first, then the signature (in constant time), then the
// timestamp (not older than the maximum age, not in the future), and only then are the values
// decoded. Values are signed, not encrypted: they are readable by the browser's user.
//
// A store is immutable after construction and safe to use from many threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "http/session.h"
#include "page/store.h"

namespace velto::server {

struct SessionStoreOptions {
  std::string cookieName = "mysession";
  // Maximum age of a cookie, in seconds; also the cookie's Max-Age (30 days).
  int64_t maxAgeSeconds = 2592000;
  // Longest cookie value accepted on reading and produced on saving, in bytes.
  size_t maxLength = 4096;
  // The current Unix time in seconds; the system clock when empty (tests set it).
  std::function<int64_t()> now;
};

class CookieSessionStore : public http::SessionCodec {
 public:
  // `key` is the HMAC key (any length; the server uses 32 random bytes).
  explicit CookieSessionStore(std::string key, SessionStoreOptions options = {});

  std::string_view CookieName() const override { return options_.cookieName; }

  // Errors: "the cookie value is too long", "the cookie value is not valid base64",
  // "the cookie value is not valid", "the cookie signature is not valid",
  // "the cookie timestamp is expired", "the cookie timestamp is in the future",
  // "the cookie values cannot be decoded".
  Result<http::SessionValues> Decode(std::string_view cookieValue) const override;

  // "mysession=<value>; Path=/; Expires=<now + max age, HTTP date>; Max-Age=<max age>".
  // Fails with "the session cookie would be N bytes, over the 4096-byte limit". The same
  // values in the same second give the same bytes: a thread's last cookie is given again
  // without signing it anew.
  Result<std::string> EncodeSetCookie(const http::SessionValues& values) const override;

  // The bare cookie value for `values`, or the same length error.
  Result<std::string> EncodeValue(const http::SessionValues& values) const;

 private:
  int64_t Now() const;
  std::string Mac(std::string_view timestamp, std::string_view payload) const;
  static std::string Payload(const http::SessionValues& values);
  Result<std::string> Sealed(const std::string& payload, int64_t now) const;

  // Tells the stores of a process apart (a thread's last cookie is one store's).
  const uint64_t id_;
  std::string key_;
  SessionStoreOptions options_;
  // HMAC-SHA256 set up with the key once (the algorithm fetched, the key's pads computed):
  // each Mac works on a copy of it. Null when it could not be made (Mac then does it all).
  std::shared_ptr<const void> keyed_;
};

// Returns the session signing key kept in the page store (page::Store::LoadSessionKey; the
// file store keeps it in `<data folder>/.session-key`, mode 0600), creating it from the
// operating system's secure random source at first start and storing it
// (page::Store::StoreSessionKey: never a short key, never overwritten, and two processes
// starting together agree on one key). Fails with the store's message when the key cannot be
// read or stored, or when it does not hold exactly 32 bytes, and with "the system's secure
// random source failed". Not for concurrent use with itself in one process.
Result<std::string> LoadOrCreateSessionKey(page::Store& store);

// URL-safe base64 without padding, used by the cookie format.
std::string Base64UrlEncode(std::string_view bytes);
// Decodes URL-safe base64 without padding; fails on any other character or a bad length.
Result<std::string> Base64UrlDecode(std::string_view text);

}  // namespace velto::server

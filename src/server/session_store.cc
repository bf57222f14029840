/*
 * Turns session values into a signed, dated text and back, and obtains the signing key. Both
 * encoding calls serialise the values and meet in Sealed, which signs and applies the length
 * limit; Decode takes the text apart, recomputes the same Mac, and reads the date and values once
 * the signature matches. The keyed context from the constructor is copied for each signature, so
 * threads can share a store. What does change is the atomic id counter and one remembered cookie
 * per thread.
 */
#include "server/session_store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <sys/random.h>

#include <boost/json.hpp>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>

namespace velto::server {
namespace {

// Ids start at 1 because a thread's empty Last holds store 0 and must not match a real store.
// Relaxed order is enough: the numbers only have to differ.
uint64_t NextStoreId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::string HttpDate(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One left-over byte gives two characters and two give three, with zero bits filling the last:
  // "M" (77) gives 77 >> 2 = 19 and (77 & 3) << 4 = 16, so "TQ".
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

Result<std::string> Base64UrlDecode(std::string_view text) {
  // A tail of two or three characters carries one or two bytes; a single left-over character has
  // six bits, too few for a byte.
  if (text.size() % 4 == 1) return Error{"bad base64 length"};
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = DecodeChar(c);
    if (v < 0) return Error{"bad base64 character"};
    // Old bits may fall off the top of acc, since at most the low 12 are still needed. For "TQ",
    // 19 and 16 make 1232; 1232 >> 4 gives 77, "M", and the four bits left at the end are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

CookieSessionStore::CookieSessionStore(std::string key, SessionStoreOptions options)
    : id_(NextStoreId()), key_(std::move(key)), options_(std::move(options)) {
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (hmac == nullptr) return;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac);
  EVP_MAC_free(hmac);  // the context holds its own reference
  if (ctx == nullptr) return;
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                               OSSL_PARAM_construct_end()};
  // Reads key_, as key was moved from in the initialiser list.
  if (EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key_.data()), key_.size(),
                   params) != 1) {
    EVP_MAC_CTX_free(ctx);
    return;
  }
  keyed_ = std::shared_ptr<const void>(ctx, [](const void* c) {
    EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(const_cast<void*>(c)));
  });
}

int64_t CookieSessionStore::Now() const {
  if (options_.now) return options_.now();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string CookieSessionStore::Mac(std::string_view timestamp, std::string_view payload) const {
  if (keyed_ != nullptr) {
    // A copy per call keeps the shared context in its just-keyed state; updating keyed_ itself
    // would mix messages and race between threads.
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(
        EVP_MAC_CTX_dup(static_cast<const EVP_MAC_CTX*>(keyed_.get())), EVP_MAC_CTX_free);
    bool ok = ctx != nullptr;
    for (const std::string_view part :
         {std::string_view(options_.cookieName), std::string_view("|"), timestamp,
          std::string_view("|"), payload}) {
      // Once ok is false the remaining parts are skipped, so a null copy is not used, and control
      // falls to the one-shot HMAC below over the same bytes.
      ok = ok && EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(part.data()),
                                part.size()) == 1;
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t len = 0;
    if (ok && EVP_MAC_final(ctx.get(), mac, &len, sizeof mac) == 1) {
      return std::string(reinterpret_cast<char*>(mac), len);
    }
  }
  std::string message = options_.cookieName;
  message += '|';
  message += timestamp;
  message += '|';
  message += payload;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

std::string CookieSessionStore::Payload(const http::SessionValues& values) {
  boost::json::object object;
  for (const auto& [k, v] : values) object[k] = v;
  return boost::json::serialize(object);
}

Result<std::string> CookieSessionStore::EncodeValue(const http::SessionValues& values) const {
  return Sealed(Payload(values), Now());
}

// now is passed in so that the signed timestamp, the Expires date and the remembered second in
// EncodeSetCookie come from one clock reading.
Result<std::string> CookieSessionStore::Sealed(const std::string& payload, int64_t now) const {
  std::string timestamp = std::to_string(now);
  std::string value = Base64UrlEncode(timestamp + "|" + payload + "|" + Mac(timestamp, payload));
  if (value.size() > options_.maxLength) {
    return Error{"the session cookie would be " + std::to_string(value.size()) +
                 " bytes, over the " + std::to_string(options_.maxLength) + "-byte limit"};
  }
  return value;
}

Result<std::string> CookieSessionStore::EncodeSetCookie(const http::SessionValues& values) const {
  // Every view sets the cookie of its session, most often the same values as the request
  // before on this thread: signing them again would give the same bytes.
  struct Last {
    uint64_t store = 0;
    int64_t now = 0;
    std::string payload;
    std::string cookie;
  };
  thread_local Last last;
  std::string payload = Payload(values);
  const int64_t now = Now();
  // The id is compared because stores used on the same thread share this one slot, and another
  // store may sign the same payload with another key.
  if (last.store == id_ && last.now == now && last.payload == payload) return last.cookie;
  auto value = Sealed(payload, now);
  if (!value.ok()) return value.error();
  std::string cookie = options_.cookieName + "=" + *value +
                       "; Path=/; Expires=" + HttpDate(now + options_.maxAgeSeconds) +
                       "; Max-Age=" + std::to_string(options_.maxAgeSeconds);
  last = {id_, now, std::move(payload), cookie};
  return cookie;
}

Result<http::SessionValues> CookieSessionStore::Decode(std::string_view cookieValue) const {
  if (cookieValue.size() > options_.maxLength) return Error{"the cookie value is too long"};
  auto raw = Base64UrlDecode(cookieValue);
  if (!raw.ok()) return Error{"the cookie value is not valid base64"};
  // "<timestamp>|<payload>|<32-byte mac>": the mac has a fixed size, so the payload may
  // itself hold '|'.
  std::string_view whole = *raw;
  const size_t macSize = 32;
  size_t bar1 = whole.find('|');
  // The shortest accepted form has an empty payload. The size check also keeps the two bars
  // distinct: with bar1 at 10, whole needs 44 bytes, so the second bar sits at index 11 or later
  // and the payload length below cannot go under zero.
  if (bar1 == std::string_view::npos || whole.size() < bar1 + 2 + macSize ||
      whole[whole.size() - macSize - 1] != '|') {
    return Error{"the cookie value is not valid"};
  }
  std::string_view timestamp = whole.substr(0, bar1);
  std::string_view payload = whole.substr(bar1 + 1, whole.size() - macSize - 2 - bar1);
  std::string_view mac = whole.substr(whole.size() - macSize);
  std::string want = Mac(timestamp, payload);
  // Sizes are compared first because CRYPTO_memcmp reads want.size() bytes from both sides and
  // would call two empty ranges equal.
  if (mac.size() != want.size() || CRYPTO_memcmp(mac.data(), want.data(), want.size()) != 0) {
    return Error{"the cookie signature is not valid"};
  }
  int64_t t = 0;
  auto [end, ec] = std::from_chars(timestamp.data(), timestamp.data() + timestamp.size(), t);
  // from_chars stops without an error at the first character that is no digit, so "12x" parses as
  // 12; the end check is what refuses it.
  if (ec != std::errc() || end != timestamp.data() + timestamp.size()) {
    return Error{"the cookie value is not valid"};
  }
  int64_t now = Now();
  // Both bounds are inclusive: ages from 0 to maxAgeSeconds pass.
  if (t < now - options_.maxAgeSeconds) return Error{"the cookie timestamp is expired"};
  if (t > now) return Error{"the cookie timestamp is in the future"};

  boost::system::error_code jec;
  boost::json::value parsed = boost::json::parse(payload, jec);
  if (jec || !parsed.is_object()) return Error{"the cookie values cannot be decoded"};
  http::SessionValues values;
  for (const auto& [k, v] : parsed.as_object()) {
    if (!v.is_string()) return Error{"the cookie values cannot be decoded"};
    values.emplace(std::string(k), std::string(v.as_string()));
  }
  return values;
}

Result<std::string> LoadOrCreateSessionKey(page::Store& store) {
  auto stored = store.LoadSessionKey();
  if (!stored.ok()) return stored.error();
  if (stored->has_value()) return std::move(**stored);
  // The kernel's random source rather than OpenSSL's: starting OpenSSL's generator (its
  // providers and configuration) took a few milliseconds of the first start; the first signed
  // cookie starts what it needs.
  std::string key(page::kSessionKeyBytes, '\0');
  ssize_t got;
  do {
    got = ::getrandom(key.data(), key.size(), 0);
  } while (got < 0 && errno == EINTR);
  // Catches both the -1 of an error and a short read, so a partly filled key is not stored.
  if (got != static_cast<ssize_t>(key.size())) {
    return Error{"the system's secure random source failed"};
  }
  // Hands back the store's answer and not the local key, which may have lost to one stored by
  // another process meanwhile.
  return store.StoreSessionKey(key);
}

}  // namespace velto::server

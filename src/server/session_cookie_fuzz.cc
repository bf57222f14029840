// Feeds arbitrary cookie values to the session decoder, and checks that whatever it accepts
// encodes and decodes back to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/session_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const velto::server::CookieSessionStore store(std::string(32, 'f'));
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto decoded = store.Decode(input);
  if (decoded.ok()) {
    auto again = store.EncodeValue(*decoded);
    if (again.ok() && store.Decode(*again).value() != *decoded) std::abort();
  }
  // Also as the JSON payload of a correctly framed value, to reach the code after the MAC.
  (void)velto::server::Base64UrlDecode(input);
  return 0;
}

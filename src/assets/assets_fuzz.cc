// Feeds arbitrary bytes to the gzip reader and the name quoting: neither may crash, and a
// stream that decompresses twice gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "assets/assets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto first = velto::assets::Decompress("fuzz", input);
  auto second = velto::assets::Decompress("fuzz", input);
  if (first.ok() != second.ok() || (first.ok() && *first != *second)) std::abort();
  std::string quoted = velto::assets::Quote(input);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') std::abort();
  (void)velto::assets::contentType(input);
  return 0;
}

// Fuzz target for the page-file reader: any bytes either fail to decode or decode to a record
// that writes and reads back to the same record, and whose written form is stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "page/page_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velto::page;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Page page;
  if (!DecodePageFile(bytes, &page).ok()) return 0;
  const std::string written = EncodePageFile(page);
  Page back;
  if (!DecodePageFile(written, &back).ok()) std::abort();
  if (EncodePageFile(back) != written) std::abort();
  return 0;
}

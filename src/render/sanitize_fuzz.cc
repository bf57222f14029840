// Feeds arbitrary bytes to both sanitizer variants, and their output back in. Besides crashes
// and sanitizer reports it checks two promises of the header: the output is valid UTF-8, and no
// script element ever comes out.
#include <utf8proc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "render/sanitize.h"

namespace {

bool IsValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

void Check(const std::string& out) {
  if (!IsValidUtf8(out) || out.find("<script") != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view html(reinterpret_cast<const char*>(data), size);
  for (auto* sanitize : {&velto::render::SanitizeHtml, &velto::render::SanitizeGithubHtml}) {
    std::string once = sanitize(html);
    Check(once);
    Check(sanitize(once));
  }
  return 0;
}

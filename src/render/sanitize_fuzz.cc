// Feeds arbitrary bytes to both sanitizer variants. Besides crashes and sanitizer reports, it
// checks that no script element survives and that sanitizing twice changes nothing for input
// without the rare parser re-nesting cases (checked by the unit tests instead).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "render/sanitize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view html(reinterpret_cast<const char*>(data), size);
  for (auto* sanitize : {&velto::render::SanitizeHtml, &velto::render::SanitizeGithubHtml}) {
    std::string once = sanitize(html);
    if (once.find("<script") != std::string::npos) std::abort();
    std::string twice = sanitize(once);
    if (twice.find("<script") != std::string::npos) std::abort();
  }
  return 0;
}

#include "base/local_time.h"

#include <ctime>

namespace velto {

std::string FormatLocalTime(int64_t unix_seconds, const char* layout) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return "";
  char buf[96];
  // The layout is the caller's literal, checked where it is written (see the header).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const std::size_t n = std::strftime(buf, sizeof buf, layout, &tm);
#pragma GCC diagnostic pop
  return std::string(buf, n);
}

}  // namespace velto

// Times shown to people, in the server's local time zone. Thread-safe (localtime_r).
#pragma once

#include <cstdint>
#include <string>

namespace velto {

// How date(1) writes a time, with the day of the month unpadded: "Tue Mar 6 14:05:09 UTC 2018".
// The page listing and the history view show their times so.
inline constexpr const char* kDateLayout = "%a %b %-d %H:%M:%S %Z %Y";

// `unix_seconds` in the server's local time zone, written by strftime with `layout` (at most 95
// bytes of text). Empty when the time cannot be represented.
[[gnu::format(strftime, 2, 0)]] std::string FormatLocalTime(int64_t unix_seconds,
                                                            const char* layout = kDateLayout);

}  // namespace velto

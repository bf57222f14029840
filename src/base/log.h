// The process-wide console logger.
//
// A line is "<local time> <label> <message>", with the time as "2017-10-05 13:45:02" and the
// label five characters wide: TRACE, DEBUG, "INFO ", "WARN ", ERROR, FATAL (levels 0 to 5).
// A line break is appended unless the message is empty or already ends with one. A call prints
// only when its level is at least the minimum level. Each line is built whole in memory and
// handed to the sink in one piece (standard output, one write call per line, by default);
// failures while formatting or writing are swallowed.
//
// Thread safety: Log, Trace, Debug and the other level functions may be called from any number
// of threads at once; no lock is taken. SetLevel may be called at any time (an atomic store).
// SetSink is meant for start-up and tests: do not call it while other threads log.
//
// Text that comes from a request or a file is always an argument, never the format:
//   velto::log::Trace("Saving {}", page_name);
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace velto::log {

enum Level : int { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4, kFatal = 5 };

// Receives each finished line, line break included. Must not throw.
using Sink = std::function<void(std::string_view line)>;

// Sets the minimum level printed; values outside 0..5 are clamped into that range.
void SetLevel(int level);
// The current minimum level (0 at start).
int GetLevel();
// True when a call at `level` would print.
bool Enabled(int level);

// Replaces the sink; an empty Sink restores the default (standard output).
void SetSink(Sink sink);

// The label of a level ("TRACE" ... "FATAL"); levels outside 0..5 are clamped.
std::string_view Label(int level);

// The line for `message` at `level` stamped with `when` in the local time zone. Pure; used by
// Log and by tests that need an exact line.
std::string FormatLine(std::time_t when, int level, std::string_view message);

// Prints `message` at `level` if the level is enabled. Never fails toward the caller.
void Log(int level, std::string_view message);

// fmt-style formatting: the format is checked at compile time; the arguments are only
// formatted when the level is enabled.
template <class... A>
void Logf(int level, fmt::format_string<A...> format, A&&... args) {
  if (!Enabled(level)) return;
  try {
    Log(level, fmt::format(format, std::forward<A>(args)...));
  } catch (...) {
    // A failure while formatting is swallowed; the caller goes on.
  }
}

template <class... A>
void Trace(fmt::format_string<A...> format, A&&... args) {
  Logf(kTrace, format, std::forward<A>(args)...);
}
template <class... A>
void Debug(fmt::format_string<A...> format, A&&... args) {
  Logf(kDebug, format, std::forward<A>(args)...);
}
template <class... A>
void Info(fmt::format_string<A...> format, A&&... args) {
  Logf(kInfo, format, std::forward<A>(args)...);
}
template <class... A>
void Warn(fmt::format_string<A...> format, A&&... args) {
  Logf(kWarn, format, std::forward<A>(args)...);
}
template <class... A>
void Errorf(fmt::format_string<A...> format, A&&... args) {
  Logf(kError, format, std::forward<A>(args)...);
}

}  // namespace velto::log

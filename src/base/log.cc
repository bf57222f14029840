/*
 * Filters a message by level, builds its line in memory and passes it to the custom sink, or to
 * standard output when none is set. The level is a relaxed atomic, as it orders no other data; the
 * sink has no such protection.
 */
#include "base/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "base/local_time.h"

namespace velto::log {
namespace {

constexpr std::string_view kLabels[] = {"TRACE", "DEBUG", "INFO ", "WARN ", "ERROR", "FATAL"};

std::atomic<int> g_level{kTrace};

// Built on first use, so logging from another file's static initializer finds a constructed sink.
Sink& CustomSink() {
  static Sink sink;
  return sink;
}

int Clamp(int level) {
  return std::clamp(level, static_cast<int>(kTrace), static_cast<int>(kFatal));
}

// One write(2) per line; a short write (rare on a terminal or pipe) is completed so the line is
// not cut, and any error ends the attempt silently.
void WriteStdout(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void SetLevel(int level) { g_level.store(Clamp(level), std::memory_order_relaxed); }

int GetLevel() { return g_level.load(std::memory_order_relaxed); }

bool Enabled(int level) { return level >= GetLevel(); }

void SetSink(Sink sink) { CustomSink() = std::move(sink); }

std::string_view Label(int level) { return kLabels[Clamp(level)]; }

std::string FormatLine(std::time_t when, int level, std::string_view message) {
  std::string stamp = FormatLocalTime(when, "%Y-%m-%d %H:%M:%S");
  if (stamp.empty()) stamp = "0000-00-00 00:00:00";
  std::string line;
  // 19 for the time, 5 for the label, two blanks and the line break make 27.
  line.reserve(message.size() + 28);
  line.append(stamp);
  line.push_back(' ');
  line.append(Label(level));
  line.push_back(' ');
  line.append(message);
  if (!message.empty() && message.back() != '\n') line.push_back('\n');
  return line;
}

void Log(int level, std::string_view message) {
  // Tested before the line is built, so a suppressed message costs one atomic load.
  if (!Enabled(level)) return;
  try {
    std::string line = FormatLine(std::time(nullptr), level, message);
    if (const Sink& sink = CustomSink(); sink) {
      sink(line);
    } else {
      WriteStdout(line);
    }
  } catch (...) {
    // Logging never fails toward the caller.
  }
}

}  // namespace velto::log

// The access log and the panic report of the web layer.
//
// Access log: one line per request on a file descriptor (standard output in the program),
// made after the handler:
//   [velto] 2024/01/02 - 15:04:05 | 302 |     12.345µs |       127.0.0.1 | GET      "/SomePage"
// followed by one "Error #01: <text>" line per error the handler recorded. Status and method
// are coloured only when the descriptor is a terminal. The path is the raw request target, so
// no control character from a request reaches the terminal. Thread-safe.
//
// Lines are held in memory and written together, in the order they were made: at most
// `delay` after the first of them (by the log's own thread), at once when they pass
// kHeldBytes, at Flush and when the log is destroyed. A request's lines are never split
// between writes. While debug lines are printed (log::Enabled(kDebug), on standard output as
// well) every line is written at once, so the two kinds stay in the order they happened.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "http/request.h"

namespace velto::server {

class AccessLog {
 public:
  // How long a line may wait in memory, and how much may wait before it is written at once.
  static constexpr std::chrono::milliseconds kDelay{50};
  static constexpr std::size_t kHeldBytes = 64 * 1024;

  // Logs to `fd` (not owned; it must stay open until the log is destroyed); fd < 0 turns the
  // log off. Colours when `fd` is a terminal.
  explicit AccessLog(int fd, std::chrono::milliseconds delay = kDelay);
  // Writes the lines still held.
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  bool enabled() const { return fd_ >= 0; }

  // Logs the line for one finished request (see the top of this file for when it is written).
  void Write(const http::Request& request, int status, std::chrono::nanoseconds latency) const;

  // Writes the lines held now before it returns (before the file is reopened, at a stop).
  void Flush() const;

  // The line without writing it (tests), with the end time given.
  std::string Format(const http::Request& request, int status, std::chrono::nanoseconds latency,
                     std::chrono::system_clock::time_point end) const;

 private:
  struct Held;  // the lines not yet written, and the thread that writes them

  int fd_;
  bool colour_;
  std::unique_ptr<Held> held_;  // null when the log is off
};

// Writes the panic report for an exception that escaped a handler, in one write to standard
// error: "[Recovery] panic recovered: <time>", the request head (Authorization and Cookie
// values masked), the exception's type and message, and a note that C++ keeps no stack trace
// of the throw site. Thread-safe.
void ReportPanic(const http::Request& request, std::exception_ptr error);

// The report's text (tests).
std::string FormatPanic(const http::Request& request, std::exception_ptr error);

// "12.345µs", "3.100ms", "1.250s".
std::string FormatLatency(std::chrono::nanoseconds latency);

}  // namespace velto::server

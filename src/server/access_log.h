// The access log and the panic report of the web layer.
//
// Access log: one line per request on a file descriptor (standard output in the program),
// written after the handler in a single write():
//   [velto] 2024/01/02 - 15:04:05 | 302 |     12.345µs |       127.0.0.1 | GET      "/SomePage"
// followed by one "Error #01: <text>" line per error the handler recorded. Status and method
// are coloured only when the descriptor is a terminal. The path is the raw request target, so
// no control character from a request reaches the terminal. Thread-safe.
#pragma once

#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "http/request.h"

namespace velto::server {

class AccessLog {
 public:
  // Logs to `fd`; fd < 0 turns the log off. Colours when `fd` is a terminal.
  explicit AccessLog(int fd);

  bool enabled() const { return fd_ >= 0; }

  // Writes the line for one finished request.
  void Write(const http::Request& request, int status, std::chrono::nanoseconds latency) const;

  // The line without writing it (tests), with the end time given.
  std::string Format(const http::Request& request, int status, std::chrono::nanoseconds latency,
                     std::chrono::system_clock::time_point end) const;

 private:
  int fd_;
  bool colour_;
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

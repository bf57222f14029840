/*
 * Turns finished requests into log lines and escaped exceptions into panic reports. A line is
 * formatted on the calling thread and appended to a shared buffer, which a background thread
 * writes out after a short delay; a full buffer, a flush or debug logging writes it from the
 * calling thread instead. Two mutexes keep batches in order while letting new lines gather during
 * a write. Panic reports bypass the buffer and go straight to standard error.
 */
#include "server/access_log.h"

#include <cxxabi.h>
#include <strings.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "base/local_time.h"
#include "base/log.h"

namespace velto::server {
namespace {

constexpr const char* kReset = "\033[0m";

const char* StatusColour(int status) {
  if (status >= 200 && status < 300) return "\033[97;42m";
  if (status >= 300 && status < 400) return "\033[90;47m";
  if (status >= 400 && status < 500) return "\033[90;43m";
  // Statuses outside 200 to 499 end up here, those below 200 included.
  return "\033[97;41m";
}

// The comparison is case-sensitive: "get" gets the default colour.
const char* MethodColour(std::string_view method) {
  if (method == "GET") return "\033[97;44m";
  if (method == "POST") return "\033[97;46m";
  if (method == "PUT") return "\033[90;43m";
  if (method == "DELETE") return "\033[97;41m";
  if (method == "PATCH") return "\033[97;42m";
  if (method == "HEAD") return "\033[97;45m";
  return "\033[90;47m";
}

// "YYYY/MM/DD - HH:MM:SS" in local time; cached per thread for the current second.
std::string LocalStamp(std::chrono::system_clock::time_point when) {
  return FormatLocalTime(std::chrono::system_clock::to_time_t(when), "%Y/%m/%d - %H:%M:%S");
}

// The reference points to this thread's own copy, which the next call on the same thread may
// overwrite; use it before calling again.
const std::string& CachedStamp(std::chrono::system_clock::time_point when) {
  thread_local std::time_t second = -1;
  thread_local std::string text;
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  if (t != second) {
    second = t;
    text = LocalStamp(when);
  }
  return text;
}

// write may take part of the text: if it takes 60 of 100 bytes, the next turn offers the other 40.
void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;  // a log that cannot be written must not stop serving
    done += static_cast<size_t>(n);
  }
}

std::string Demangle(const char* name) {
  int status = 0;
  // The demangled name is allocated with malloc, hence std::free as the deleter. When demangling
  // fails the raw name is returned.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

// One write per request took a system call and the file's lock, which every network thread
// contends for: the lines wait a moment and go out together.
struct AccessLog::Held {
  Held(int to, std::chrono::milliseconds wait) : fd(to), delay(wait) {
    // Started in the body, once all members exist, since Run uses the mutex and the condition at
    // once.
    thread = std::thread([this] { Run(); });
  }
  ~Held() {
    {
      // Setting stop under mu keeps Run from missing it between its check and its sleep. Run
      // returns without writing, so the Flush after the join writes what is left.
      std::lock_guard lock(mu);
      stop = true;
    }
    wake.notify_one();
    thread.join();
    Flush();
  }

  void Add(std::string_view lines, bool now) {
    std::unique_lock lock(mu);
    // Only the line that ends an empty spell wakes the thread; later ones join the batch whose
    // delay is already running.
    const bool first = pending.empty();
    pending += lines;
    if (now || pending.size() >= AccessLog::kHeldBytes) {
      WriteOut(lock);
    } else if (first) {
      lock.unlock();
      wake.notify_one();
    }
  }

  void Flush() {
    std::unique_lock lock(mu);
    WriteOut(lock);
  }

  // Writes what is pending; `lock` holds mu and is released. Writes keep the order in which
  // lines were taken: the next batch is taken only once this one holds `write_mu`.
  void WriteOut(std::unique_lock<std::mutex>& lock) {
    if (pending.empty()) {
      lock.unlock();
      return;
    }
    std::string batch;
    // Swapping empties pending at once, so the slow write needs no hold on mu.
    batch.swap(pending);
    // Taken while mu is still held, so no later batch can overtake this one. Keep that lock order,
    // mu and then write_mu; releasing mu before the write lets other threads add lines meanwhile.
    std::lock_guard writing(write_mu);
    lock.unlock();
    WriteAll(fd, batch);
  }

  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return stop || !pending.empty(); });
      if (stop) return;
      // Wakes early for stop alone, so lines gather for the full delay. If another thread has
      // written them by then, WriteOut finds nothing and just releases the lock.
      wake.wait_for(lock, delay, [&] { return stop; });
      WriteOut(lock);
      // WriteOut has released mu, which the wait at the top of the loop needs held.
      lock.lock();
    }
  }

  const int fd;
  const std::chrono::milliseconds delay;
  std::mutex mu;  // guards the two below
  std::string pending;
  bool stop = false;
  std::condition_variable wake;
  std::mutex write_mu;  // held while a batch is written
  std::thread thread;
};

AccessLog::AccessLog(int fd, std::chrono::milliseconds delay)
    : fd_(fd),
      colour_(fd >= 0 && ::isatty(fd) == 1),
      held_(fd >= 0 ? std::make_unique<Held>(fd, delay) : nullptr) {}

// Defined here because the header knows Held just by name, and unique_ptr needs the whole type to
// destroy it.
AccessLog::~AccessLog() = default;

void AccessLog::Flush() const {
  if (held_) held_->Flush();
}

std::string FormatLatency(std::chrono::nanoseconds latency) {
  // A negative latency counts as zero.
  const long long ns = latency.count() < 0 ? 0 : static_cast<long long>(latency.count());
  long long unit = 1000;  // µs
  const char* suffix = "µs";
  if (ns >= 1'000'000'000) {
    unit = 1'000'000'000;
    suffix = "s";
  } else if (ns >= 1'000'000) {
    unit = 1'000'000;
    suffix = "ms";
  }
  // Three decimals of the unit, by integer arithmetic (rounded down).
  const long long whole = ns / unit;
  // For 3,100,000 ns the unit is 1,000,000: whole is 3, the remainder 100,000 / 1,000 gives 100,
  // and the text is "3.100ms".
  const long long thousandths = (ns % unit) / (unit / 1000);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld.%03lld%s", whole, thousandths, suffix);
  return buf;
}

std::string AccessLog::Format(const http::Request& request, int status,
                              std::chrono::nanoseconds latency,
                              std::chrono::system_clock::time_point end) const {
  std::string line;
  line.reserve(128 + request.target.size());
  line += "[velto] ";
  line += CachedStamp(end);
  line += " |";
  char buf[64];
  std::snprintf(buf, sizeof buf, " %3d ", status);
  if (colour_) line += StatusColour(status);
  line += buf;
  if (colour_) line += kReset;
  // "µ" is two bytes in UTF-8; pad on the printed width.
  std::string lat = FormatLatency(latency);
  // "12.345µs" is 9 bytes but prints 8 wide, so it gets 5 spaces to fill 13 columns.
  size_t width = lat.size() - (lat.find("µ") != std::string::npos ? 1 : 0);
  line += "| ";
  if (width < 13) line.append(13 - width, ' ');
  line += lat;
  line += " | ";
  // Longer addresses, such as many IPv6 ones, are kept whole and push the rest of the line to the
  // right.
  if (request.clientAddress.size() < 15) line.append(15 - request.clientAddress.size(), ' ');
  line += request.clientAddress;
  line += " |";
  if (colour_) line += MethodColour(request.method);
  line += ' ';
  line += request.method;
  if (request.method.size() < 7) line.append(7 - request.method.size(), ' ');
  line += ' ';
  if (colour_) line += kReset;
  line += " \"";
  line += request.target;
  line += "\"\n";
  for (size_t i = 0; i < request.errors.size(); ++i) {
    std::snprintf(buf, sizeof buf, "Error #%02zu: ", i + 1);
    line += buf;
    line += request.errors[i];
    line += '\n';
  }
  return line;
}

void AccessLog::Write(const http::Request& request, int status,
                      std::chrono::nanoseconds latency) const {
  // Returns before any formatting, so a log that is off costs next to nothing.
  if (!held_) return;
  held_->Add(Format(request, status, latency, std::chrono::system_clock::now()),
             log::Enabled(log::kDebug));
}

std::string FormatPanic(const http::Request& request, std::exception_ptr error) {
  std::string out =
      "[Recovery] panic recovered: " + LocalStamp(std::chrono::system_clock::now()) + "\n";
  out += request.method + " " + request.target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : request.headers) {
    // Header names are compared without regard to case, as HTTP treats them.
    bool secret =
        strcasecmp(name.c_str(), "Authorization") == 0 || strcasecmp(name.c_str(), "Cookie") == 0;
    out += name + ": " + (secret ? std::string("*") : value) + "\r\n";
  }
  out += "\r\n";
  std::string type = "unknown exception";
  std::string what;
  try {
    // Rethrowing is how the type of the held exception is learned; a null pointer skips it and
    // leaves "unknown exception".
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    type = Demangle(typeid(e).name());
    what = e.what();
  } catch (...) {
    // For thrown values not derived from std::exception: throw 42 is reported as "int", without a
    // message.
    if (auto* t = abi::__cxa_current_exception_type()) type = Demangle(t->name());
  }
  out += type;
  if (!what.empty()) out += ": " + what;
  out += "\n(no stack trace: C++ does not keep the stack of the throw site)\n";
  return out;
}

void ReportPanic(const http::Request& request, std::exception_ptr error) {
  WriteAll(STDERR_FILENO, FormatPanic(request, error));
}

}  // namespace velto::server

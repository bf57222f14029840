#include "ops/progress.h"

#include <unistd.h>

#include <string>

namespace velto::ops {
namespace {

void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;  // a display that cannot be drawn must not stop the work
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

Progress::Progress(int fd, std::string label)
    : fd_(fd >= 0 && ::isatty(fd) == 1 ? fd : -1), label_(std::move(label)) {}

void Progress::Start(int64_t total) {
  total_ = total;
  done_ = 0;
  Draw();
}

void Progress::Advance() {
  ++done_;
  if (fd_ < 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (done_ >= total_ || now - last_ >= std::chrono::milliseconds(100)) Draw();
}

void Progress::Draw() {
  if (fd_ < 0) return;
  last_ = std::chrono::steady_clock::now();
  drawn_ = true;
  // "\r" back to the start of the line, "\033[K" erases what an earlier, longer line left.
  WriteAll(fd_, "\r" + label_ + " " + std::to_string(done_) + "/" + std::to_string(total_) +
                    "\033[K");
}

void Progress::Finish() {
  if (fd_ < 0 || !drawn_) return;
  drawn_ = false;
  WriteAll(fd_, "\r\033[K");
}

}  // namespace velto::ops

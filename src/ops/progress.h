// A one-line progress display for the long commands (check, backup): "<label> <done>/<total>"
// redrawn in place at most ten times a second and erased when done. It shows only when its
// descriptor is a terminal, so output sent to a file or a pipe stays clean.
//
// Not thread-safe: one Progress is driven by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace velto::ops {

class Progress {
 public:
  // Draws on `fd` (standard error in the program) when it is a terminal; otherwise does nothing.
  Progress(int fd, std::string label);
  // fd < 0 gives a display that never draws (tests).
  ~Progress() { Finish(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Sets the number of steps and draws "<label> 0/<total>".
  void Start(int64_t total);
  // One more step done; redraws when the last drawing is a tenth of a second old (or at the end).
  void Advance();
  // Erases the line. Called by the destructor too; idempotent.
  void Finish();

  bool shown() const { return fd_ >= 0; }

 private:
  void Draw();
  int fd_;
  std::string label_;
  int64_t total_ = 0;
  int64_t done_ = 0;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace velto::ops

// Stopwatch: seconds since it was started or last read, for the step timings that the
// command line prints and the benchmarks read.
#pragma once

#include <chrono>

class Stopwatch {
 public:
  // Seconds since the start (or the last lap) without restarting.
  double seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
  // Seconds since the start (or the last lap), and starts again.
  double lap() {
    const Clock::time_point now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    start_ = now;
    return elapsed;
  }

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point start_ = Clock::now();
};

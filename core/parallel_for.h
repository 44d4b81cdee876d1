// parallelFor: splits a range of rows over the machine's hardware threads.
#pragma once

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

// Runs fn(begin, end) on contiguous parts of [0, count), one part per hardware thread (at
// most 8), the last part on the calling thread; returns when every part is done. fn must
// not throw.
template <typename Fn>
void parallelFor(int count, Fn fn) {
  const int threads =
      std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, std::min(8, std::max(count, 1)));
  const int chunk = (count + threads - 1) / threads;
  std::vector<std::thread> workers;
  workers.reserve(threads - 1);
  for (int t = 0; t + 1 < threads; ++t) {
    const int begin = t * chunk, end = std::min(count, begin + chunk);
    if (begin >= end) continue;
    try {
      workers.emplace_back([=] { fn(begin, end); });
    } catch (const std::system_error&) {
      fn(begin, end);  // no thread to spare: this part runs here
    }
  }
  const int last = std::min(count, (threads - 1) * chunk);
  if (last < count) fn(last, count);
  for (std::thread& worker : workers) worker.join();
}

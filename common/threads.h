// Threads for the passes that split a large block among the machine's processors.
#pragma once

#include <sched.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace kipp {

// The processors this process may run on, at least 1.
inline unsigned WorkerThreads() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return std::min(static_cast<unsigned>(CPU_COUNT(&set)), 64u);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : std::min(n, 64u);
}

// Runs work(0) .. work(n - 1), each on its own thread (work(0) on the caller's), and returns
// when all have. `work` must not throw.
template <class Work>
void ParallelFor(unsigned n, const Work& work) {
  std::vector<std::jthread> workers;
  workers.reserve(n > 0 ? n - 1 : 0);
  for (unsigned i = 1; i < n; ++i) workers.emplace_back([&work, i] { work(i); });
  if (n > 0) work(0);
}

}  // namespace kipp

// Threads for the passes that split a large block among the machine's processors.
#pragma once

#include <sched.h>

#include <algorithm>
#include <exception>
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

// Threads for the passes that split their work: the processors, when there are enough of them
// for the split to beat one thread's faster loop (its blocks stay in the caches, and the
// decoder runs two slices in one loop); 1 otherwise.
inline constexpr unsigned kMinSplitThreads = 4;
inline unsigned SplitThreads() {
  unsigned n = WorkerThreads();
  return n >= kMinSplitThreads ? n : 1;
}

// Runs work(0) .. work(n - 1), each on its own thread (work(0) on the caller's), and returns
// when all have. Work that no thread could be started for runs on the caller's thread.
// `work` must not throw.
template <class Work>
void ParallelFor(unsigned n, const Work& work) {
  std::vector<std::jthread> workers;
  unsigned started = 1;
  try {
    workers.reserve(n > 0 ? n - 1 : 0);
    for (; started < n; ++started) workers.emplace_back([&work, i = started] { work(i); });
  } catch (const std::exception&) {
    // Out of threads or memory for them: the rest is done here.
  }
  if (n > 0) work(0);
  for (unsigned i = started; i < n; ++i) work(i);
}

}  // namespace kipp

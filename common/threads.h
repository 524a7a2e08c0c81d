// SPDX-License-Identifier: MIT
// Threads for the passes that split a large block among the machine's processors.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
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

// Threads kept waiting for work, so that a pass that splits its work many times pays for
// starting them once. A job is a number of items, work(0) .. work(n - 1), taken by the pool's
// threads in order as they come free; the thread that waits for a job takes items too, so every
// job ends even when no thread could be started. One job at a time, by the holder of a Lease;
// work must not throw.
class WorkerPool {
 public:
  // The right to run jobs on the pool, held by one thread at a time; a thread that cannot
  // have it does its work itself.
  class Lease {
   public:
    explicit Lease(WorkerPool& pool) : pool_(pool), held_(pool.owner_.try_lock()) {}
    ~Lease() {
      if (held_) pool_.owner_.unlock();
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    bool held() const { return held_; }

   private:
    WorkerPool& pool_;
    bool held_;
  };

  explicit WorkerPool(unsigned threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts a job and returns at once; the caller is free until Wait().
  void Start(unsigned n, std::function<void(unsigned)> work);
  // Takes items of the job until none is left, then returns when all have ended.
  void Wait();
  void Run(unsigned n, std::function<void(unsigned)> work) {
    Start(n, std::move(work));
    Wait();
  }

  // The threads of its own (the waiting thread not counted).
  unsigned threads() const { return static_cast<unsigned>(threads_.size()); }

 private:
  void Serve();
  // Runs items of the job until none is left; returns how many it ran.
  unsigned TakeItems();

  std::mutex owner_;  // held by a Lease
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::function<void(unsigned)> work_;  // changed only while no thread is active
  unsigned items_ = 0;
  std::atomic<unsigned> next_{0};
  unsigned done_ = 0;
  unsigned active_ = 0;  // pool threads inside a job
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The process's pool: one thread less than the processors it may run on, the caller being the
// last.
WorkerPool& SharedPool();

// Runs work(0) .. work(n - 1) on the process's pool, or on this thread while another holds
// the pool, and returns when all have. `work` must not throw.
template <class Work>
void ParallelFor(unsigned n, const Work& work) {
  WorkerPool& pool = SharedPool();
  WorkerPool::Lease lease(pool);
  if (n == 1 || !lease.held()) {
    for (unsigned i = 0; i < n; ++i) work(i);
    return;
  }
  pool.Run(n, [&work](unsigned i) { work(i); });
}

}  // namespace kipp

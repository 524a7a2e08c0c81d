// SPDX-License-Identifier: MIT
// Threads for the passes that split a large input among processors. Each coder owns its pool,
// started when a pass first splits its work, with the number of threads the coder was given.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kipp {

// The processors this process may run on, at least 1 and at most 64.
unsigned ProcessorCount();

// The threads a coder given `requested` threads uses: requested, 0 standing for the processors;
// from kMinSplitThreads on, where the split beats one thread's faster loop (its blocks stay in
// the caches, and the decoder runs two slices in one loop); 1 below.
inline constexpr unsigned kMinSplitThreads = 4;
inline constexpr unsigned kMaxThreads = 64;
unsigned SplitThreads(unsigned requested);

// Threads kept waiting for work, so that a pass that splits its work many times pays for
// starting them once. A job is a number of items, work(0) .. work(n - 1), taken by the pool's
// threads in order as they come free; the thread that waits for a job takes items too, so every
// job ends even when no thread could be started. One job at a time, started and waited for by
// one thread; work must not throw.
class WorkerPool {
 public:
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

// A coder's threads: the count it uses, and its pool of one thread less, started on first use.
class Threads {
 public:
  explicit Threads(unsigned requested) : count_(SplitThreads(requested)) {}

  unsigned count() const { return count_; }
  // The pool; nullptr for a coder of one thread.
  WorkerPool* pool() {
    if (count_ > 1 && !pool_) pool_ = std::make_unique<WorkerPool>(count_ - 1);
    return pool_.get();
  }

 private:
  unsigned count_;
  std::unique_ptr<WorkerPool> pool_;
};

// Runs work(0) .. work(n - 1) on `pool`, or on this thread when there is none, and returns when
// all have. `work` must not throw.
template <class Work>
void ParallelFor(WorkerPool* pool, unsigned n, const Work& work) {
  if (pool == nullptr || n == 1) {
    for (unsigned i = 0; i < n; ++i) work(i);
    return;
  }
  pool->Run(n, [&work](unsigned i) { work(i); });
}

}  // namespace kipp

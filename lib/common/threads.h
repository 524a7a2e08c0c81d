// SPDX-License-Identifier: MIT
// Threads for the passes that split a large input among processors. Each coder owns its pool,
// started when a pass first splits its work, with the number of threads the coder was given.
#pragma once

#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace kipp {

// The processors this process may run on, at least 1 and at most 64.
unsigned ProcessorCount();

// The threads a coder given `requested` threads uses: requested, 0 standing for the processors,
// and kMaxThreads at most; 1 where threads cannot be started.
inline constexpr unsigned kMaxThreads = 64;
unsigned SplitThreads(unsigned requested);

#if KIPP_HAVE_AFFINITY
// The processor where the i-th thread (1, 2, ...) that a pool starts from processor `home`
// begins: the i-th of `allowed` after home, round and round; -1 where fewer than two are
// allowed. A new thread starts beside the one that made it, and the scheduler of some machines
// leaves the two on one processor for tens of milliseconds while another idles.
int ProcessorApart(const cpu_set_t& allowed, int home, unsigned i);
#endif

// Threads kept waiting for work, so that a pass that splits its work many times pays for
// starting them once. A job is a number of items, work(0) .. work(n - 1), taken by the pool's
// threads in order as they come free; the thread that waits for a job takes items too, so every
// job ends even when no thread could be started. One job at a time, started and waited for by
// one thread. An exception that an item throws (memory that cannot be had) ends that item
// alone: it is kept, the job's other items still run, and Wait throws it on the waiting thread
// once all have ended, so that none leaves a pool's thread.
//
// An item may also be told which worker runs it: 0 for the waiting thread, 1 .. threads() for
// the pool's own, so that each keeps buffers of its own. A buffer that one thread writes and
// another writes next moves between their caches line by line, which costs more than the work.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  using Work = std::function<void(unsigned item, unsigned worker)>;

  // Starts a job and returns at once; the caller is free until Wait().
  void Start(unsigned n, Work work);
  void Start(unsigned n, std::function<void(unsigned)> work) {
    Start(n, [work = std::move(work)](unsigned i, unsigned) { work(i); });
  }
  // Takes items of the job until none is left, then returns when all have ended; then throws
  // the first exception that an item threw, if one did.
  void Wait();
  // Runs the next item of the job on this thread, the caller's, when there is one and
  // `allowed(i)` holds for it; returns whether it ran one. For a caller that uses the items'
  // results in order and has none ready.
  template <class Allowed>
  bool TakeOneIf(const Allowed& allowed) {
    unsigned i = next_.load(std::memory_order_relaxed);
    while (i < items_ && allowed(i)) {
      if (next_.compare_exchange_weak(i, i + 1, std::memory_order_relaxed)) {
        RunItem(i, 0);
        ++caller_ran_;
        return true;
      }
    }
    return false;
  }
  // No job follows the one running, or the next one started: the threads end as soon as they
  // find no item of it left, while the caller goes on, so that the pool's destruction does not
  // wait for them to end. A job started later still runs, on the waiting thread.
  void Retire();

  void Run(unsigned n, Work work) {
    Start(n, std::move(work));
    Wait();
  }
  void Run(unsigned n, std::function<void(unsigned)> work) {
    Start(n, std::move(work));
    Wait();
  }

  // Whether Retire was called: the threads end, and jobs run on the waiting thread alone.
  bool retired() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return retiring_;
  }

  // The threads of its own (the waiting thread not counted).
  unsigned threads() const { return static_cast<unsigned>(threads_.size()); }
  // The workers that may run an item: its threads and the waiting one.
  unsigned workers() const { return threads() + 1; }

 private:
  void Serve(unsigned worker);
  // Runs item i on `worker`, keeping the exception it throws for Wait.
  void RunItem(unsigned i, unsigned worker);
  // Runs items of the job on `worker` until none is left; returns how many it ran.
  unsigned TakeItems(unsigned worker);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  Work work_;  // changed only while no thread is active
  unsigned items_ = 0;
  std::atomic<unsigned> next_{0};
  unsigned done_ = 0;
  unsigned caller_ran_ = 0;     // items of the job that the caller ran through TakeOneIf
  unsigned active_ = 0;         // pool threads inside a job
  std::exception_ptr failure_;  // the first exception of the job's items; under mutex_
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
  bool retiring_ = false;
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
  // For a coder used again: a pool whose threads were retired is made again when next needed;
  // one that was not is kept, threads and all.
  void Renew() {
    if (pool_ && pool_->retired()) pool_.reset();
  }

 private:
  unsigned count_;
  std::unique_ptr<WorkerPool> pool_;
};

// Runs work(0) .. work(n - 1) on `pool`, or on this thread when there is none, and returns when
// all have; work(i, worker) when it takes the worker too (0 .. pool->workers() - 1, or 0).
// An exception thrown by `work` reaches the caller once every item has ended.
template <class Work>
void ParallelFor(WorkerPool* pool, unsigned n, const Work& work) {
  constexpr bool kTakesWorker = std::is_invocable_v<const Work&, unsigned, unsigned>;
  auto run = [&work](unsigned i, unsigned worker) {
    if constexpr (kTakesWorker) {
      work(i, worker);
    } else {
      work(i);
    }
  };
  if (pool == nullptr || n == 1) {
    for (unsigned i = 0; i < n; ++i) run(i, 0);
    return;
  }
  pool->Run(n, WorkerPool::Work(run));
}

}  // namespace kipp

// SPDX-License-Identifier: MIT
#include "lib/common/threads.h"

#include <sched.h>

#include <algorithm>
#include <exception>

namespace kipp {

unsigned ProcessorCount() {
#if KIPP_HAVE_AFFINITY
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return std::min(static_cast<unsigned>(CPU_COUNT(&set)), kMaxThreads);
  }
#endif
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : std::min(n, kMaxThreads);
}

unsigned SplitThreads(unsigned requested) {
  if (!KIPP_HAVE_THREADS) return 1;
  return requested == 0 ? ProcessorCount() : std::min(requested, kMaxThreads);
}

#if KIPP_HAVE_AFFINITY
int ProcessorApart(const cpu_set_t& allowed, int home, unsigned i) {
  const int n = CPU_COUNT(&allowed);
  if (n < 2) return -1;
  // From home on, round and round, to the i-th allowed one (i counted modulo their number).
  unsigned left = (i - 1) % static_cast<unsigned>(n) + 1;
  int c = home < 0 || home >= CPU_SETSIZE ? CPU_SETSIZE - 1 : home;
  while (true) {
    c = (c + 1) % CPU_SETSIZE;
    if (CPU_ISSET(c, &allowed) && --left == 0) return c;
  }
}
#endif

namespace {

#if KIPP_HAVE_AFFINITY
// Moves the calling thread, the i-th that a pool started from processor `home`, to its own
// processor, and leaves it free to run on all it could run on before, as it was. Where the
// move fails, the thread stays where it is. (Giving the set back fails only where the
// processors allowed have shrunk in between; the thread then stays held to the one.)
void MoveApart(int home, unsigned i) {
  cpu_set_t allowed;
  if (home < 0 || sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  const int to = ProcessorApart(allowed, home, i);
  if (to < 0 || to == sched_getcpu()) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(to, &one);
  if (sched_setaffinity(0, sizeof one, &one) == 0) sched_setaffinity(0, sizeof allowed, &allowed);
}

int CurrentProcessor() { return sched_getcpu(); }
#else
// Without the calls, the threads stay where the system starts them.
void MoveApart(int, unsigned) {}
int CurrentProcessor() { return -1; }
#endif

}  // namespace

WorkerPool::WorkerPool(unsigned threads) {
  try {
    threads_.reserve(threads);
    const int home = CurrentProcessor();
    for (unsigned i = 0; i < threads; ++i) {
      threads_.emplace_back([this, i, home] {
        MoveApart(home, i + 1);
        Serve(i + 1);
      });
    }
  } catch (const std::exception&) {
    // Out of threads or memory for them: the pool works with those it has, or with none.
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::Start(unsigned n, Work work) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // A thread of the job before may still be on its way out.
    idle_.wait(lock, [&] { return active_ == 0; });
    work_ = std::move(work);
    items_ = n;
    done_ = 0;
    next_.store(0, std::memory_order_relaxed);
    ++generation_;
  }
  if (n > 0) wake_.notify_all();
}

void WorkerPool::RunItem(unsigned i, unsigned worker) {
  try {
    work_(i, worker);
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failure_) failure_ = std::current_exception();
  }
}

unsigned WorkerPool::TakeItems(unsigned worker) {
  unsigned ran = 0;
  for (unsigned i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < items_; ++ran) RunItem(i, worker);
  return ran;
}

void WorkerPool::Wait() {
  unsigned ran = TakeItems(0) + caller_ran_;
  caller_ran_ = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  done_ += ran;
  idle_.wait(lock, [&] { return done_ == items_; });
  if (failure_) {
    std::exception_ptr failure = std::move(failure_);
    failure_ = nullptr;
    lock.unlock();
    std::rethrow_exception(failure);
  }
}

void WorkerPool::Retire() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    retiring_ = true;
  }
  wake_.notify_all();
}

void WorkerPool::Serve(unsigned worker) {
  std::uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || retiring_ || generation_ != seen; });
    // Retiring, a thread still takes part in the job it has not seen yet.
    if (stopping_ || generation_ == seen) return;
    seen = generation_;
    ++active_;
    lock.unlock();
    unsigned ran = TakeItems(worker);
    lock.lock();
    done_ += ran;
    --active_;
    if (done_ == items_ || active_ == 0) idle_.notify_all();
  }
}

}  // namespace kipp

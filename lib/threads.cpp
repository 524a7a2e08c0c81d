// SPDX-License-Identifier: MIT
#include "lib/threads.h"

#include <sched.h>

#include <algorithm>
#include <exception>

namespace kipp {

unsigned ProcessorCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return std::min(static_cast<unsigned>(CPU_COUNT(&set)), kMaxThreads);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : std::min(n, kMaxThreads);
}

unsigned SplitThreads(unsigned requested) {
  return requested == 0 ? ProcessorCount() : std::min(requested, kMaxThreads);
}

WorkerPool::WorkerPool(unsigned threads) {
  try {
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this, i] { Serve(i + 1); });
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

unsigned WorkerPool::TakeItems(unsigned worker) {
  unsigned ran = 0;
  for (unsigned i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < items_; ++ran) work_(i, worker);
  return ran;
}

void WorkerPool::Wait() {
  unsigned ran = TakeItems(0) + caller_ran_;
  caller_ran_ = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  done_ += ran;
  idle_.wait(lock, [&] { return done_ == items_; });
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

// SPDX-License-Identifier: MIT
// The pool of worker threads: every item of a job runs once, whatever the number of threads
// (none included), a job started leaves the caller free until it waits, an item's worker is one
// thread; and each coder's threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/threads.h"

namespace kipp::test {
namespace {

TEST(WorkerPool, RunsEveryItemOnceOnAnyNumberOfThreads) {
  for (unsigned threads : {0u, 1u, 3u, 8u}) {
    WorkerPool pool(threads);
    EXPECT_EQ(pool.threads(), threads);
    // Jobs one after another, of fewer, as many and more items than threads.
    for (unsigned items : {0u, 1u, 2u, 7u, 64u, 1000u}) {
      std::vector<std::atomic<int>> runs(items);
      pool.Run(items, [&](unsigned i) { runs[i].fetch_add(1); });
      for (unsigned i = 0; i < items; ++i) ASSERT_EQ(runs[i].load(), 1) << threads << " threads, item " << i << " of " << items;
    }
  }
}

// An item told its worker may keep a buffer of that worker's: the index is below workers(), 0
// is the waiting caller, and one index is one thread, never two at once.
TEST(WorkerPool, AWorkerIndexIsOneThread) {
  for (unsigned threads : {0u, 1u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    WorkerPool pool(threads);
    ASSERT_EQ(pool.workers(), threads + 1);
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<std::atomic<int>> busy(pool.workers());
    std::vector<std::thread::id> thread_of(pool.workers());
    std::mutex mutex;
    std::atomic<int> wrong{0};
    for (int job = 0; job < 3; ++job) {
      pool.Run(300, [&](unsigned, unsigned worker) {
        if (worker >= busy.size()) {
          wrong.fetch_add(1);
          return;
        }
        if (busy[worker].exchange(1) != 0) wrong.fetch_add(1);
        {
          std::lock_guard<std::mutex> lock(mutex);
          if (thread_of[worker] == std::thread::id{}) thread_of[worker] = std::this_thread::get_id();
          if (thread_of[worker] != std::this_thread::get_id()) wrong.fetch_add(1);
          if ((worker == 0) != (std::this_thread::get_id() == caller)) wrong.fetch_add(1);
        }
        std::this_thread::yield();
        busy[worker].store(0);
      });
    }
    EXPECT_EQ(wrong.load(), 0);
  }
  // Without a pool, the caller is worker 0.
  unsigned most = 0;
  ParallelFor(nullptr, 5, [&](unsigned, unsigned worker) { most = std::max(most, worker); });
  EXPECT_EQ(most, 0u);
}

TEST(WorkerPool, AStartedJobRunsWhileTheCallerWorks) {
  WorkerPool pool(2);
  // A job of one item too, when the threads already sleep: the caller waits for it without
  // taking it.
  pool.Run(2, [](unsigned) {});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::atomic<bool> ran{false};
  pool.Start(1, [&](unsigned) { ran.store(true); });
  for (int spins = 0; !ran.load() && spins < 2000; ++spins) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(ran.load());
  pool.Wait();

  std::atomic<bool> caller_done{false};
  std::atomic<int> seen_before_wait{0};
  pool.Start(2, [&](unsigned) {
    // The items wait for the caller, which is free until it waits itself.
    while (!caller_done.load()) std::this_thread::yield();
    seen_before_wait.fetch_add(1);
  });
  caller_done.store(true);
  pool.Wait();
  EXPECT_EQ(seen_before_wait.load(), 2);
}

TEST(WorkerPool, ItemsMayWaitForEachOther) {
  // Items taken in order: a later item waiting for an earlier one never blocks it, as long as
  // the pool has a thread besides the waiting caller's.
  WorkerPool pool(3);
  constexpr unsigned kItems = 200;
  std::atomic<unsigned> done{0};
  pool.Run(kItems, [&](unsigned i) {
    while (done.load() + 4 <= i) std::this_thread::yield();
    done.fetch_add(1);
  });
  EXPECT_EQ(done.load(), kItems);
}

// A retired pool's threads end once the job they are in has no item left; that job, and any
// started after, still runs every item once (the later ones on the waiting thread).
TEST(WorkerPool, ARetiredPoolRunsEveryItemOfLaterJobs) {
  for (unsigned threads : {1u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    for (bool during_job : {true, false}) {
      WorkerPool pool(threads);
      std::vector<std::atomic<int>> runs(500);
      if (during_job) {
        pool.Start(500, [&](unsigned i) {
          std::this_thread::sleep_for(std::chrono::microseconds(20));
          runs[i].fetch_add(1);
        });
        pool.Retire();
        pool.Wait();
      } else {
        pool.Run(500, [&](unsigned i) { runs[i].fetch_add(1); });
        pool.Retire();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      for (unsigned i = 0; i < 500; ++i) ASSERT_EQ(runs[i].load(), 1) << "item " << i;
      for (unsigned items : {1u, 64u}) {
        std::vector<std::atomic<int>> later(items);
        pool.Run(items, [&](unsigned i, unsigned worker) {
          if (worker < pool.workers()) later[i].fetch_add(1);
        });
        for (unsigned i = 0; i < items; ++i) ASSERT_EQ(later[i].load(), 1) << "later job, item " << i;
      }
    }
  }
}

// A coder's threads: those it was given, the processors for 0, and one thread where there are
// too few for a split to pay.
TEST(Threads, CountFollowsTheRequest) {
  struct Case {
    unsigned requested;
    unsigned used;
  };
  const Case cases[] = {{1, 1}, {2, 2}, {3, 3}, {16, 16}, {1000, kMaxThreads}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    Threads threads(c.requested);
    EXPECT_EQ(threads.count(), c.used);
    // One thread has no pool; more have one of a thread less, the caller being the last.
    if (c.used == 1) {
      EXPECT_EQ(threads.pool(), nullptr);
    } else {
      ASSERT_NE(threads.pool(), nullptr);
      EXPECT_EQ(threads.pool()->threads(), c.used - 1);
    }
  }
  const unsigned processors = ProcessorCount();
  EXPECT_EQ(Threads(0).count(), processors);
}

// Pools belong to their coders: two used at once from two threads each run their own items.
TEST(Threads, PoolsOfTwoCodersRunAtOnce) {
  auto run = [](unsigned threads, std::vector<int>* runs) {
    Threads own(threads);
    ParallelFor(own.pool(), static_cast<unsigned>(runs->size()), [&](unsigned i) { ++(*runs)[i]; });
  };
  std::vector<int> a(500, 0), b(500, 0);
  std::thread first(run, 4u, &a);
  std::thread second(run, 8u, &b);
  first.join();
  second.join();
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i], 1) << i;
    ASSERT_EQ(b[i], 1) << i;
  }
  // Without a pool, the caller runs them all.
  std::vector<int> c(10, 0);
  const std::thread::id self = std::this_thread::get_id();
  bool elsewhere = false;
  ParallelFor(nullptr, 10, [&](unsigned i) {
    ++c[i];
    if (std::this_thread::get_id() != self) elsewhere = true;
  });
  EXPECT_FALSE(elsewhere);
  for (int r : c) EXPECT_EQ(r, 1);
}

}  // namespace
}  // namespace kipp::test

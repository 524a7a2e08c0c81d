// SPDX-License-Identifier: MIT
// The pool of worker threads: every item of a job runs once, whatever the number of threads
// (none included), a job started leaves the caller free until it waits, and a second thread that
// asks for the pool while one holds it does its work itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/threads.h"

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

TEST(WorkerPool, ASecondHolderWorksOnItsOwnThread) {
  WorkerPool::Lease held(SharedPool());
  ASSERT_TRUE(held.held());
  // Another thread cannot have the pool now: its ParallelFor runs every item itself.
  std::thread other([] {
    WorkerPool::Lease second(SharedPool());
    EXPECT_FALSE(second.held());
    const std::thread::id self = std::this_thread::get_id();
    std::vector<int> runs(16, 0);
    bool elsewhere = false;
    ParallelFor(16, [&](unsigned i) {
      ++runs[i];
      if (std::this_thread::get_id() != self) elsewhere = true;
    });
    EXPECT_FALSE(elsewhere);
    for (int r : runs) EXPECT_EQ(r, 1);
  });
  other.join();
}

}  // namespace
}  // namespace kipp::test

// SPDX-License-Identifier: MIT
// The pool of worker threads: every item of a job runs once, whatever the number of threads
// (none included), a job started leaves the caller free until it waits, an item's worker is one
// thread, an item's exception reaches the thread that waits; and each coder's threads.
#include "lib/common/threads.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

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
      for (unsigned i = 0; i < items; ++i)
        ASSERT_EQ(runs[i].load(), 1) << threads << " threads, item " << i << " of " << items;
    }
  }
}

// An item told its worker may keep a buffer of that worker's: the index is below workers(), 0
// is the waiting caller, and one index is one thread, never two at once.
// An item that throws ends itself alone: the job's other items run, Wait throws the first
// exception on the waiting thread once all have ended, and the pool takes the next job.
TEST(WorkerPool, AnItemsExceptionReachesTheWaitingThread) {
  for (unsigned threads : {0u, 1u, 3u, 8u}) {
    WorkerPool pool(threads);
    std::vector<std::atomic<int>> runs(200);
    EXPECT_THROW(pool.Run(200,
                          [&](unsigned i) {
                            runs[i].fetch_add(1);
                            if (i % 50 == 7) throw std::bad_alloc();
                          }),
                 std::bad_alloc)
        << threads << " threads";
    for (unsigned i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << threads << " threads, item " << i;
    std::atomic<int> next{0};
    pool.Run(64, [&](unsigned) { next.fetch_add(1); });
    EXPECT_EQ(next.load(), 64) << threads << " threads";
  }
}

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

cpu_set_t CpuSet(std::initializer_list<int> cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  return set;
}

// A pool's threads begin on the processors after the caller's, counted among those allowed,
// round and round; none is chosen where one processor is allowed.
TEST(ProcessorApart, CountsOnFromHomeAmongTheAllowed) {
  struct Case {
    std::initializer_list<int> allowed;
    int home;
    unsigned i;
    int want;
  };
  const Case cases[] = {
      {{0, 1}, 0, 1, 1},
      {{0, 1}, 1, 1, 0},
      {{0, 1}, 0, 2, 0},
      {{0, 1, 2, 3}, 2, 1, 3},
      {{0, 1, 2, 3}, 2, 3, 1},
      {{0, 1, 2, 3}, 0, 13, 1},
      {{2, 5, 9}, 5, 1, 9},
      {{2, 5, 9}, 5, 2, 2},
      {{2, 5, 9}, 5, 3, 5},
      // home not among them: the first after it is the first allowed above it
      {{2, 5, 9}, 4, 1, 5},
      {{2, 5, 9}, 4, 2, 9},
      {{2, 5, 9}, 10, 1, 2},
      {{2, 5, 9}, 0, 1, 2},
      {{7, 63, 64, 1000}, 64, 1, 1000},
      {{7, 63, 64, 1000}, 1000, 1, 7},
      {{3}, 3, 1, -1},
      {{3}, 0, 1, -1},
      {{}, 0, 1, -1},
  };
  for (const Case& c : cases) {
    const cpu_set_t allowed = CpuSet(c.allowed);
    EXPECT_EQ(ProcessorApart(allowed, c.home, c.i), c.want) << "home " << c.home << ", thread " << c.i;
  }
}

// Each thread of a pool may run wherever the thread that made the pool could when it made it,
// however it was moved at its start: none is left held to one processor.
TEST(WorkerPool, ItsThreadsMayRunWhereTheirMakerMay) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &original)) cpus.push_back(c);
  }
  // The processors of this process, its first two and its first alone.
  std::vector<cpu_set_t> masks{original};
  if (cpus.size() > 2) masks.push_back(CpuSet({cpus[0], cpus[1]}));
  if (cpus.size() > 1) masks.push_back(CpuSet({cpus[0]}));
  for (const cpu_set_t& mask : masks) {
    SCOPED_TRACE(CPU_COUNT(&mask));
    ASSERT_EQ(sched_setaffinity(0, sizeof mask, &mask), 0);
    for (unsigned threads : {1u, 3u}) {
      WorkerPool pool(threads);
      // One item a worker, each waiting for the others, so that every thread takes one.
      const unsigned workers = pool.workers();
      std::atomic<unsigned> arrived{0};
      std::vector<cpu_set_t> seen(workers);
      std::vector<int> got(workers, -1);
      pool.Run(workers, [&](unsigned, unsigned worker) {
        got[worker] = sched_getaffinity(0, sizeof seen[worker], &seen[worker]);
        arrived.fetch_add(1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (arrived.load() < workers && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      });
      ASSERT_EQ(arrived.load(), workers);
      for (unsigned w = 0; w < workers; ++w) {
        ASSERT_EQ(got[w], 0) << "worker " << w;
        EXPECT_TRUE(CPU_EQUAL(&seen[w], &mask))
            << threads << " threads, worker " << w << " may run on " << CPU_COUNT(&seen[w]) << " processors";
      }
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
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

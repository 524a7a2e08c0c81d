// SPDX-License-Identifier: MIT
// The library under an allocator that fails its Nth allocation, for every N of a call (every
// one of the first, then a sample): on one thread and on several, where the failure may come on
// a pool's thread, or in starting one. Every call then either succeeds with the right bytes or
// reports KIPP_ERROR_OUT_OF_MEMORY; none aborts, hangs or reports success with other bytes, and
// a coder that ran out of memory reports it for its later calls too.
//
// The allocator (tests/support/failing_allocator.cpp) replaces the global operator new of this
// test program alone.
#include <gtest/gtest.h>
#include <kipp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "lib/common/threads.h"
#include "tests/support/failing_allocator.h"
#include "tests/support/random.h"
#include "tests/support/string_sink.h"

namespace kipp::test {
namespace {

// A pool whose threads cannot all be started, for want of memory for them: it works with those
// it has, and the thread that waits runs what they leave, however many are missing.
TEST(AllocationFailure, APoolRunsEveryItemOnTheThreadsThatCouldStart) {
  // The pool's allocations: its list of threads, then the state of each of the eight.
  for (long n = 1; n <= 9; ++n) {
    std::optional<WorkerPool> pool;  // in place: the pool's own allocations alone are counted
    {
      FailingAllocation failing(n);
      pool.emplace(8);
    }
    EXPECT_LT(pool->threads(), 8u) << "allocation " << n << " fails";
    std::vector<std::atomic<int>> runs(100);
    pool->Run(100, [&](unsigned i) { runs[i].fetch_add(1); });
    for (unsigned i = 0; i < runs.size(); ++i)
      ASSERT_EQ(runs[i].load(), 1) << "allocation " << n << " fails, item " << i;
  }
}

struct Outcome {
  kipp_status status;
  std::string bytes;
};

// An input read through a callback, from memory.
struct Memory {
  const std::string& bytes;
  static std::int64_t Read(void* opaque, void* buffer, std::size_t n, std::uint64_t offset) {
    const std::string& b = static_cast<Memory*>(opaque)->bytes;
    const std::size_t size =
        offset >= b.size() ? 0 : std::min<std::size_t>(n, b.size() - static_cast<std::size_t>(offset));
    if (size > 0) std::memcpy(buffer, b.data() + offset, size);
    return static_cast<std::int64_t>(size);
  }
};

// The sink's and the strings' own allocations are made before the failing one is armed: only
// the library's count.
Outcome OneShotCompress(const std::string& input, unsigned threads, long fail_at) {
  std::string archive(kipp_compress_bound(input.size()), '\0');
  std::size_t written = 0;
  kipp_status status;
  {
    FailingAllocation failing(fail_at);
    status = kipp_compress(input.data(), input.size(), archive.data(), archive.size(), &written, threads);
  }
  archive.resize(written);
  return {status, archive};
}

Outcome OneShotDecompress(const std::string& archive, std::size_t size, unsigned threads, long fail_at) {
  std::string out(size, '\0');
  std::size_t written = 0;
  kipp_status status;
  {
    FailingAllocation failing(fail_at);
    status = kipp_decompress(archive.data(), archive.size(), out.data(), out.size(), &written, threads);
  }
  out.resize(written);
  return {status, out};
}

// A sink with its room reserved, so that taking bytes allocates nothing.
struct Reserved {
  std::string bytes;
  static std::size_t Take(void* opaque, const void* data, std::size_t n) {
    std::string& b = static_cast<Reserved*>(opaque)->bytes;
    if (b.size() + n > b.capacity()) return 0;
    b.append(static_cast<const char*>(data), n);
    return n;
  }
};

// The streaming encoder over a read callback: create, both passes, and a later call that must
// report the failure again.
Outcome StreamingCompress(const std::string& input, unsigned threads, long fail_at) {
  Memory memory{input};
  Reserved sink;
  sink.bytes.reserve(kipp_compress_bound(input.size()));
  kipp_status status = KIPP_OK;
  kipp_encoder* encoder;
  {
    FailingAllocation failing(fail_at);
    encoder = kipp_encoder_create(threads);
    if (encoder == nullptr) return {KIPP_ERROR_OUT_OF_MEMORY, {}};
    kipp_encoder_set_sink(encoder, &Reserved::Take, &sink);
    status = kipp_encoder_count_from(encoder, &Memory::Read, &memory);
    if (status == KIPP_OK) status = kipp_encoder_build(encoder);
    if (status == KIPP_OK) status = kipp_encoder_code_from(encoder, &Memory::Read, &memory);
  }
  if (status == KIPP_ERROR_OUT_OF_MEMORY) {
    EXPECT_EQ(kipp_encoder_finish(encoder), KIPP_ERROR_OUT_OF_MEMORY);
  }
  kipp_encoder_free(encoder);
  return {status, sink.bytes};
}

// The streaming decoder in pieces, or reading through a callback.
Outcome StreamingDecompress(const std::string& archive, std::size_t size, unsigned threads, bool pieces, long fail_at) {
  Memory memory{archive};
  Reserved sink;
  sink.bytes.reserve(size);
  kipp_status status = KIPP_OK;
  kipp_decoder* decoder;
  {
    FailingAllocation failing(fail_at);
    decoder = kipp_decoder_create(threads);
    if (decoder == nullptr) return {KIPP_ERROR_OUT_OF_MEMORY, {}};
    kipp_decoder_set_sink(decoder, &Reserved::Take, &sink);
    if (pieces) {
      const std::size_t piece = std::size_t{3} << 20;
      for (std::size_t at = 0; at < archive.size() && status == KIPP_OK; at += piece) {
        status = kipp_decoder_update(decoder, archive.data() + at, std::min(piece, archive.size() - at));
      }
      if (status == KIPP_OK) status = kipp_decoder_finish(decoder);
    } else {
      status = kipp_decoder_run_from(decoder, &Memory::Read, &memory);
    }
  }
  if (status == KIPP_ERROR_OUT_OF_MEMORY) {
    EXPECT_EQ(kipp_decoder_finish(decoder), KIPP_ERROR_OUT_OF_MEMORY);
  }
  kipp_decoder_free(decoder);
  return {status, sink.bytes};
}

// The Ns to fail: every one of the first 48, then about 40 more up to the count of a whole call.
std::vector<long> AllocationsToFail(long count) {
  std::vector<long> ns;
  for (long n = 1; n <= std::min(count, 48L); ++n) ns.push_back(n);
  for (long n = 49; n <= count; n += std::max(1L, (count - 48) / 40)) ns.push_back(n);
  if (count > 48) ns.push_back(count);
  return ns;
}

struct Call {
  const char* name;
  unsigned threads;
  Outcome (*run)(const std::string& input, const std::string& archive, unsigned threads, long fail_at);
  bool decodes;  // the right bytes are the input; else the archive
};

// Inputs large enough that each call splits its work among its threads: 5 MiB of random bytes,
// whose data section is past the size from which the decoder splits it.
TEST(AllocationFailure, EveryCallSucceedsOrReportsOutOfMemory) {
  SplitMix64 random(41);
  std::string input(std::size_t{5} << 20, '\0');
  for (char& c : input) c = static_cast<char>(random.Below(200));
  const Outcome reference = OneShotCompress(input, 1, 0);
  ASSERT_EQ(reference.status, KIPP_OK);
  const std::string& archive = reference.bytes;
  const Call calls[] = {
      {"kipp_compress", 1,
       [](const std::string& i, const std::string&, unsigned t, long n) { return OneShotCompress(i, t, n); }, false},
      {"kipp_compress", 4,
       [](const std::string& i, const std::string&, unsigned t, long n) { return OneShotCompress(i, t, n); }, false},
      {"streaming encoder", 4,
       [](const std::string& i, const std::string&, unsigned t, long n) { return StreamingCompress(i, t, n); }, false},
      {"kipp_decompress", 1,
       [](const std::string& i, const std::string& a, unsigned t, long n) {
         return OneShotDecompress(a, i.size(), t, n);
       },
       true},
      {"kipp_decompress", 4,
       [](const std::string& i, const std::string& a, unsigned t, long n) {
         return OneShotDecompress(a, i.size(), t, n);
       },
       true},
      {"decoder in pieces", 4,
       [](const std::string& i, const std::string& a, unsigned t, long n) {
         return StreamingDecompress(a, i.size(), t, true, n);
       },
       true},
      {"decoder from a callback", 4,
       [](const std::string& i, const std::string& a, unsigned t, long n) {
         return StreamingDecompress(a, i.size(), t, false, n);
       },
       true},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(std::string(call.name) + " on " + std::to_string(call.threads) + " threads");
    const std::string& right = call.decodes ? input : archive;
    const Outcome whole = call.run(input, archive, call.threads, 0);
    ASSERT_EQ(whole.status, KIPP_OK);
    ASSERT_TRUE(whole.bytes == right);
    const long count = FailingAllocation::Count();
    int failed = 0;
    for (long n : AllocationsToFail(count)) {
      SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(count) + " fails");
      const Outcome outcome = call.run(input, archive, call.threads, n);
      if (outcome.status == KIPP_OK) {
        EXPECT_TRUE(outcome.bytes == right) << outcome.bytes.size() << " bytes";
      } else {
        EXPECT_EQ(outcome.status, KIPP_ERROR_OUT_OF_MEMORY);
        ++failed;
      }
    }
    EXPECT_GT(failed, 0) << "no failed allocation reached the call";
  }
}

}  // namespace
}  // namespace kipp::test

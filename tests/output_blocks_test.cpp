// SPDX-License-Identifier: MIT
// The decoder's Output hands a sink whole blocks whatever sizes the bytes come in, so that a
// sink fails at the same block as when they come one at a time, and it says which block that
// was; in memory it fills the caller's buffer and fails at the first byte that does not fit.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/decode/output.h"
#include "tests/support/string_sink.h"

namespace kipp::test {
namespace {

constexpr std::size_t kBlock = kOutputBlockSize;

// The stream's bytes: 0, 1, 2, ... modulo 251.
std::vector<std::uint8_t> Stream(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
  return bytes;
}

struct Outcome {
  bool ok = true;
  std::string taken;
  std::uint64_t failed_last = 0;
  bool whole_blocks = true;
};

// Puts `size` bytes in pieces of the given sizes (cycling) into an Output that collects
// `collect` blocks and whose sink has room for `room` bytes.
Outcome PutInPieces(std::size_t size, const std::vector<std::size_t>& pieces, std::size_t room,
                    std::size_t collect = 1) {
  LimitedSink sink{room, {}};
  Output output(Sink{&LimitedSink::Take, &sink});
  output.CollectBlocks(collect);
  const std::vector<std::uint8_t> bytes = Stream(size);
  bool ok = true;
  for (std::size_t k = 0, at = 0; at < size && ok; ++k) {
    std::size_t n = std::min(pieces[k % pieces.size()], size - at);
    ok = n == 1 ? output.Put(bytes[at]) : output.Write({bytes.data() + at, n});
    at += n;
  }
  if (ok) ok = output.Flush();
  return {ok, sink.taken, ok ? 0 : output.failed_block_last(), sink.whole_blocks};
}

// A block collected at a time, and several: the calls grow, the outcome does not change.
constexpr std::size_t kCollects[] = {1, 3, 16};

TEST(Output, FailsAtTheSameBlockWhateverThePieces) {
  const std::size_t size = 20 * kBlock + 77;
  const std::vector<std::vector<std::size_t>> piece_sizes = {
      {1, 1, 1, 4093}, {7000}, {kBlock}, {kBlock + 1}, {3 * kBlock + 5, 1, 200}, {10 * kBlock}, {size}};
  // Room for nothing, part of a block, whole blocks, and one byte short of a block.
  for (std::size_t room : {std::size_t{0}, std::size_t{100}, 4 * kBlock, 4 * kBlock + 1, 13 * kBlock - 1}) {
    for (const std::vector<std::size_t>& pieces : piece_sizes) {
      for (std::size_t collect : kCollects) {
        SCOPED_TRACE("room " + std::to_string(room) + ", first piece " + std::to_string(pieces[0]) + ", collecting " +
                     std::to_string(collect));
        Outcome outcome = PutInPieces(size, pieces, room, collect);
        EXPECT_FALSE(outcome.ok);
        EXPECT_TRUE(outcome.whole_blocks);
        EXPECT_EQ(outcome.failed_last, (room / kBlock + 1) * kBlock - 1);
        const std::vector<std::uint8_t> stream = Stream(size);
        EXPECT_EQ(outcome.taken, std::string(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(room)));
      }
    }
  }
}

TEST(Output, HandsOverEveryByteWhenThereIsRoom) {
  const std::size_t size = 5 * kBlock + 3;
  for (const std::vector<std::size_t>& pieces :
       std::vector<std::vector<std::size_t>>{{1, 4095}, {kBlock - 1}, {2 * kBlock}, {size}}) {
    for (std::size_t collect : kCollects) {
      Outcome outcome = PutInPieces(size, pieces, size, collect);
      EXPECT_TRUE(outcome.ok);
      EXPECT_TRUE(outcome.whole_blocks);
      const std::vector<std::uint8_t> stream = Stream(size);
      EXPECT_EQ(outcome.taken, std::string(stream.begin(), stream.end()));
    }
  }
}

// Once a sink has failed, nothing more is handed to it.
TEST(Output, HandsNothingAfterAFailure) {
  LimitedSink sink{10, {}};
  Output output(Sink{&LimitedSink::Take, &sink});
  const std::vector<std::uint8_t> stream = Stream(3 * kBlock);
  EXPECT_FALSE(output.Write(stream));
  const int calls = sink.calls;
  EXPECT_FALSE(output.Put(1));
  EXPECT_FALSE(output.Write(stream));
  EXPECT_FALSE(output.Flush());
  EXPECT_EQ(sink.calls, calls);
}

TEST(Output, FillsABufferInMemoryUpToItsEnd) {
  const std::vector<std::uint8_t> stream = Stream(1000);
  for (std::size_t capacity :
       {std::size_t{0}, std::size_t{1}, std::size_t{999}, std::size_t{1000}, std::size_t{1001}}) {
    SCOPED_TRACE(capacity);
    std::vector<std::uint8_t> dst(capacity + 1, 0xEE);
    Output output(dst.data(), capacity);
    bool ok = output.Write({stream.data(), 400}) && output.Put(stream[400]) &&
              output.Write({stream.data() + 401, 599}) && output.Flush();
    EXPECT_EQ(ok, capacity >= 1000);
    EXPECT_EQ(output.full(), capacity < 1000);
    const std::size_t fitted = std::min<std::size_t>(capacity, 1000);
    EXPECT_EQ(output.total(), fitted);
    EXPECT_TRUE(std::equal(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(fitted), dst.begin()));
    EXPECT_EQ(dst[capacity], 0xEE) << "a byte past the buffer";
  }
}

}  // namespace
}  // namespace kipp::test

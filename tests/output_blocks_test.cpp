// OutputBlocks hands a FILE whole blocks whatever sizes the bytes come in, so that a write fails
// at the same block as when they come one at a time, and it says which block that was.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/blocks.h"

namespace kipp::test {
namespace {

// The programs' block, a multiple of any FILE's own buffer.
constexpr std::size_t kBlock = kIoBlockSize;

// The stream's bytes: 0, 1, 2, ... modulo 251.
std::vector<std::uint8_t> Stream(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
  return bytes;
}

struct Outcome {
  bool ok = true;
  std::string file;  // what the FILE took
  std::uint64_t failed_last = 0;
};

// A FILE, buffered as the programs' are, that takes `room` bytes and then fails, as a full disk
// or a size limit does: a write takes what still fits, a write when nothing fits fails.
struct Sink {
  std::string taken;
  std::size_t room;
};

ssize_t SinkWrite(void* cookie, const char* data, std::size_t size) {
  Sink* sink = static_cast<Sink*>(cookie);
  std::size_t n = std::min(size, sink->room - sink->taken.size());
  if (n == 0 && size > 0) {
    errno = ENOSPC;
    return -1;
  }
  sink->taken.append(data, n);
  return static_cast<ssize_t>(n);
}

// Puts `size` bytes in pieces of the given sizes (cycling), into a FILE that takes `room` bytes.
Outcome PutInPieces(std::size_t size, const std::vector<std::size_t>& pieces, std::size_t room) {
  Sink sink{"", room};
  cookie_io_functions_t functions{nullptr, SinkWrite, nullptr, nullptr};
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(fopencookie(&sink, "w", functions), &std::fclose);
  EXPECT_TRUE(file != nullptr);
  const std::vector<std::uint8_t> bytes = Stream(size);
  OutputBlocks output(file.get(), kBlock);
  Outcome outcome;
  std::size_t at = 0;
  for (std::size_t k = 0; at < size && outcome.ok; ++k) {
    std::size_t n = std::min(pieces[k % pieces.size()], size - at);
    outcome.ok = n == 1 ? output.Put(bytes[at]) : output.Write({bytes.data() + at, n});
    at += n;
  }
  if (outcome.ok) outcome.ok = output.Flush();
  if (!outcome.ok) outcome.failed_last = output.failed_block_last();
  if (outcome.ok) outcome.ok = std::fflush(file.get()) == 0;
  outcome.file = sink.taken;
  return outcome;
}

TEST(OutputBlocks, FailsAtTheSameBlockWhateverThePieces) {
  const std::size_t size = 20 * kBlock + 77;
  const std::vector<std::vector<std::size_t>> piece_sizes = {
      {1, 1, 1, 4093}, {7000}, {kBlock}, {kBlock + 1}, {3 * kBlock + 5, 1, 200}, {10 * kBlock}, {size}};
  // Room for nothing, part of a block, whole blocks, and one byte short of a block.
  for (std::size_t room : {std::size_t{0}, std::size_t{100}, 4 * kBlock, 4 * kBlock + 1, 13 * kBlock - 1}) {
    for (const std::vector<std::size_t>& pieces : piece_sizes) {
      SCOPED_TRACE("room " + std::to_string(room) + ", first piece " + std::to_string(pieces[0]));
      Outcome outcome = PutInPieces(size, pieces, room);
      EXPECT_FALSE(outcome.ok);
      EXPECT_EQ(outcome.failed_last, (room / kBlock + 1) * kBlock - 1);
      const std::vector<std::uint8_t> stream = Stream(size);
      EXPECT_EQ(outcome.file, std::string(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(room)));
    }
  }
}

TEST(OutputBlocks, HandsOverEveryByteWhenThereIsRoom) {
  const std::size_t size = 5 * kBlock + 3;
  for (const std::vector<std::size_t>& pieces : std::vector<std::vector<std::size_t>>{{1, 4095}, {kBlock - 1}, {2 * kBlock}, {size}}) {
    Outcome outcome = PutInPieces(size, pieces, size);
    EXPECT_TRUE(outcome.ok);
    const std::vector<std::uint8_t> stream = Stream(size);
    EXPECT_EQ(outcome.file, std::string(stream.begin(), stream.end()));
  }
}

}  // namespace
}  // namespace kipp::test

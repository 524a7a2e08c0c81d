// SPDX-License-Identifier: MIT
// OutputBlocks hands a FILE whole blocks whatever sizes the bytes come in, so that a write fails
// at the same block as when they come one at a time, and it says which block that was.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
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

// Puts `size` bytes in pieces of the given sizes (cycling) into a file that may grow to `room`
// bytes (a size limit, with its signal ignored, as a full disk would stop it), in a child
// process, so that the limit is the child's alone.
Outcome PutInPieces(std::size_t size, const std::vector<std::size_t>& pieces, std::size_t room) {
  char path[] = "/tmp/kipp-output-blocks-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  int report[2];
  EXPECT_EQ(pipe(report), 0);
  pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{room, room};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::FILE* file = std::fopen(path, "wb");
    const std::vector<std::uint8_t> bytes = Stream(size);
    OutputBlocks output(file, kBlock);
    bool ok = true;
    for (std::size_t k = 0, at = 0; at < size && ok; ++k) {
      std::size_t n = std::min(pieces[k % pieces.size()], size - at);
      ok = n == 1 ? output.Put(bytes[at]) : output.Write({bytes.data() + at, n});
      at += n;
    }
    if (ok) ok = output.Flush();
    std::uint64_t answer[2] = {ok ? 1u : 0u, ok ? 0 : output.failed_block_last()};
    ssize_t written = write(report[1], answer, sizeof answer);
    _exit(written == sizeof answer ? 0 : 1);
  }
  close(report[1]);
  std::uint64_t answer[2] = {};
  EXPECT_EQ(read(report[0], answer, sizeof answer), static_cast<ssize_t>(sizeof answer));
  close(report[0]);
  int status = 0;
  waitpid(child, &status, 0);
  Outcome outcome;
  outcome.ok = answer[0] == 1;
  outcome.failed_last = answer[1];
  std::ifstream in(path, std::ios::binary);
  outcome.file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::remove(path);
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

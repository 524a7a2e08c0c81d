// SPDX-License-Identifier: MIT
// The programs' output file: a regular file written at its end has its space reserved ahead of
// the writes and given back after them, and keeps exactly the bytes written; a file written
// anywhere else is left as the writes leave it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "common/files.h"
#include "tests/support/random.h"
#include "tests/support/run.h"

namespace kipp::test {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

std::string Bytes(std::size_t size, std::uint64_t seed) {
  SplitMix64 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random.Below(256));
  return bytes;
}

// The space the file takes on its disk.
std::uint64_t Allocated(int fd) {
  struct stat st;
  EXPECT_EQ(fstat(fd, &st), 0);
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// Whether the file system of `dir` reserves space past a file's end.
bool Reserves(const TempDir& dir) {
  const std::string name = dir / "probe";
  const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  bool reserved = false;
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
  reserved = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(kMiB)) == 0;
#endif
  close(fd);
  unlink(name.c_str());
  return reserved;
}

TEST(FileSink, ReservesAheadOfTheWritesAndGivesBackTheRest) {
  TempDir dir;
  const std::string name = dir / "out";
  const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const std::string bytes = Bytes(20 * kMiB + 5, 1);
  FileSink sink(fd);
  // Pieces that end inside a reservation and pieces that cross one.
  std::size_t at = 0;
  for (std::size_t piece : {std::size_t{1}, std::size_t{kMiB - 1}, std::size_t{3 * kMiB}, std::size_t{9 * kMiB}}) {
    ASSERT_EQ(FileSink::Write(&sink, bytes.data() + at, piece), piece);
    at += piece;
  }
  if (Reserves(dir)) {
    EXPECT_GT(Allocated(fd), at + kMiB) << "no space reserved past " << at;
  }
  ASSERT_EQ(FileSink::Write(&sink, bytes.data() + at, bytes.size() - at), bytes.size() - at);
  sink.Release();
  EXPECT_FALSE(sink.failed());
  // The reservation ended with the bytes: what the file takes is about its size.
  EXPECT_LT(Allocated(fd), bytes.size() + kMiB);
  close(fd);
  EXPECT_TRUE(ReadFile(name) == bytes);
}

// A small file is written without a reservation, which would cost it more than its writes.
TEST(FileSink, ReservesNothingForAFilesFirstMiB) {
  TempDir dir;
  const std::string name = dir / "out";
  const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const std::string bytes = Bytes(kMiB, 3);
  FileSink sink(fd);
  for (std::size_t at = 0; at < bytes.size(); at += 4096)
    ASSERT_EQ(FileSink::Write(&sink, bytes.data() + at, 4096), 4096u);
  EXPECT_LT(Allocated(fd), bytes.size() + 64 * 1024) << "space reserved past a file of 1 MiB";
  sink.Release();
  close(fd);
  EXPECT_TRUE(ReadFile(name) == bytes);
}

TEST(FileSink, LeavesTheRestOfAFileItDoesNotWriteAtItsEnd) {
  TempDir dir;
  const std::string before = Bytes(12 * kMiB, 2);
  const std::string name = dir.Write("out", before);
  const int fd = open(name.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::uint64_t allocated = Allocated(fd);
  const std::string bytes = Bytes(kMiB + 3, 3);
  {
    FileSink sink(fd);
    ASSERT_EQ(FileSink::Write(&sink, bytes.data(), bytes.size()), bytes.size());
    sink.Release();
  }
  EXPECT_EQ(Allocated(fd), allocated);
  close(fd);
  EXPECT_TRUE(ReadFile(name) == bytes + before.substr(bytes.size()));
}

// Standard input kept for kipp's two passes ends at the archive's limit: the bytes of a stream
// that goes on past it are let go, in memory and in the anonymous file alike, and a stream of
// the limit's length is kept whole.
TEST(Spool, StopsAtItsLimitAndKeepsNothing) {
  struct Case {
    std::size_t stream_bytes;
    std::size_t memory_limit;
    bool too_large;
  };
  constexpr std::uint64_t kLimit = 3 * kMiB + 5;
  const Case cases[] = {
      {kLimit, 1 << 16, false},   {kLimit + 1, 1 << 16, true},   {8 * kMiB, 1 << 16, true},
      {kLimit, 16 * kMiB, false}, {kLimit + 1, 16 * kMiB, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.stream_bytes) + " bytes, " + std::to_string(c.memory_limit) + " in memory");
    TempDir dir;
    const std::string path = dir.Write("stream", Bytes(c.stream_bytes, c.stream_bytes));
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    StreamSource source(fd);
    Spool spool = SpoolStream(source, c.memory_limit, kLimit);
    close(fd);
    EXPECT_EQ(spool.too_large, c.too_large);
    EXPECT_EQ(spool.read_error, 0);
    EXPECT_EQ(spool.file_error, 0);
    if (c.too_large) {
      EXPECT_EQ(spool.fd, -1);
      EXPECT_TRUE(spool.bytes.empty());
      continue;
    }
    std::uint64_t kept = spool.bytes.size();
    if (spool.fd >= 0) {
      struct stat st;
      ASSERT_EQ(fstat(spool.fd, &st), 0);
      kept = static_cast<std::uint64_t>(st.st_size);
      close(spool.fd);
    }
    EXPECT_EQ(kept, c.stream_bytes);
  }
}

}  // namespace
}  // namespace kipp::test

// Inputs at the archive's limits: the data bit count is 32 bits wide, so an archive holds at most
// 4294967295 data bits. The inputs are sparse files, mostly of zero bytes, which the file system
// serves without disk reads; each test still reads about 4 GiB, hence the label "slow".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/run.h"

namespace kipp {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxDataBits = 4294967295u;
constexpr int kTimeoutSeconds = 900;

// A file of `size` bytes, all zero but for `tail` at its end, made without writing the zeros.
std::string SparseFile(const test::TempDir& dir, const std::string& name, std::uint64_t size,
                       const std::string& tail = "") {
  std::string path = dir / name;
  { std::ofstream create(path, std::ios::binary); }
  fs::resize_file(path, size - tail.size());
  if (!tail.empty()) {
    std::ofstream append(path, std::ios::binary | std::ios::app);
    append.write(tail.data(), static_cast<std::streamsize>(tail.size()));
  }
  EXPECT_EQ(fs::file_size(path), size);
  return path;
}

void SkipWithoutRoom(const test::TempDir& dir, std::uint64_t bytes) {
  if (fs::space(dir.path()).available < bytes) GTEST_SKIP() << "not enough room for the archive";
}

// 4294967295 zero bytes: one symbol with a code of 1 bit, so exactly the largest data bit count.
TEST(LargeInput, LargestDataBitCountIsArchivedAndRestored) {
  test::TempDir dir;
  SkipWithoutRoom(dir, std::uint64_t{1} << 30);
  std::string in = SparseFile(dir, "zeros", kMaxDataBits);
  std::string archive = dir / "zeros.kipp";
  test::RunResult k = test::Run(test::KippPath(), {in, archive}, "", {}, kTimeoutSeconds);
  ASSERT_EQ(k.status, 0) << k.out;
  EXPECT_NE(k.out.find("\nApprox size of Data Code         4294967295.00 bits"), std::string::npos) << k.out;

  // The header, the one entry (symbol 0, length 1, code 0), then only zero bits: the data, and
  // 9 + ceil((17 + 4294967295) / 8) bytes in all.
  EXPECT_EQ(fs::file_size(archive), 9u + (17u + kMaxDataBits + 7) / 8);
  std::ifstream bytes(archive, std::ios::binary);
  std::string head(11, '\0');
  bytes.read(head.data(), 11);
  EXPECT_EQ(test::Hex(head), "5A 45 50 52 FF FF FF FF 00 00 01");
  std::uint64_t nonzero = 0;
  std::string block(1 << 20, '\0');
  while (bytes.read(block.data(), static_cast<std::streamsize>(block.size())) || bytes.gcount() > 0) {
    for (std::streamsize i = 0; i < bytes.gcount(); ++i) nonzero += block[static_cast<std::size_t>(i)] != 0;
  }
  EXPECT_EQ(nonzero, 0u);

  // Restored into a pipe rather than a 4 GiB file: every byte must be 0 and there must be
  // 4294967295 of them.
  std::string restored = dir / "restored";
  ASSERT_EQ(mkfifo(restored.c_str(), 0600), 0);
  std::uint64_t received = 0, received_nonzero = 0;
  std::thread reader([&] {
    int fd = open(restored.c_str(), O_RDONLY);
    if (fd < 0) return;
    char buffer[1 << 16];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
      received += static_cast<std::uint64_t>(n);
      for (ssize_t i = 0; i < n; ++i) received_nonzero += buffer[i] != 0;
    }
    close(fd);
  });
  test::RunResult u = test::Run(test::UnkippPath(), {archive, restored}, "", {}, kTimeoutSeconds);
  if (u.status != 0) {
    // Let the reader see the end of the pipe even if unkipp never opened it.
    int fd = open(restored.c_str(), O_RDWR);
    if (fd >= 0) close(fd);
  }
  reader.join();
  ASSERT_EQ(u.status, 0) << u.out;
  EXPECT_EQ(received, kMaxDataBits);
  EXPECT_EQ(received_nonzero, 0u);
}

// Inputs beyond the limit: refused with the message and status 1; the output is created empty.
TEST(LargeInput, TooManyDataBitsAreRefused) {
  struct Case {
    const char* name;
    std::uint64_t size;
    std::string tail;
  };
  const Case cases[] = {
      // Two more symbols of 2 bits each: 4294967292 + 2 + 2 bits, exactly 2^32.
      {"exactly 2^32 data bits", 4294967294u, "ab"},
      // One symbol: 2^32 bytes of 1 bit each.
      {"2^32 bytes", std::uint64_t{1} << 32, ""},
      // Over 4 GiB: counting stops as soon as the input passes 4294967295 bytes.
      {"5 GiB", std::uint64_t{5} << 30, ""},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    std::string in = SparseFile(dir, "input", c.size, c.tail);
    std::string out = dir / "archive";
    test::RunResult k = test::Run(test::KippPath(), {in, out}, "", {}, kTimeoutSeconds);
    EXPECT_EQ(k.status, 1) << c.name;
    EXPECT_TRUE(k.out.ends_with("\n" + in + " is too large: an archive holds at most 4294967295 data bits"))
        << c.name << ": " << k.out;
    EXPECT_EQ(k.out.find("\nTime:"), std::string::npos) << c.name;
    EXPECT_TRUE(fs::exists(out) && fs::file_size(out) == 0) << c.name;
    EXPECT_EQ(fs::file_size(in), c.size) << c.name;
  }
}

}  // namespace
}  // namespace kipp

// SPDX-License-Identifier: MIT
// Inputs at the archive's limits: the data bit count is 32 bits wide, so an archive holds at most
// 4294967295 data bits. The inputs are sparse files, mostly of zero bytes, which the file system
// serves without disk reads; each test still reads about 4 GiB, hence the label "slow". And a
// long damaged archive, for the decoder's work on several threads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/reference/literal_decoder.h"
#include "tests/support/run.h"
#include "tests/support/spawn.h"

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
    if (c.size > (std::uint64_t{1} << 32)) {
      // Quiet: the one line of the failure.
      test::RunResult q = test::Run(test::KippPath(), {"-qf", in, out}, "", {}, kTimeoutSeconds);
      EXPECT_EQ(q.status, 1);
      EXPECT_EQ(q.out, "");
      EXPECT_EQ(q.err, "kipp: " + in + " is too large: an archive holds at most 4294967295 data bits\n");
    }
  }
}

// A standard input that never ends is kept only up to the archive's limit: then the run fails
// as a named input of that size does, and the temporary file it filled is gone with it.
TEST(LargeInput, AnEndlessStandardInputStopsAtTheLimit) {
  test::TempDir dir;
  SkipWithoutRoom(dir, (std::uint64_t{1} << 32) + (std::uint64_t{64} << 20));
  fs::create_directory(dir.path() / "tmp");
  test::RunOptions options;
  options.input_file = "/dev/zero";
  options.environment = {"TMPDIR=" + dir / "tmp"};
  options.timeout_seconds = kTimeoutSeconds;
  test::RunResult r = test::RunWith(test::KippPath(), {"-q", "-", dir / "out"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kipp: standard input is too large: an archive holds at most 4294967295 data bits\n");
  EXPECT_FALSE(fs::exists(dir / "out"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "tmp"));
  EXPECT_GT(fs::space(dir.path()).available, (std::uint64_t{1} << 32) - (std::uint64_t{256} << 20))
      << "the spooled bytes are still held";
}

// Runs the programs started in its lifetime on the first `cpus` processors this process may use
// (they inherit it), or on all of them when `cpus` is 0.
class ProcessorsForChildren {
 public:
  explicit ProcessorsForChildren(int cpus) {
    sched_getaffinity(0, sizeof saved_, &saved_);
    if (cpus == 0) return;
    cpu_set_t fewer;
    CPU_ZERO(&fewer);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &fewer);
        ++taken;
      }
    }
    sched_setaffinity(0, sizeof fewer, &fewer);
  }
  ~ProcessorsForChildren() { sched_setaffinity(0, sizeof saved_, &saved_); }

 private:
  cpu_set_t saved_;
};

// A damaged archive long enough for unkipp to decode its data on several threads, stitched
// where the slices fall into step (32 Mbit and more with two processors or more, 256 Kbit on
// one), must restore what the literal reference restores: the same bytes up to the same
// failure, the same console text and status, on all processors, on two and on one.
TEST(LargeInput, LongDamagedArchiveDecodesAsTheReference) {
  // 24 MiB of eight byte values, each half as frequent as the one before: codes of 1 to 7 bits.
  std::string text(24u << 20, '\0');
  std::uint64_t x = 88172645463325252u;
  for (char& c : text) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    int zeros = __builtin_ctzll(x | (std::uint64_t{1} << 7));
    c = static_cast<char>('a' + zeros);
  }
  test::TempDir dir;
  std::string in = dir.Write("text", text);
  test::RunResult k = test::Run(test::KippPath(), {in, dir / "archive"}, "", {}, kTimeoutSeconds);
  ASSERT_EQ(k.status, 0) << k.out;
  const std::string archive = test::ReadFile(dir / "archive");
  ASSERT_GT(archive.size(), 4u << 20) << "more than 32 Mbit of data";

  auto flip = [&](double where) {
    std::string damaged = archive;
    std::size_t bit = 8 * (64 + static_cast<std::size_t>(where * static_cast<double>(archive.size() - 64)));
    if (bit / 8 >= damaged.size()) bit = 8 * (damaged.size() - 1);
    damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ 0x10);
    return damaged;
  };
  struct Case {
    std::string name;
    std::string archive;
  };
  std::vector<Case> cases = {
      {"undamaged", archive},
      {"a bit flipped near the start", flip(0.001)},
      {"a bit flipped a third in", flip(0.33)},
      {"a bit flipped half way", flip(0.5)},
      {"a bit flipped near the end", flip(0.999)},
      {"cut half way", archive.substr(0, archive.size() / 2)},
      {"cut one byte short", archive.substr(0, archive.size() - 1)},
  };
  // The lowest bit of the first entry's code length flipped: the table and all after it read askew.
  std::string table_damaged = archive;
  table_damaged[10] = static_cast<char>(table_damaged[10] ^ 0x01);
  cases.push_back({"a code length in the table changed", table_damaged});
  // The data bit count lowered to about half.
  std::string short_count = archive;
  std::uint32_t half = 0;
  for (int b = 0; b < 4; ++b) half |= std::uint32_t{static_cast<unsigned char>(archive[4 + b])} << (8 * b);
  half = half / 2 + 1;
  for (int b = 0; b < 4; ++b) short_count[4 + b] = static_cast<char>(half >> (8 * b));
  cases.push_back({"data bit count halved", short_count});

  for (const Case& c : cases) {
    reference::DecodeOutcome expected = reference::ReferenceDecode(c.archive);
    std::string damaged = dir.Write("damaged", c.archive);
    for (int cpus : {0, 2, 1}) {
      std::string what = c.name + (cpus == 0 ? ", all processors" : ", processors: " + std::to_string(cpus));
      std::string out = dir / "restored";
      fs::remove(out);
      test::RunResult r;
      {
        ProcessorsForChildren processors(cpus);
        r = test::Run(test::UnkippPath(), {damaged, out}, "", {}, kTimeoutSeconds);
      }
      EXPECT_EQ(r.status, expected.ok ? 0 : 1) << what;
      std::string opened = "\n" + damaged + " opened successfully";
      std::size_t at = r.out.find(opened);
      ASSERT_NE(at, std::string::npos) << what;
      std::string phases = r.out.substr(at + opened.size());
      if (expected.ok) {
        EXPECT_TRUE(phases.starts_with(expected.console + "\nTime:")) << what;
      } else {
        EXPECT_EQ(phases, expected.console) << what;
      }
      EXPECT_EQ(reference::NoteReason(r.err, damaged), expected.note) << what;
      std::string restored = test::ReadFile(out);
      EXPECT_EQ(restored.size(), expected.output.size()) << what;
      auto differ = std::mismatch(restored.begin(), restored.end(), expected.output.begin(), expected.output.end());
      EXPECT_TRUE(restored == expected.output)
          << what << ": the bytes differ from offset " << (differ.first - restored.begin());
    }
  }
}

}  // namespace
}  // namespace kipp

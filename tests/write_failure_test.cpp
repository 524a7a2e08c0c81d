// SPDX-License-Identifier: MIT
// A write that fails (here: a full disk, /dev/full) is reported once, naming the output file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/random.h"
#include "tests/support/run.h"

namespace kipp {
namespace {

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct FullDiskCase {
  const char* name;
  bool decode;       // unkipp on the archive of the input, else kipp on the input
  std::size_t size;  // bytes of random input
};

void PrintTo(const FullDiskCase& c, std::ostream* os) { *os << c.name; }

class FullDisk : public testing::TestWithParam<FullDiskCase> {};

TEST_P(FullDisk, ReportsTheFailedWriteOnce) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const FullDiskCase& c = GetParam();
  test::TempDir dir;
  test::SplitMix64 random(7);
  std::string in = dir.Write("in", test::RandomBytes(random, c.size));
  std::string program = test::KippPath();
  if (c.decode) {
    test::RunResult k = test::Run(test::KippPath(), {in, dir / "a"});
    ASSERT_EQ(k.status, 0) << k.out;
    in = dir / "a";
    program = test::UnkippPath();
  }
  test::RunResult r = test::Run(program, {in, "/dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Occurrences(r.out, "\nError writing /dev/full: "), 1u) << r.out;
  EXPECT_EQ(Occurrences(r.out, "\nTime:"), 0u) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Programs, FullDisk,
                         testing::Values(FullDiskCase{"KippSmall", false, 3}, FullDiskCase{"KippLarge", false, 300000},
                                         FullDiskCase{"UnkippSmall", true, 3},
                                         FullDiskCase{"UnkippLarge", true, 300000}),
                         [](const testing::TestParamInfo<FullDiskCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kipp

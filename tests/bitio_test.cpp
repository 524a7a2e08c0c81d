#include <gtest/gtest.h>

#include "common/bitio.h"
#include "tests/support/run.h"

namespace kipp {
namespace {

TEST(Shift, ToMsbAndLsb) {
  EXPECT_EQ(ShiftToMSB(0x5, 3), 0xA000);
  EXPECT_EQ(ShiftToLSB(0xA000, 3), 0x5);
}

TEST(Programs, RoundTripSmallFile) {
  test::TempDir dir;
  std::string in = dir.Write("in", "aab");
  test::RunResult k = test::Run(test::KippPath(), {in, dir / "a"});
  ASSERT_EQ(k.status, 0) << k.out;
  EXPECT_EQ(test::Hex(test::ReadFile(dir / "a")), "5A 45 50 52 03 00 00 00 01 61 01 B1 00 B0");
  test::RunResult u = test::Run(test::UnkippPath(), {dir / "a", dir / "b"});
  ASSERT_EQ(u.status, 0) << u.out;
  EXPECT_EQ(test::ReadFile(dir / "b"), "aab");
}

}  // namespace
}  // namespace kipp

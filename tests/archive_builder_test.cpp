// SPDX-License-Identifier: MIT
// The archive builder of the tests gives the fixed bytes of the small example archives, so that
// archives crafted with it mean what their descriptions say.
#include "tests/support/archive_builder.h"

#include <gtest/gtest.h>

#include "tests/support/run.h"

namespace kipp::test {
namespace {

// One archive to check: `builder` has been given its whole description before Build is called,
// `hex` is the expected file as spaced upper-case pairs, and `name` labels a failure.
struct BuilderCase {
  const char* name;
  ArchiveBuilder builder;
  const char* hex;
};

TEST(ArchiveBuilder, GivesTheExampleArchivesByteForByte) {
  // Table and data form one run of bits with no padding between entries. In "aab", after 61 01,
  // code 1 and 'b' (01100010) share B1, and the last byte B0 holds the end of b's length, its code
  // 0, the data 110 and fill.
  const BuilderCase cases[] = {
      {"aab", ArchiveBuilder().Entry('a', "1").Entry('b', "0").Input("aab"),
       "5A 45 50 52 03 00 00 00 01 61 01 B1 00 B0"},
      {"aaabbc", ArchiveBuilder().Entry('a', "1").Entry('b', "01").Entry('c', "00").Input("aaabbc"),
       "5A 45 50 52 09 00 00 00 02 61 01 B1 01 2C 60 47 50"},
      {"aaaa", ArchiveBuilder().Entry('a', "0").Input("aaaa"), "5A 45 50 52 04 00 00 00 00 61 01 00"},
      {"aaaaab", ArchiveBuilder().Entry('a', "1").Entry('b', "0").Input("aaaaab"),
       "5A 45 50 52 06 00 00 00 01 61 01 B1 00 BE"},
      {"aabbccc", ArchiveBuilder().Entry('c', "0").Entry('a', "11").Entry('b', "10").Input("aabbccc"),
       "5A 45 50 52 0B 00 00 00 02 63 01 30 81 6C 40 57 D0"},
      {"overrides", ArchiveBuilder().Entry('a', "1").Bits("1").DataBits(0x01020304).CountByte(7).Trailing("xy"),
       "5A 45 50 52 04 03 02 01 07 61 01 C0 78 79"},
      {"truncated", ArchiveBuilder().Entry('a', "1").Input("a").TruncateTo(10), "5A 45 50 52 01 00 00 00 00 61"},
  };
  for (const BuilderCase& c : cases) {
    EXPECT_EQ(Hex(c.builder.Build()), c.hex) << c.name;
  }
}

TEST(ArchiveBuilder, CountsTableAndDataBits) {
  ArchiveBuilder builder = ArchiveBuilder().Entry('a', 16, 0xFFFF).Entry('b', "0").Input("abba");
  // Each entry takes 8 bits of symbol, 8 of length and then its code: 32 and 17 bits.
  EXPECT_EQ(builder.table_bits(), 32u + 17u);
  EXPECT_EQ(builder.data_bits(), 34u);
  // Bit 49 lies in byte 6 after the 9 header bytes.
  EXPECT_EQ(ArchiveBuilder::ByteOfBit(builder.table_bits()), 9u + 6u);
}

}  // namespace
}  // namespace kipp::test

// SPDX-License-Identifier: MIT
// CRC-32C: the standard check value, every way of computing it against a bit-at-a-time rule at
// lengths and alignments around the instruction's blocks and the folding's steps, the CRC of pieces in a row, and the
// combination of two pieces' CRCs at many split points.
#include "lib/common/crc32c.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "tests/support/random.h"

namespace kipp::test {
namespace {

// The definition, one bit at a time.
std::uint32_t BitwiseCrc32c(const std::uint8_t* data, std::size_t n) {
  std::uint32_t reg = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    reg ^= data[i];
    for (int bit = 0; bit < 8; ++bit) reg = (reg & 1) != 0 ? (reg >> 1) ^ 0x82F63B78u : reg >> 1;
  }
  return ~reg;
}

std::vector<std::uint8_t> RandomBytes(std::size_t n, std::uint64_t seed) {
  SplitMix64 random(seed);
  std::vector<std::uint8_t> bytes(n);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random.Next());
  return bytes;
}

using CrcFunction = std::uint32_t (*)(std::uint32_t, const std::uint8_t*, std::size_t);

struct Way {
  const char* name;
  CrcFunction crc;
  bool available;
};

std::vector<Way> Ways() {
  return {{"dispatch", Crc32c, true},
          {"table", Crc32cTable, true},
          {"instruction", Crc32cInstruction, HasCrc32cInstruction()},
          {"folding", Crc32cFolding, HasCrc32cFolding()}};
}

TEST(Crc32c, CheckValueOfTheNineDigits) {
  constexpr std::string_view kDigits = "123456789";
  for (const Way& way : Ways()) {
    if (!way.available) continue;
    SCOPED_TRACE(way.name);
    EXPECT_EQ(way.crc(0, reinterpret_cast<const std::uint8_t*>(kDigits.data()), kDigits.size()), 0xE3069283u);
    EXPECT_EQ(way.crc(0, nullptr, 0), 0u);
  }
}

TEST(Crc32c, EveryWayMatchesTheBitwiseRule) {
  // Lengths around the words, the three streams of 4096 bytes and their remainders, from
  // offsets that misalign the words.
  const std::vector<std::uint8_t> bytes = RandomBytes(3 * 3 * 4096 + 64, 31);
  for (const Way& way : Ways()) {
    if (!way.available) continue;
    SCOPED_TRACE(way.name);
    for (std::size_t offset : {0u, 1u, 3u, 7u}) {
      // And around the folding's steps of 256 bytes, which it takes from 512 on.
      for (std::size_t n : {1u, 7u, 8u, 9u, 63u, 511u, 512u, 513u, 575u, 576u, 767u, 768u, 1000u, 4096u, 3 * 4096u - 1,
                            3 * 4096u, 3 * 4096u + 13, 2 * 3 * 4096u + 8, 3 * 3 * 4096u}) {
        ASSERT_EQ(way.crc(0, bytes.data() + offset, n), BitwiseCrc32c(bytes.data() + offset, n))
            << "offset " << offset << ", " << n << " bytes";
      }
    }
  }
}

TEST(Crc32c, PiecesInARowAndCombinedGiveTheWholeCrc) {
  const std::vector<std::uint8_t> bytes = RandomBytes(40000, 7);
  const std::uint32_t whole = BitwiseCrc32c(bytes.data(), bytes.size());
  for (std::size_t split : {0u, 1u, 2u, 100u, 4095u, 4096u, 12288u, 12289u, 20000u, 39999u, 40000u}) {
    SCOPED_TRACE(split);
    const std::uint32_t a = Crc32c(0, bytes.data(), split);
    const std::uint32_t b = Crc32c(0, bytes.data() + split, bytes.size() - split);
    EXPECT_EQ(Crc32c(a, bytes.data() + split, bytes.size() - split), whole);
    EXPECT_EQ(Crc32cCombine(a, b, bytes.size() - split), whole);
  }
  // Many pieces of uneven sizes, combined from left to right.
  SplitMix64 random(3);
  std::uint32_t combined = 0;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = std::min<std::size_t>(random.Below(3000), bytes.size() - at);
    combined = Crc32cCombine(combined, Crc32c(0, bytes.data() + at, n), n);
    at += n;
  }
  EXPECT_EQ(combined, whole);
}

TEST(Crc32c, TheCombinationEqualsItsPlainRule) {
  SplitMix64 random(5);
  for (int k = 0; k < 2000; ++k) {
    const auto a = static_cast<std::uint32_t>(random.Next()), b = static_cast<std::uint32_t>(random.Next());
    // Lengths of every size, from 0 on, up to 2^40.
    const std::uint64_t length = k < 100 ? static_cast<std::uint64_t>(k) : random.Next() >> (24 + random.Below(40));
    ASSERT_EQ(Crc32cCombine(a, b, length), Crc32cCombineByLoop(a, b, length)) << length;
  }
}

TEST(Crc32c, CombinesAcrossLengthsBeyondThirtyTwoBits) {
  // A piece of 2^32 + 5 zero bytes, as zero bytes advance the register: the factor for the
  // length is built from powers of two, the high ones included. Checked against combining
  // the piece's halves, each computed the same way from a smaller power.
  const std::uint8_t five[5] = {};
  const std::uint32_t a = Crc32c(0, reinterpret_cast<const std::uint8_t*>("abc"), 3);
  const std::uint64_t half = std::uint64_t{1} << 31;
  // CRC of 2^31 zero bytes, from 2^k zero bytes doubled: crc(Z Z) = combine(crc(Z), crc(Z), |Z|).
  std::uint32_t zeros = Crc32c(0, five, 1);  // 1 zero byte
  for (std::uint64_t length = 1; length < half; length *= 2) zeros = Crc32cCombine(zeros, zeros, length);
  const std::uint32_t z32 = Crc32cCombine(zeros, zeros, half);            // 2^32 zero bytes
  const std::uint32_t z32_5 = Crc32cCombine(z32, Crc32c(0, five, 5), 5);  // and 5 more
  EXPECT_EQ(Crc32cCombine(a, z32_5, (std::uint64_t{1} << 32) + 5),
            Crc32cCombine(Crc32cCombine(a, z32, std::uint64_t{1} << 32), Crc32c(0, five, 5), 5));
}

}  // namespace
}  // namespace kipp::test

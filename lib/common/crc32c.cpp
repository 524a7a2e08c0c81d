// SPDX-License-Identifier: MIT
// CRC-32C: a table-driven loop eight bytes at a time, and the SSE4.2 crc32 instruction on three
// interleaved streams where the processor has it (chosen once, at run time).
#include "lib/common/crc32c.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#define KIPP_CRC32C_X86 1
#include <nmmintrin.h>
#endif

namespace kipp {

namespace {

// The polynomial, bits reflected: bit 31 stands for x^0.
constexpr std::uint32_t kPolynomial = 0x82F63B78u;

// kTables[k][b]: the register after byte b followed by k zero bytes, from a register of 0.
constexpr std::array<std::array<std::uint32_t, 256>, 8> MakeTables() {
  std::array<std::array<std::uint32_t, 256>, 8> tables{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t crc = b;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ kPolynomial : crc >> 1;
    tables[0][b] = crc;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::size_t b = 0; b < 256; ++b) {
      const std::uint32_t before = tables[k - 1][b];
      tables[k][b] = (before >> 8) ^ tables[0][before & 0xFF];
    }
  }
  return tables;
}

constexpr auto kTables = MakeTables();

// a * b modulo the polynomial, both reflected: the register b advanced by the power of x that
// a stands for.
std::uint32_t MultiplyModP(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  for (std::uint32_t m = std::uint32_t{1} << 31; m != 0; m >>= 1) {
    if ((a & m) != 0) product ^= b;
    b = (b & 1) != 0 ? (b >> 1) ^ kPolynomial : b >> 1;
  }
  return product;
}

// kPowers[k] = x^(2^k) modulo the polynomial.
constexpr std::array<std::uint32_t, 64> MakePowers() {
  std::array<std::uint32_t, 64> powers{};
  std::uint32_t p = std::uint32_t{1} << 30;  // x^1
  for (std::size_t k = 0; k < 64; ++k) {
    powers[k] = p;
    // p = p * p, as MultiplyModP (which is not constexpr for its loop's sake alone).
    std::uint32_t product = 0, b = p;
    for (std::uint32_t m = std::uint32_t{1} << 31; m != 0; m >>= 1) {
      if ((p & m) != 0) product ^= b;
      b = (b & 1) != 0 ? (b >> 1) ^ kPolynomial : b >> 1;
    }
    p = product;
  }
  return powers;
}

constexpr auto kPowers = MakePowers();

// x^(8 * bytes) modulo the polynomial: what advancing a register over that many zero bytes
// multiplies it by.
std::uint32_t ZeroBytesFactor(std::uint64_t bytes) {
  std::uint32_t factor = std::uint32_t{1} << 31;  // x^0
  for (std::size_t k = 3; bytes != 0; bytes >>= 1, ++k) {
    if ((bytes & 1) != 0) factor = MultiplyModP(kPowers[k % 64], factor);
  }
  return factor;
}

// The register (not inverted) after the bytes.
std::uint32_t TableRegister(std::uint32_t reg, const std::uint8_t* data, std::size_t n) {
  for (; n >= 8; n -= 8, data += 8) {
    std::uint64_t word;
    std::memcpy(&word, data, 8);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    word ^= reg;
    reg = kTables[7][word & 0xFF] ^ kTables[6][(word >> 8) & 0xFF] ^ kTables[5][(word >> 16) & 0xFF] ^
          kTables[4][(word >> 24) & 0xFF] ^ kTables[3][(word >> 32) & 0xFF] ^ kTables[2][(word >> 40) & 0xFF] ^
          kTables[1][(word >> 48) & 0xFF] ^ kTables[0][word >> 56];
  }
  for (; n > 0; --n, ++data) reg = (reg >> 8) ^ kTables[0][(reg ^ *data) & 0xFF];
  return reg;
}

#ifdef KIPP_CRC32C_X86

// The instruction's latency is three cycles and it can start one a cycle: three streams, each
// over a third of a block, keep it busy. The second and third start from 0 and are moved into
// place by their length after the block, as Crc32cCombine does.
constexpr std::size_t kStreamBytes = 4096;

__attribute__((target("sse4.2"))) std::uint32_t InstructionRegister(std::uint32_t reg, const std::uint8_t* data,
                                                                     std::size_t n) {
  // One factor for every block: the register of a stream moved past one stream's bytes.
  static const std::uint32_t kShift1 = ZeroBytesFactor(kStreamBytes);
  static const std::uint32_t kShift2 = ZeroBytesFactor(2 * kStreamBytes);
  auto load = [](const std::uint8_t* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  while (n >= 3 * kStreamBytes) {
    std::uint64_t a = reg, b = 0, c = 0;
    for (std::size_t i = 0; i < kStreamBytes; i += 8) {
      a = _mm_crc32_u64(a, load(data + i));
      b = _mm_crc32_u64(b, load(data + kStreamBytes + i));
      c = _mm_crc32_u64(c, load(data + 2 * kStreamBytes + i));
    }
    reg = MultiplyModP(kShift2, static_cast<std::uint32_t>(a)) ^ MultiplyModP(kShift1, static_cast<std::uint32_t>(b)) ^
          static_cast<std::uint32_t>(c);
    data += 3 * kStreamBytes;
    n -= 3 * kStreamBytes;
  }
  std::uint64_t r = reg;
  for (; n >= 8; n -= 8, data += 8) r = _mm_crc32_u64(r, load(data));
  reg = static_cast<std::uint32_t>(r);
  for (; n > 0; --n, ++data) reg = _mm_crc32_u8(reg, *data);
  return reg;
}

bool DetectInstruction() { return __builtin_cpu_supports("sse4.2"); }

#else

std::uint32_t InstructionRegister(std::uint32_t reg, const std::uint8_t* data, std::size_t n) {
  return TableRegister(reg, data, n);
}

bool DetectInstruction() { return false; }

#endif

}  // namespace

std::uint32_t Crc32cTable(std::uint32_t crc, const std::uint8_t* data, std::size_t n) {
  return ~TableRegister(~crc, data, n);
}

bool HasCrc32cInstruction() {
  static const bool has = DetectInstruction();
  return has;
}

std::uint32_t Crc32cInstruction(std::uint32_t crc, const std::uint8_t* data, std::size_t n) {
  return ~InstructionRegister(~crc, data, n);
}

std::uint32_t Crc32c(std::uint32_t crc, const std::uint8_t* data, std::size_t n) {
  if (n == 0) return crc;
  return HasCrc32cInstruction() ? Crc32cInstruction(crc, data, n) : Crc32cTable(crc, data, n);
}

std::uint32_t Crc32cCombine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b) {
  // The register is linear in what it starts from: A's CRC moved past B's length of zero bytes,
  // then B's own, which carries the presetting and the inversion.
  return MultiplyModP(ZeroBytesFactor(length_b), crc_a) ^ crc_b;
}

}  // namespace kipp

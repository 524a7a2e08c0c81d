// SPDX-License-Identifier: MIT
// CRC-32C: a table-driven loop eight bytes at a time; the SSE4.2 crc32 instruction on three
// interleaved streams where the processor has it; and, where it also has 512-bit carry-less
// multiplication, folding 256 bytes a step. The way is chosen once, at run time.
#include "lib/common/crc32c.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#define KIPP_CRC32C_X86 1
#include <immintrin.h>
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

// Folding with carry-less multiplication, 256 bytes a step on four registers of four lanes:
// the register is linear in the message, and a 16-byte piece A moved D bytes on is A * x^(8D),
// which modulo the polynomial is A's high half times x^(8D + 64) and its low half times x^(8D),
// each mod P: products of 64 by 32 bits that fit the 16 bytes D bytes on, into which they are
// folded. What is left at the end, 16 bytes, goes through the crc32 instruction from a
// register of 0 as the message it is congruent to.
//
// In a lane loaded least significant byte first, bit k stands for x^(127 - k) (the first
// message bit is the highest), and a carry-less product of two such halves comes out one bit
// short of that order: the constants are taken as x^(n - 1) and put in the upper 32 bits, which
// makes up for it.
struct FoldConstants {
  std::uint64_t high;  // for the lane's first 8 bytes: x^(8D + 63) mod P, shifted up 32 bits
  std::uint64_t low;   // for its last 8 bytes: x^(8D - 1) mod P, shifted up 32 bits
};

std::uint32_t PowerOfX(std::uint64_t n) {
  std::uint32_t factor = std::uint32_t{1} << 31;  // x^0
  for (std::size_t k = 0; n != 0; n >>= 1, ++k) {
    if ((n & 1) != 0) factor = MultiplyModP(kPowers[k], factor);
  }
  return factor;
}

FoldConstants FoldBy(std::uint64_t bytes) {
  return {std::uint64_t{PowerOfX(8 * bytes + 63)} << 32, std::uint64_t{PowerOfX(8 * bytes - 1)} << 32};
}

constexpr std::size_t kFoldStep = 256;  // four registers of 64 bytes

#define KIPP_FOLD_TARGET __attribute__((target("avx512f,avx512vl,vpclmulqdq,pclmul,sse4.2")))

KIPP_FOLD_TARGET inline __m128i Lane(const FoldConstants& k) {
  return _mm_set_epi64x(static_cast<long long>(k.low), static_cast<long long>(k.high));
}

KIPP_FOLD_TARGET inline __m512i Lanes(const FoldConstants& k) {
  const auto high = static_cast<long long>(k.high), low = static_cast<long long>(k.low);
  return _mm512_set_epi64(low, high, low, high, low, high, low, high);
}

KIPP_FOLD_TARGET inline __m512i Fold(__m512i lanes, __m512i constants, __m512i next) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(lanes, constants, 0x00),
                                   _mm512_clmulepi64_epi128(lanes, constants, 0x11), next, 0x96);
}

KIPP_FOLD_TARGET inline __m128i Fold(__m128i lane, __m128i constants, __m128i next) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(lane, constants, 0x00), _mm_clmulepi64_si128(lane, constants, 0x11)), next);
}

KIPP_FOLD_TARGET std::uint32_t FoldingRegister(std::uint32_t reg, const std::uint8_t* data, std::size_t n) {
  if (n < 2 * kFoldStep) return InstructionRegister(reg, data, n);
  static const FoldConstants k256 = FoldBy(256), k64 = FoldBy(64), k16 = FoldBy(16);
  const __m128i by16 = Lane(k16);
  const __m512i by256 = Lanes(k256), by64 = Lanes(k64);

  // The register goes into the first 4 bytes of the message.
  __m512i a =
      _mm512_xor_si512(_mm512_loadu_si512(data), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(reg))));
  __m512i b = _mm512_loadu_si512(data + 64);
  __m512i c = _mm512_loadu_si512(data + 128);
  __m512i d = _mm512_loadu_si512(data + 192);
  data += kFoldStep;
  n -= kFoldStep;
  for (; n >= kFoldStep; data += kFoldStep, n -= kFoldStep) {
    a = Fold(a, by256, _mm512_loadu_si512(data));
    b = Fold(b, by256, _mm512_loadu_si512(data + 64));
    c = Fold(c, by256, _mm512_loadu_si512(data + 128));
    d = Fold(d, by256, _mm512_loadu_si512(data + 192));
  }
  // Into one register of the last 64 bytes, then its lanes into its last.
  d = Fold(Fold(Fold(a, by64, b), by64, c), by64, d);
  for (; n >= 64; data += 64, n -= 64) d = Fold(d, by64, _mm512_loadu_si512(data));
  std::uint8_t last[64];
  _mm512_storeu_si512(last, d);
  __m128i lane = _mm_loadu_si128(reinterpret_cast<const __m128i*>(last));
  for (std::size_t k = 16; k < 64; k += 16)
    lane = Fold(lane, by16, _mm_loadu_si128(reinterpret_cast<const __m128i*>(last + k)));
  std::uint64_t rest = 0;
  rest = _mm_crc32_u64(rest, static_cast<std::uint64_t>(_mm_cvtsi128_si64(lane)));
  rest = _mm_crc32_u64(rest, static_cast<std::uint64_t>(_mm_extract_epi64(lane, 1)));
  return InstructionRegister(static_cast<std::uint32_t>(rest), data, n);
}

// Combining with one carry-less product and the crc32 instruction per factor: the product of
// two registers read as a message of 64 bits from a register of 0 is their product times x^33,
// so the factors are kept as x^(2^k - 33), and the running one starts at x^-33: each step then
// multiplies by x^(2^k), and the last product by the register gives it times x^(8 n). A
// multiplication thus takes a few cycles instead of a loop over 32 bits; the factors are the
// slow rule's (MultiplyModP), made once.
__attribute__((target("pclmul,sse4.2"))) inline std::uint32_t CarrylessTimesX33(std::uint32_t a, std::uint32_t b) {
  const __m128i product =
      _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(a)), _mm_cvtsi32_si128(static_cast<int>(b)), 0);
  return static_cast<std::uint32_t>(_mm_crc32_u64(0, static_cast<std::uint64_t>(_mm_cvtsi128_si64(product))));
}

struct CarrylessFactors {
  std::uint32_t start;                  // x^-33
  std::array<std::uint32_t, 64> power;  // x^(2^k - 33)
};

CarrylessFactors MakeCarrylessFactors() {
  // x^-1 is (P - 1) / x: the polynomial without its constant term, shifted down one place,
  // which in the reflected form is a shift up.
  const std::uint32_t inverse = kPolynomial << 1 | 1;
  std::uint32_t start = std::uint32_t{1} << 31;
  for (int k = 0; k < 33; ++k) start = MultiplyModP(inverse, start);
  CarrylessFactors factors{start, {}};
  for (std::size_t k = 0; k < 64; ++k) factors.power[k] = MultiplyModP(kPowers[k], start);
  return factors;
}

__attribute__((target("pclmul,sse4.2"))) std::uint32_t CarrylessZeroBytes(std::uint32_t crc, std::uint64_t bytes) {
  static const CarrylessFactors factors = MakeCarrylessFactors();
  std::uint32_t factor = factors.start;
  for (std::size_t k = 3; bytes != 0; bytes >>= 1, ++k) {
    if ((bytes & 1) != 0) factor = CarrylessTimesX33(factor, factors.power[k % 64]);
  }
  return CarrylessTimesX33(crc, factor);
}

bool DetectCarrylessCombine() { return __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("pclmul"); }

bool DetectFolding() {
  return __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("pclmul");
}

#else

std::uint32_t InstructionRegister(std::uint32_t reg, const std::uint8_t* data, std::size_t n) {
  return TableRegister(reg, data, n);
}

bool DetectInstruction() { return false; }

std::uint32_t FoldingRegister(std::uint32_t reg, const std::uint8_t* data, std::size_t n) {
  return TableRegister(reg, data, n);
}

bool DetectFolding() { return false; }

std::uint32_t CarrylessZeroBytes(std::uint32_t crc, std::uint64_t bytes) {
  return MultiplyModP(ZeroBytesFactor(bytes), crc);
}

bool DetectCarrylessCombine() { return false; }

#endif

bool HasCarrylessCombine() {
  static const bool has = DetectCarrylessCombine();
  return has;
}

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

bool HasCrc32cFolding() {
  static const bool has = DetectFolding();
  return has;
}

std::uint32_t Crc32cFolding(std::uint32_t crc, const std::uint8_t* data, std::size_t n) {
  return ~FoldingRegister(~crc, data, n);
}

std::uint32_t Crc32c(std::uint32_t crc, const std::uint8_t* data, std::size_t n) {
  if (n == 0) return crc;
  if (HasCrc32cFolding()) return Crc32cFolding(crc, data, n);
  return HasCrc32cInstruction() ? Crc32cInstruction(crc, data, n) : Crc32cTable(crc, data, n);
}

std::uint32_t Crc32cCombine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b) {
  // The register is linear in what it starts from: A's CRC moved past B's length of zero bytes,
  // then B's own, which carries the presetting and the inversion.
  if (HasCarrylessCombine()) return CarrylessZeroBytes(crc_a, length_b) ^ crc_b;
  return Crc32cCombineByLoop(crc_a, crc_b, length_b);
}

std::uint32_t Crc32cCombineByLoop(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b) {
  return MultiplyModP(ZeroBytesFactor(length_b), crc_a) ^ crc_b;
}

}  // namespace kipp

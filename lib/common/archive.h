// SPDX-License-Identifier: MIT
// Limits and layout of the archive, in one place.
//
//   offset 0  4 bytes  magic "ZEPR", no terminator
//   offset 4  4 bytes  data bit count, unsigned, least significant byte first
//   offset 8  1 byte   number of code-table entries minus 1
//   offset 9  ...      one bit stream: the code table, the data codes, 0 to 7 zero fill bits
//
// A table entry is Symbol (8 bits), CodeLen (8 bits) and the code (CodeLen bits).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kipp {

inline constexpr char kMagic[] = "ZEPR";
inline constexpr std::size_t kMagicSize = 4;
inline constexpr std::size_t kHeaderSize = 9;
inline constexpr int kSymbolCount = 256;                    // byte values, and so table entries at most
inline constexpr int kMaxCodeLen = 16;                      // the bit stream carries at most 16 bits a call
inline constexpr int kEntryFieldBits = 8;                   // width of Symbol and of CodeLen in the table
inline constexpr std::uint64_t kMaxDataBits = 0xFFFFFFFFu;  // the data bit count is 32 bits

// The encoder hands the bit stream on in blocks of kEncoderBufferSize bytes, counted from the
// stream's first byte, the header's 9 bytes ahead of them; what a failure leaves is made of
// whole blocks. The decoder hands the restored bytes on in blocks of kOutputBlockSize.
inline constexpr int kEncoderBufferSize = 100;
inline constexpr std::size_t kOutputBlockSize = std::size_t{1} << 16;

// The largest code table: 256 entries of 8 + 8 + 16 bits.
inline constexpr std::size_t kMaxTableBytes = kSymbolCount * (2 * 8 + kMaxCodeLen) / 8;

static_assert(sizeof(kMagic) - 1 == kMagicSize);
static_assert(kHeaderSize == kMagicSize + 4 + 1);
static_assert(kMaxCodeLen <= 16, "codes must fit the 16-bit words of the bit stream");
static_assert(kSymbolCount - 1 <= 0xFF, "the count byte holds entries minus 1");

}  // namespace kipp

namespace kipp {

// The record of one byte value, in both programs. The decoder fills Symbol, CodeLen and Code.
struct SYM_TABLE {
  std::uint16_t Symbol = 0;  // the byte value, 0 to 255
  std::int16_t CodeLen = 0;  // the code's length in bits
  std::uint16_t Code = 0;    // the code, right-aligned: its first bit is bit CodeLen - 1
  float Freq = 0;            // Count / TotalCount
  std::uint32_t Count = 0;   // occurrences in the input
};

}  // namespace kipp

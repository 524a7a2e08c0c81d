// SPDX-License-Identifier: MIT
// The codes of the data section, looked up two bytes at a time and stored up to six bytes'
// codes at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "lib/common/archive.h"
#include "lib/encode/bit_writer.h"

namespace kipp {

class CodeTable {
 public:
  // Tables the codes of the first `entries` records; other byte values have none. A value
  // that several records hold takes the first one's code.
  CodeTable(const SYM_TABLE* table, int entries);

  // Appends the code of each byte of `block` at the cursor, up to the first byte that has no
  // code, and returns the number of bytes coded. The cursor's memory must have room for 2
  // bytes per byte of `block` and 8 more.
  //
  // The fast path of the rule "BitWriter::Put(code, length) of each byte's record, in order,
  // until a byte without one": up to six bytes' codes are joined from the pair tables and put
  // at once, and a step that does not fit the accumulator, or has a pair with a byte without a
  // code, goes byte by byte through that rule. The bytes between the cursor's start and its
  // end, and the cursor itself, are those of the rule (tests/encoder_fast_path_test.cpp:
  // CodeTableAgainstBitIO compares them with BitIO field by field, StepsAtTheirEdges at the
  // steps' limits; tests/parallel_encoder_test.cpp: CodeTableSlices, slices coded apart;
  // fuzz/encoder_fuzz.cpp: tables and bytes from the fuzzer, bit by bit).
  std::size_t EncodeInto(std::span<const std::uint8_t> block, BitWriter::Cursor& c) const;

 private:
  // An entry: the code above bit 8, its length in the low 5 bits, kNoCode for a byte value
  // without a code.
  static constexpr std::uint32_t kNoCode = 0x80;
  // The length of a pair with a byte without a code: one that fits no step.
  static constexpr std::uint8_t kNoPair = 0xFF;

  std::uint32_t codes_[kSymbolCount];
  // Two bytes' codes at once, indexed by first | second << 8: the joined code (0 to 32 bits)
  // and its length, or 0 and kNoPair when the pair has a byte without a code. Apart, so that
  // a step takes its lengths with loads, not shifts and masks; 320 KiB, which stays in the
  // L2 cache.
  std::unique_ptr<std::uint32_t[]> pair_codes_;
  std::unique_ptr<std::uint8_t[]> pair_lengths_;
};

}  // namespace kipp

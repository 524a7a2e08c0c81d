// SPDX-License-Identifier: MIT
// The codes of the data section, looked up two bytes at a time and written four at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "lib/archive.h"
#include "lib/bit_writer.h"

namespace kipp {

class CodeTable {
 public:
  // Tables the codes of the first `entries` records; other byte values have none.
  CodeTable(const SYM_TABLE* table, int entries);

  // Appends the code of each byte of `block` to `out`, up to the first byte that has no code.
  // Returns the number of bytes coded: block.size() unless such a byte was met or a write
  // failed (which out.failed() tells).
  std::size_t Encode(std::span<const std::uint8_t> block, BitWriter& out) const;

  // The same into a cursor over memory, which must have room for 2 bytes per byte of `block`
  // and 8 more.
  std::size_t EncodeInto(std::span<const std::uint8_t> block, BitWriter::Cursor& c) const;

 private:
  // An entry: the code above bit 8, its length in the low 5 bits, kNoCode for a byte value
  // without a code.
  static constexpr std::uint32_t kNoCode = 0x80;

  std::uint32_t codes_[kSymbolCount];
  // Two bytes' codes at once, indexed by first | second << 8: the joined code shifted left by
  // 6 and its length, or 0 when the pair has a byte without a code or is longer than 26 bits.
  std::unique_ptr<std::uint32_t[]> pairs_;
};

}  // namespace kipp

// SPDX-License-Identifier: MIT
// The codes of the data section, looked up one or two bytes at a time and stored up to six
// bytes' codes at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "lib/common/archive.h"
#include "lib/encode/bit_writer.h"

namespace kipp {

class CodeTable {
 public:
  // How the codes are looked up: a byte at a time, from a table of 256 codes, or two bytes at
  // a time from a table of 65,536 pairs, which is faster per byte but costs about as much to
  // build as it saves on 300 to 400 KiB of the mix.
  enum class Lookup { kSingle, kPairs };
  // The rule the coding pass follows: pairs for inputs of kPairsFrom bytes or more (measured
  // with blocks of 256 KiB, 512 KiB and 1 MiB of the mix).
  static constexpr std::uint64_t kPairsFrom = std::uint64_t{512} << 10;
  static constexpr Lookup ChooseLookup(std::uint64_t input_bytes) {
    return input_bytes >= kPairsFrom ? Lookup::kPairs : Lookup::kSingle;
  }

  CodeTable() = default;
  // Tables the codes of the first `entries` records; other byte values have none. A value
  // that several records hold takes the first one's code.
  CodeTable(const SYM_TABLE* table, int entries, Lookup lookup = Lookup::kPairs) { Build(table, entries, lookup); }
  // The same on a table made before, whose memory for pairs is kept for the next build.
  void Build(const SYM_TABLE* table, int entries, Lookup lookup);
  Lookup lookup() const { return pairs_ ? Lookup::kPairs : Lookup::kSingle; }

  // Appends the code of each byte of `block` at the cursor, up to the first byte that has no
  // code, and returns the number of bytes coded. The cursor's memory must have room for 2
  // bytes per byte of `block` and 8 more.
  //
  // The fast path of the rule "BitWriter::Put(code, length) of each byte's record, in order,
  // until a byte without one": up to six bytes' codes are joined from the pair tables and put
  // at once, and a step that does not fit the accumulator, or has a pair with a byte without a
  // code, goes byte by byte through that rule. Without pairs, three bytes' codes a step (at
  // most 48 bits, which always fit beside the pending ones), and a step with a byte without a
  // code byte by byte. The bytes between the cursor's start and its
  // end, and the cursor itself, are those of the rule (tests/encoder_fast_path_test.cpp:
  // CodeTableAgainstBitIO compares them with BitIO field by field, StepsAtTheirEdges at the
  // steps' limits; tests/parallel_encoder_test.cpp: CodeTableSlices, slices coded apart;
  // tests/small_inputs_test.cpp: BothLookupsCodeTheSameBits; fuzz/encoder_fuzz.cpp: tables
  // and bytes from the fuzzer, bit by bit, with either lookup).
  std::size_t EncodeInto(std::span<const std::uint8_t> block, BitWriter::Cursor& c) const;

 private:
  std::size_t EncodePairs(std::span<const std::uint8_t> block, BitWriter::Cursor& c) const;
  std::size_t EncodeSingles(std::span<const std::uint8_t> block, BitWriter::Cursor& c) const;

  // An entry: the code above bit 8, its length in the low 5 bits, kNoCode for a byte value
  // without a code.
  static constexpr std::uint32_t kNoCode = 0x80;
  // The length of a pair with a byte without a code: one that fits no step.
  static constexpr std::uint8_t kNoPair = 0xFF;

  std::uint32_t codes_[kSymbolCount] = {};
  bool pairs_ = false;  // the pair tables hold this table's pairs
  // Two bytes' codes at once, indexed by first | second << 8: the joined code (0 to 32 bits)
  // and its length, or 0 and kNoPair when the pair has a byte without a code. Apart, so that
  // a step takes its lengths with loads, not shifts and masks; 320 KiB, which stays in the
  // L2 cache.
  std::unique_ptr<std::uint32_t[]> pair_codes_;
  std::unique_ptr<std::uint8_t[]> pair_lengths_;
};

}  // namespace kipp

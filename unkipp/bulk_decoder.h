// Decoding many codes per step where the decoding loop's cycles are plain.
//
// Away from the ends of the data section (the last CodeLenMax data bits, and the end of the
// file), every cycle of the decoding loop takes the bits it asks for, so its window is the
// CodeLenMax bits that begin at the cycle's first unused bit, and the cycle decodes the entry
// that the lookup gives for them. Such cycles are run here in bulk: the next bits index a table
// that yields up to three bytes at once when their codes are determined by those bits alone,
// and a second table for the rest. The tables are built from the archive's own table through
// the lookup of DecodeTable, so damaged tables decode as in the loop, first-match rule
// included. The caller runs the cycles near the ends one by one, as the loop does.
#pragma once

#include <cstdint>
#include <vector>

#include "common/archive.h"
#include "unkipp/decoder.h"

namespace kipp {

class BulkTable {
 public:
  // First-level index width: 2^12 entries of 4 bytes stay in the L1 cache.
  static constexpr int kFirstBitsMax = 12;

  void Build(const SYM_TABLE* table, int code_len_max, const DecodeTable& lookup);

  // An entry of either level:
  //   bits 0-5   bits its bytes' codes consume
  //   bits 6-7   number of bytes it decodes (1 to 3), 0 for a link or a stop
  //   bits 8-31  the bytes, the first lowest
  // A link (bits 0-7 zero, bit 8 zero) holds in bits 9-31 where its entries begin in
  // second(); those are indexed by the code_len_max - first_bits() bits that follow. A stop
  // (bits 0-7 zero, bit 8 set) marks bits that begin no entry or an entry of length 0: the
  // cycle there must be run one by one, which ends the run as the loop does.
  static constexpr std::uint32_t kStop = 1u << 8;
  static constexpr int kLinkShift = 9;

  static int Used(std::uint32_t entry) { return static_cast<int>(entry & 63); }
  static int Count(std::uint32_t entry) { return static_cast<int>(entry >> 6 & 3); }

  int first_bits() const { return first_bits_; }
  const std::uint32_t* first() const { return first_.data(); }
  const std::uint32_t* second() const { return second_.data(); }

 private:
  int first_bits_ = 0;
  std::vector<std::uint32_t> first_;
  std::vector<std::uint32_t> second_;
};

}  // namespace kipp

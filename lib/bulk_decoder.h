// SPDX-License-Identifier: MIT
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
//
// A plain cycle is a function of its first bit alone, which is what lets a stretch of them be
// split among decoders that start apart (see parallel_decoder.h).
#pragma once

#include <cstdint>
#include <vector>

#include "lib/archive.h"
#include "lib/decode_table.h"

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

// The data section as the bulk decoders see it: data bit t is bit t + offset of `bytes`, counted
// from the top bit of bytes[0]. The bytes cover every bit a decode looks at, and 32 bytes more.
struct BitSpan {
  const std::uint8_t* bytes;
  std::uint64_t offset;

  // The 64 bits from data bit t on.
  std::uint64_t Window(std::uint64_t t) const;
};

// Where a run of plain cycles ended.
struct PlainRun {
  std::uint64_t end = 0;         // first bit of the next cycle
  std::uint64_t last_start = 0;  // first bit of the last cycle run, when `cycles` > 0
  std::uint64_t cycles = 0;      // cycles run, one byte each
  bool error = false;            // the cycle at `end` begins no entry, or one of length 0
};

class PlainDecoder {
 public:
  PlainDecoder(const BulkTable& bulk, const DecodeTable& lookup, const SYM_TABLE* table,
               int code_len_max)
      : bulk_(bulk), lookup_(lookup), table_(table), code_len_max_(code_len_max) {}

  // Runs the cycles that begin at t (a cycle's first bit) and after, up to the first that
  // begins at or after `stop`, writing one byte each to `out`. Ends early at a cycle that
  // fails (error) or when fewer than 16 bytes of `room` are left.
  PlainRun Decode(BitSpan bits, std::uint64_t t, std::uint64_t stop, std::uint8_t* out,
                  std::size_t room) const;

  // Two Decode runs over the same bits at once, in one thread: *run1 as Decode(bits, t1, stop1,
  // out1, room1) and *run2 as Decode(bits, t2, stop2, out2, room2).
  void DecodeTwo(BitSpan bits, std::uint64_t t1, std::uint64_t stop1, std::uint8_t* out1,
                 std::size_t room1, PlainRun* run1, std::uint64_t t2, std::uint64_t stop2,
                 std::uint8_t* out2, std::size_t room2, PlainRun* run2) const;

  // The entry of the cycle at t.
  Match Step(BitSpan bits, std::uint64_t t) const {
    return lookup_.Find(static_cast<std::uint32_t>(bits.Window(t) >> (64 - code_len_max_)));
  }
  static bool Usable(const Match& match) { return match.index >= 0 && match.length > 0; }
  std::uint8_t Byte(const Match& match) const {
    return static_cast<std::uint8_t>(table_[match.index].Symbol);
  }

 private:
  const BulkTable& bulk_;
  const DecodeTable& lookup_;
  const SYM_TABLE* table_;
  int code_len_max_;
};

}  // namespace kipp

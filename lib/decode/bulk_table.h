// SPDX-License-Identifier: MIT
// The tables of the bulk decoder (bulk_decoder.h): a first level indexed by the next 12 or 14
// bits of the data, whose entries give up to six or three bytes at once where those bits
// decide them, and a second level for the codes that need more bits. They are built from the
// archive's own table through the lookup of DecodeTable, so that damaged tables decode as the
// loop decodes them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "lib/common/archive.h"
#include "lib/decode/lookup_table.h"

namespace kipp {

class BulkTable {
 public:
  // First-level index widths: 12 bits, whose table stays in the L1 cache, or 14 bits where
  // the codes are long enough for the wider index to yield clearly more bytes a lookup and the
  // data is long enough to pay for building its table (ChooseIndexBits, bulk_table.cpp).
  static constexpr int kNarrowIndexBits = 12;
  static constexpr int kWideIndexBits = 14;

  // Builds the tables with a first level of `index_bits` bits (kNarrowIndexBits or
  // kWideIndexBits), or, with 0, of ChooseIndexBits(data_bits) bits.
  void Build(const SYM_TABLE* table, int code_len_max, const DecodeTable& lookup,
             std::uint64_t data_bits = ~std::uint64_t{0}, int index_bits = 0);

  // An entry of the narrow first level or of the second: the bytes of its cycles, their
  // number, 1 to kMaxBytes, and, in the second level, the bits they consume between them (the
  // first level keeps those apart, FirstLevel::used: at most max(index_bits(), code_len_max)).
  // Or, with `count` 0, a first-level entry whose bytes[0] and bytes[1] (low first) say which
  // block of 2^(code_len_max - index_bits()) entries of second() holds its entries (a link);
  // those are indexed by the bits that follow the first index_bits(). An entry of zeros is a
  // stop: the bits begin no entry or an entry of length 0, and the cycle there must be run one
  // by one, which ends the run as the loop does. Only code_len_max above index_bits() has
  // links; there the stops of the first level are links to a block of stops at the start of
  // second(). A stop taken as an entry of no bytes and no bits leaves a decoder where it is.
  // The decoders copy a whole entry at once, bytes past `count` included, and read `count` on
  // its own, which costs no shifts.
  struct Entry {
    static constexpr int kMaxBytes = 6;
    std::uint8_t bytes[kMaxBytes];
    std::uint8_t used;
    std::uint8_t count;
  };
  static_assert(sizeof(Entry) == 8);
  // An entry of the wide first level: the same, in half the bytes, without `used` and with
  // three bytes at most. Entries of eight bytes would make its
  // table 128 KiB, twice what a lookup's share of the L1 and L2 caches lets run at the speed
  // of the narrow one; codes long enough for the wide table seldom fit more than three in 14
  // bits, and data whose codes are short enough to fill six bytes takes the narrow table.
  struct CompactEntry {
    static constexpr int kMaxBytes = 3;
    std::uint8_t bytes[kMaxBytes];
    std::uint8_t count;
  };
  static_assert(sizeof(CompactEntry) == 4);

  // The first level, with the bits each entry consumes once more apart: the chain of lookups
  // of a decoder reads only those, from a table small enough for the L1 cache, at the same
  // base as the entries.
  template <int kIndexBits>
  struct FirstLevel {
    using Slot = std::conditional_t<kIndexBits == kWideIndexBits, CompactEntry, Entry>;
    Slot entries[std::size_t{1} << kIndexBits];
    std::uint8_t used[std::size_t{1} << kIndexBits];
  };

  int code_len_max() const { return code_len_max_; }
  int index_bits() const { return index_bits_; }
  // The first level of index_bits() bits; the other is null.
  const FirstLevel<kNarrowIndexBits>* narrow() const { return narrow_.get(); }
  const FirstLevel<kWideIndexBits>* wide() const { return wide_.get(); }
  const Entry* second() const { return second_.data(); }
  // The greatest common divisor of the lengths of the entries a cycle can decode: from a
  // cycle's first bit, every later cycle's first bit is a multiple of it further on.
  unsigned step() const { return step_; }
  // Where every window decodes an entry of 8 bits (the code of 256 values of 8 bits, which
  // random bytes get), its byte for each value of the window's 8 bits; otherwise null. The
  // cycles are then a byte for each 8 bits, one independent of the other.
  const std::uint8_t* byte_map() const { return byte_map_ ? byte_map_->data() : nullptr; }

 private:
  int code_len_max_ = 0;
  int index_bits_ = kNarrowIndexBits;
  unsigned step_ = 1;
  std::unique_ptr<FirstLevel<kNarrowIndexBits>> narrow_;
  std::unique_ptr<FirstLevel<kWideIndexBits>> wide_;
  std::vector<Entry> second_;
  std::unique_ptr<std::array<std::uint8_t, 256>> byte_map_;
};

}  // namespace kipp

// SPDX-License-Identifier: MIT
#include "lib/decode/bulk_table.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>
#include <utility>

#include "lib/common/bytes.h"

namespace kipp {

namespace {

// What the first m bits of a window decide: the entry (table index | length << 8) when every
// window that begins with them gives that entry and its code lies within the m bits; kError
// when every such window begins no usable entry; kOpen otherwise.
constexpr std::int32_t kOpen = -1;
constexpr std::int32_t kError = -2;

// What every prefix of the windows decides, in one array: the prefix q of m bits at
// 2^m + q, for m from 0 to the longer of CodeLenMax and the first level's bits. Those of
// CodeLenMax bits are the full windows; longer ones decide as their first CodeLenMax bits.
class Decisions {
 public:
  Decisions(int clm, int top) : top_(std::max(clm, top)), at_(new std::int32_t[std::size_t{2} << top_]) {}
  std::int32_t* level(int m) { return at_.get() + (std::size_t{1} << m); }
  const std::int32_t* level(int m) const { return at_.get() + (std::size_t{1} << m); }
  int top() const { return top_; }
  // The prefix q of m bits at all()[2^m | q].
  const std::int32_t* all() const { return at_.get(); }

 private:
  int top_;
  std::unique_ptr<std::int32_t[]> at_;
};

// The first level of `f` bits from the decisions, and the second level where they are open.
template <int f>
void BuildLevels(const SYM_TABLE* table, int clm, const Decisions& decided, BulkTable::FirstLevel<f>& first,
                 std::vector<BulkTable::Entry>& second) {
  using Entry = BulkTable::Entry;
  using Slot = typename BulkTable::FirstLevel<f>::Slot;
  const std::int32_t* full = decided.level(clm);
  const std::int32_t* at = decided.all();
  const int rest = clm > f ? clm - f : 0;
  // With links, the first-level stops link to a block of stops.
  second.assign(rest > 0 ? std::size_t{1} << rest : 0, Entry{});
  for (std::uint32_t p = 0; p < (1u << f); ++p) {
    Slot& entry = first.entries[p];
    entry = Slot{};
    std::int32_t d = at[1u << f | p];
    if (d == kOpen) {
      first.used[p] = 0;
      // The next `rest` bits decide: one entry per full window that begins with p, in a block
      // of its own.
      const auto link = static_cast<std::uint32_t>(second.size() >> rest);
      entry.bytes[0] = static_cast<std::uint8_t>(link);
      entry.bytes[1] = static_cast<std::uint8_t>(link >> 8);
      for (std::uint32_t low = 0; low < (1u << rest); ++low) {
        std::int32_t e = full[p << rest | low];
        Entry& level2 = second.emplace_back();
        if (e != kError) {
          level2.bytes[0] = static_cast<std::uint8_t>(table[e & 0xFF].Symbol);
          level2.used = static_cast<std::uint8_t>(e >> 8);
          level2.count = 1;
        }
      }
      continue;
    }
    // Up to kMaxBytes entries, each decided by the bits left after the ones before it.
    int used = 0;
    int count = 0;
    while (count < Slot::kMaxBytes && d >= 0) {
      entry.bytes[count] = static_cast<std::uint8_t>(table[d & 0xFF].Symbol);
      used += d >> 8;
      ++count;
      const int left = f - used;
      if (left <= 0) break;
      d = at[1u << left | (p & ((1u << left) - 1))];
    }
    entry.count = static_cast<std::uint8_t>(count);
    first.used[p] = static_cast<std::uint8_t>(used);
  }
}

// Below this many data bits the wide table costs more to build than it saves.
constexpr std::uint64_t kWideTableBits = std::uint64_t{8} << 20;

// The bytes a first-level lookup of `f` bits and entries of `max_bytes` yields on average where
// the bits are random, which is what the data of a code made for it looks like: the sum over k
// of the chance that k cycles fit in f bits, from the chances of the cycles' lengths.
double ExpectedBytes(const double* length_chance, int clm, int f, int max_bytes) {
  // reach[b]: the chance that the cycles so far use b bits.
  std::vector<double> reach(static_cast<std::size_t>(f) + 1, 0.0), next(reach.size());
  reach[0] = 1;
  double bytes = 0;
  for (int k = 1; k <= max_bytes; ++k) {
    std::fill(next.begin(), next.end(), 0.0);
    for (int b = 0; b <= f; ++b) {
      for (int l = 1; l <= clm && b + l <= f; ++l)
        next[static_cast<std::size_t>(b + l)] += reach[static_cast<std::size_t>(b)] * length_chance[l];
    }
    reach.swap(next);
    for (double chance : reach) bytes += chance;
  }
  return bytes;
}

// The first level's width for data of `data_bits` bits whose code lengths come with the given
// chances: the wide table where its lookups, of three bytes at most, yield a tenth more bytes
// than the narrow one's of six or better (its entries come from the L2 cache), and the data is
// long enough to pay for building it.
int ChooseIndexBits(const double* length_chance, int clm, std::uint64_t data_bits) {
  if (data_bits >= kWideTableBits &&
      ExpectedBytes(length_chance, clm, BulkTable::kWideIndexBits, BulkTable::CompactEntry::kMaxBytes) >=
          1.1 * ExpectedBytes(length_chance, clm, BulkTable::kNarrowIndexBits, BulkTable::Entry::kMaxBytes)) {
    return BulkTable::kWideIndexBits;
  }
  return BulkTable::kNarrowIndexBits;
}

}  // namespace

void BulkTable::Build(const SYM_TABLE* table, int code_len_max, const DecodeTable& lookup, std::uint64_t data_bits,
                      int index_bits) {
  code_len_max_ = code_len_max;
  const int clm = code_len_max;

  // The windows that decode an entry of each length: the lengths' greatest common divisor,
  // and the chance of each length where the bits are random.
  const std::size_t windows = std::size_t{1} << clm;
  step_ = 0;
  double length_chance[kMaxCodeLen + 1] = {};
  for (int length = 1; length <= kMaxCodeLen; ++length) {
    if (lookup.windows(length) == 0) continue;
    step_ = std::gcd(step_, static_cast<unsigned>(length));
    length_chance[length] = static_cast<double>(lookup.windows(length)) / static_cast<double>(windows);
  }
  if (step_ == 0) step_ = 1;

  if (index_bits == 0) index_bits = ChooseIndexBits(length_chance, clm, data_bits);
  if (index_bits != kWideIndexBits) index_bits = kNarrowIndexBits;
  index_bits_ = index_bits;

  // The decisions: the full windows (a window that begins no usable entry is an error), the
  // prefixes longer than them, and the shorter ones from the full windows upward. A prefix
  // of m bits decides what both of its prefixes of m + 1 bits decide, when that is an error or
  // an entry whose code lies within the m bits (kOpen and kError shift to -1).
  Decisions decided(clm, index_bits);
  std::int32_t* full = decided.level(clm);
  const std::uint16_t* slots = lookup.slots();
  for (std::size_t w = 0; w < windows; ++w) {
    const std::int32_t slot = slots[w];
    full[w] = slot == DecodeTable::kNoMatch || slot < 0x100 ? kError : slot;
  }
  for (int m = clm + 1; m <= decided.top(); ++m) {
    std::int32_t* level = decided.level(m);
    for (std::size_t q = 0; q < std::size_t{1} << m; ++q) level[q] = full[q >> (m - clm)];
  }
  for (int m = clm - 1; m >= 0; --m) {
    const std::int32_t* below = decided.level(m + 1);
    std::int32_t* level = decided.level(m);
    for (std::size_t q = 0; q < std::size_t{1} << m; ++q) {
      const std::int32_t a = below[2 * q], b = below[2 * q + 1];
      level[q] = a == b && a != kOpen && (a >> 8) <= m ? a : kOpen;
    }
  }

  byte_map_.reset();
  if (clm == 8 && std::all_of(full, full + windows, [](std::int32_t e) { return e >= 0 && (e >> 8) == 8; })) {
    byte_map_ = std::make_unique<std::array<std::uint8_t, 256>>();
    for (std::size_t w = 0; w < 256; ++w) (*byte_map_)[w] = static_cast<std::uint8_t>(table[full[w] & 0xFF].Symbol);
  }

  narrow_.reset();
  wide_.reset();
  if (index_bits == kWideIndexBits) {
    wide_.reset(new FirstLevel<kWideIndexBits>);  // BuildLevels writes every entry
    BuildLevels(table, clm, decided, *wide_, second_);
  } else {
    narrow_.reset(new FirstLevel<kNarrowIndexBits>);
    BuildLevels(table, clm, decided, *narrow_, second_);
  }
}

}  // namespace kipp

// SPDX-License-Identifier: MIT
#include "lib/encode/code_table.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "lib/common/bytes.h"

namespace kipp {

void CodeTable::Build(const SYM_TABLE* table, int entries, Lookup lookup) {
  std::fill(std::begin(codes_), std::end(codes_), kNoCode);
  for (int i = entries - 1; i >= 0; --i) {
    codes_[table[i].Symbol] = std::uint32_t{table[i].Code} << 8 | static_cast<std::uint32_t>(table[i].CodeLen);
  }
  pairs_ = lookup == Lookup::kPairs;
  if (!pairs_) return;
  if (!pair_codes_) {
    pair_codes_.reset(new std::uint32_t[kSymbolCount * kSymbolCount]);
    pair_lengths_.reset(new std::uint8_t[kSymbolCount * kSymbolCount]);
  }
  for (int first = 0; first < kSymbolCount; ++first) {
    for (int second = 0; second < kSymbolCount; ++second) {
      const std::uint32_t a = codes_[first], b = codes_[second];
      const std::size_t at = static_cast<std::size_t>(first | second << 8);
      if ((a | b) & kNoCode) {
        pair_codes_[at] = 0;
        pair_lengths_[at] = kNoPair;
      } else {
        pair_codes_[at] = (a >> 8) << (b & 31) | (b >> 8);
        pair_lengths_[at] = static_cast<std::uint8_t>((a & 31) + (b & 31));
      }
    }
  }
}

namespace {

// The two bytes at p as the index first | second << 8.
inline std::size_t PairIndex(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = static_cast<std::uint16_t>(v >> 8 | v << 8);
  return v;
}

}  // namespace

std::size_t CodeTable::EncodeInto(std::span<const std::uint8_t> block, BitWriter::Cursor& cursor) const {
  return pairs_ ? EncodePairs(block, cursor) : EncodeSingles(block, cursor);
}

std::size_t CodeTable::EncodeSingles(std::span<const std::uint8_t> block, BitWriter::Cursor& cursor) const {
  const std::uint8_t* p = block.data();
  const std::uint8_t* const end = p + block.size();
  std::uint8_t* out = cursor.out;
  std::uint64_t accumulator = cursor.accumulator;
  std::uint32_t pending = static_cast<std::uint32_t>(cursor.pending);
  // Three codes of at most 16 bits beside at most 7 pending bits: 55 bits, which the
  // accumulator holds whole; stored as BitWriter::Put stores them.
  while (end - p >= 3) {
    const std::uint32_t a = codes_[p[0]], b = codes_[p[1]], c = codes_[p[2]];
    if ((a | b | c) & kNoCode) break;
    const std::uint32_t la = a & 31, lb = b & 31, lc = c & 31;
    accumulator = ((accumulator << la | (a >> 8)) << lb | (b >> 8)) << lc | (c >> 8);
    const std::uint32_t bits = pending + la + lb + lc;
    StoreBigEndian64(out, accumulator << ((64 - bits) & 63));
    out += bits >> 3;
    pending = bits & 7;
    p += 3;
  }
  // The last bytes, and a step with a byte without a code, one by one.
  BitWriter::Cursor c{out, accumulator, static_cast<int>(pending)};
  for (; p < end; ++p) {
    const std::uint32_t code = codes_[*p];
    if (code & kNoCode) break;
    if ((code & 31) != 0) BitWriter::Put(c, code >> 8, static_cast<int>(code & 31));
  }
  cursor = c;
  return static_cast<std::size_t>(p - block.data());
}

std::size_t CodeTable::EncodePairs(std::span<const std::uint8_t> block, BitWriter::Cursor& cursor) const {
  const std::uint8_t* p = block.data();
  const std::uint8_t* const end = p + block.size();
  const std::uint32_t* pair_codes = pair_codes_.get();
  const std::uint8_t* pair_lengths = pair_lengths_.get();
  std::uint8_t* out = cursor.out;
  std::uint64_t accumulator = cursor.accumulator;
  std::uint32_t pending = static_cast<std::uint32_t>(cursor.pending);

  // BitWriter::Put of `bits` bits, the pending ones included, which the accumulator holds in
  // its low bits: moved to the top, they are stored whole, and the next store overwrites the
  // bytes that are not complete yet. REQUIRES: 0 < bits <= 63, or bits = 0 with nothing to store.
  auto store = [&](std::uint32_t bits) {
    StoreBigEndian64(out, accumulator << ((64 - bits) & 63));
    out += bits >> 3;
    pending = bits & 7;
  };
  // The byte at `at` as BitWriter::Put of its code; false, with nothing put, for a byte that
  // has no code.
  auto single = [&](const std::uint8_t* at) {
    const std::uint32_t code = codes_[*at];
    if (code & kNoCode) return false;
    if ((code & 31) != 0) {
      BitWriter::Cursor c{out, accumulator, static_cast<int>(pending)};
      BitWriter::Put(c, code >> 8, static_cast<int>(code & 31));
      out = c.out;
      accumulator = c.accumulator;
      pending = static_cast<std::uint32_t>(c.pending);
    }
    return true;
  };

  // Six bytes a step, as three pairs, when their codes fit the accumulator beside the pending
  // bits (63 bits in all); else four, as two pairs; else those four byte by byte. The codes of
  // the pairs are joined apart from the accumulator, which then waits on one shift a step.
  while (end - p >= 6) {
    const std::size_t i = PairIndex(p), j = PairIndex(p + 2), k = PairIndex(p + 4);
    const std::uint32_t la = pair_lengths[i], lb = pair_lengths[j], lc = pair_lengths[k];
    const std::uint64_t ab = std::uint64_t{pair_codes[i]} << (lb & 63) | pair_codes[j];
    const std::uint32_t two = la + lb, three = two + lc;
    if (pending + three <= 63) {
      accumulator = accumulator << three | (ab << lc | pair_codes[k]);
      store(pending + three);
      p += 6;
    } else if (pending + two <= 63) {
      accumulator = accumulator << two | ab;
      store(pending + two);
      p += 4;
    } else {
      for (const std::uint8_t* stop = p + 4; p < stop; ++p) {
        if (!single(p)) {
          cursor = {out, accumulator, static_cast<int>(pending)};
          return static_cast<std::size_t>(p - block.data());
        }
      }
    }
  }
  while (p < end && single(p)) ++p;
  cursor = {out, accumulator, static_cast<int>(pending)};
  return static_cast<std::size_t>(p - block.data());
}

}  // namespace kipp

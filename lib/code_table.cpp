// SPDX-License-Identifier: MIT
#include "lib/code_table.h"

#include <algorithm>

namespace kipp {

CodeTable::CodeTable(const SYM_TABLE* table, int entries)
    : pairs_(new std::uint32_t[kSymbolCount * kSymbolCount]) {
  std::fill(std::begin(codes_), std::end(codes_), kNoCode);
  for (int i = entries - 1; i >= 0; --i) {
    codes_[table[i].Symbol] = std::uint32_t{table[i].Code} << 8 | static_cast<std::uint32_t>(table[i].CodeLen);
  }
  for (int first = 0; first < kSymbolCount; ++first) {
    for (int second = 0; second < kSymbolCount; ++second) {
      std::uint32_t a = codes_[first], b = codes_[second];
      std::uint32_t length = (a & 31) + (b & 31);
      std::uint32_t& pair = pairs_[static_cast<std::size_t>(first | second << 8)];
      if (((a | b) & kNoCode) || length > 26 || (a & 31) == 0 || (b & 31) == 0) {
        pair = 0;
      } else {
        pair = ((a >> 8) << (b & 31) | (b >> 8)) << 6 | length;
      }
    }
  }
}

std::size_t CodeTable::Encode(std::span<const std::uint8_t> block, BitWriter& out) const {
  std::size_t i = 0;
  while (i < block.size()) {
    // A chunk whose codes surely fit the writer's room: at most 2 bytes per byte.
    std::size_t chunk = std::min(block.size() - i, (out.Room() - 8) / 2);
    BitWriter::Cursor c = out.Begin();
    std::size_t done = EncodeInto(block.subspan(i, chunk), c);
    i += done;
    if (!out.Commit(c) || done < chunk) break;
  }
  return i;
}

std::size_t CodeTable::EncodeInto(std::span<const std::uint8_t> block, BitWriter::Cursor& cursor) const {
  const std::uint8_t* p = block.data();
  const std::size_t n = block.size();
  // A local copy, which the stores of the bit writer cannot alias, so that its loads need
  // not wait for them.
  std::uint32_t codes[kSymbolCount];
  std::copy(std::begin(codes_), std::end(codes_), codes);
  const std::uint32_t* pairs = pairs_.get();
  BitWriter::Cursor c = cursor;
  std::size_t i = 0;
  // Four bytes a step, as two pairs; a pair without a simple entry is coded byte by byte.
  auto single = [&](std::size_t at) {
    std::uint32_t a = codes[p[at]];
    if (a & kNoCode) return false;
    if ((a & 31) != 0) BitWriter::Put(c, a >> 8, static_cast<int>(a & 31));
    return true;
  };
  for (; i + 4 <= n; i += 4) {
    std::uint32_t a = pairs[p[i] | p[i + 1] << 8];
    std::uint32_t b = pairs[p[i + 2] | p[i + 3] << 8];
    if (a != 0 && b != 0) {
      int lb = static_cast<int>(b & 63);
      BitWriter::Put(c, std::uint64_t{a >> 6} << lb | (b >> 6), static_cast<int>(a & 63) + lb);
      continue;
    }
    std::size_t k = 0;
    while (k < 4 && single(i + k)) ++k;
    if (k < 4) {
      cursor = c;
      return i + k;
    }
  }
  for (; i < n; ++i) {
    if (!single(i)) break;
  }
  cursor = c;
  return i;
}

}  // namespace kipp

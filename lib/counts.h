// SPDX-License-Identifier: MIT
// Counts of the byte values of an input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/archive.h"

namespace kipp {

// Each block is counted into four tables of 32-bit counters (a block is far below 2^32
// bytes), so that a run of one byte value does not wait on its own counter and the tables stay
// small, then added to the totals.
struct Counts {
  std::uint64_t total[kSymbolCount] = {};

  // REQUIRES: block.size() < 2^32.
  void Add(std::span<const std::uint8_t> block) {
    std::uint32_t table[4][kSymbolCount] = {};
    const std::uint8_t* p = block.data();
    std::size_t n = block.size();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      ++table[0][p[i]];
      ++table[1][p[i + 1]];
      ++table[2][p[i + 2]];
      ++table[3][p[i + 3]];
    }
    for (; i < n; ++i) ++table[0][p[i]];
    for (int v = 0; v < kSymbolCount; ++v) {
      total[v] += std::uint64_t{table[0][v]} + table[1][v] + table[2][v] + table[3][v];
    }
  }

  void Add(const Counts& other) {
    for (int v = 0; v < kSymbolCount; ++v) total[v] += other.total[v];
  }

  std::uint64_t Total(int value) const { return total[value]; }
};

}  // namespace kipp

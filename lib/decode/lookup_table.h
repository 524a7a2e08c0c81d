// SPDX-License-Identifier: MIT
// Finding the table entry whose code begins a window of bits, as the decoding loop's linear
// search finds it: the longest beginning of the window that equals an entry's code of that
// length, and among entries with the same code and length the first in table order. Damaged
// tables (duplicate codes, codes that begin others, codes of length 0) decode by that rule.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/common/archive.h"

namespace kipp {

struct Match {
  int index = -1;  // table index, -1 when no beginning of the window is a code
  int length = 0;  // the matched code's length
};

// A lookup table over the first CodeLenMax bits of a window. Built from the archive's own table,
// it gives the same entry as the linear search for every window of CodeLenMax bits.
class DecodeTable {
 public:
  void Build(const SYM_TABLE* table, int entries, int code_len_max);

  // REQUIRES: `window` holds code_len_max bits, right-aligned.
  Match Find(std::uint32_t window) const {
    std::uint16_t slot = slots_[window];
    if (slot == kNoMatch) return {};
    return {slot & 0xFF, slot >> 8};
  }

  // Every window's entry, as table index | length << 8, or kNoMatch: 2^code_len_max of them.
  static constexpr std::uint16_t kNoMatch = 0xFFFF;
  const std::uint16_t* slots() const { return slots_.data(); }
  // How many windows give an entry whose code has `length` bits, 1 to kMaxCodeLen.
  std::uint32_t windows(int length) const { return windows_[length]; }

 private:
  std::vector<std::uint16_t> slots_;  // table index | length << 8
  std::uint32_t windows_[kMaxCodeLen + 1] = {};
};

// The linear search itself, for windows shorter than CodeLenMax: tries the beginnings of the
// window from all `actuallen` bits down to none, each against the entries in table order.
Match SearchTable(const SYM_TABLE* table, int entries, std::uint16_t window, int actuallen);

// `code` shifted left by 16 - size and cut to 16 bits: its low `size` bits move to the top.
// size 0 gives 0, size 16 gives `code`.
constexpr std::uint16_t ShiftToMSB(std::uint16_t code, int size) {
  if (size <= 0) return 0;
  if (size >= 16) return code;
  return static_cast<std::uint16_t>(code << (16 - size));
}

// `code` shifted right by 16 - size, zeros in: its top `size` bits move to the bottom.
// size 0 gives 0, size 16 gives `code`.
constexpr std::uint16_t ShiftToLSB(std::uint16_t code, int size) {
  if (size <= 0) return 0;
  if (size >= 16) return code;
  return static_cast<std::uint16_t>(code >> (16 - size));
}

}  // namespace kipp

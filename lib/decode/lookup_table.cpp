// SPDX-License-Identifier: MIT
#include "lib/decode/lookup_table.h"

#include <algorithm>
#include <iterator>

namespace kipp {

void DecodeTable::Build(const SYM_TABLE* table, int entries, int code_len_max) {
  // Entries are laid down from the shortest length up, so that a longer code overwrites the
  // shorter codes that begin it. Within one length the first entry of a code claims its slots
  // and later entries with the same code are skipped, which keeps the first in table order and
  // bounds the work by 2^code_len_max per length. The slots tell what is laid: a code's first
  // slot holds an entry of its own length once the code has claimed them, and an entry of a
  // shorter length where a shorter code begins it.
  slots_.assign(std::size_t{1} << code_len_max, kNoMatch);
  // The entries in table order, by length.
  int starts[kMaxCodeLen + 2] = {};
  for (int i = 0; i < entries; ++i) {
    if (table[i].CodeLen >= 0 && table[i].CodeLen <= code_len_max) ++starts[table[i].CodeLen + 1];
  }
  for (int length = 0; length <= code_len_max; ++length) starts[length + 1] += starts[length];
  std::uint8_t by_length[kSymbolCount];
  int next[kMaxCodeLen + 1];
  std::copy(starts, starts + code_len_max + 1, next);
  for (int i = 0; i < entries; ++i) {
    if (table[i].CodeLen >= 0 && table[i].CodeLen <= code_len_max)
      by_length[next[table[i].CodeLen]++] = static_cast<std::uint8_t>(i);
  }
  std::uint32_t codes[kMaxCodeLen + 1] = {};  // the codes of each length that claim slots
  bool nested = false;                        // a code begins a longer one, which takes slots of it
  for (int length = 0; length <= code_len_max; ++length) {
    for (int k = starts[length]; k < starts[length + 1]; ++k) {
      const int i = by_length[k];
      std::uint32_t code = length == 0 ? 0u : table[i].Code & ((1u << length) - 1);
      const std::uint32_t first = code << (code_len_max - length);
      const std::uint16_t laid = slots_[first];
      if (laid != kNoMatch && (laid >> 8) == length) continue;
      ++codes[length];
      if (laid != kNoMatch) nested = true;
      std::uint32_t count = 1u << (code_len_max - length);
      auto slot = static_cast<std::uint16_t>(i | length << 8);
      std::fill_n(slots_.begin() + first, count, slot);
    }
  }
  // Each code keeps the slots it claimed unless a longer one begins with it; then they are
  // counted one by one.
  std::fill(std::begin(windows_), std::end(windows_), 0u);
  if (!nested) {
    for (int length = 1; length <= code_len_max; ++length) windows_[length] = codes[length] << (code_len_max - length);
  } else {
    for (std::uint16_t slot : slots_) {
      if (slot != kNoMatch) ++windows_[slot >> 8];
    }
  }
}

Match SearchTable(const SYM_TABLE* table, int entries, std::uint16_t window, int actuallen) {
  for (int length = actuallen; length >= 0; --length) {
    std::uint16_t candidate = ShiftToMSB(static_cast<std::uint16_t>(window >> (actuallen - length)), length);
    for (int i = 0; i < entries; ++i) {
      if (table[i].CodeLen == length && ShiftToMSB(table[i].Code, table[i].CodeLen) == candidate) {
        return {i, length};
      }
    }
  }
  return {};
}

}  // namespace kipp

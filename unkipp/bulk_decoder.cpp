#include "unkipp/bulk_decoder.h"

namespace kipp {

namespace {

// What the first m bits of a window decide: the entry (table index | length << 8) when every
// window that begins with them gives that entry and its code lies within the m bits; kError
// when every such window begins no usable entry; kOpen otherwise.
constexpr std::int32_t kOpen = -1;
constexpr std::int32_t kError = -2;

}  // namespace

void BulkTable::Build(const SYM_TABLE* table, int code_len_max,
                      const DecodeTable& lookup) {
  first_bits_ = code_len_max < kFirstBitsMax ? code_len_max : kFirstBitsMax;

  // decided[m][q] for every prefix q of m bits, from the full windows upward.
  std::vector<std::vector<std::int32_t>> decided(static_cast<std::size_t>(code_len_max) + 1);
  std::vector<std::int32_t>& full = decided[static_cast<std::size_t>(code_len_max)];
  full.resize(std::size_t{1} << code_len_max);
  for (std::uint32_t w = 0; w < full.size(); ++w) {
    Match match = lookup.Find(w);
    full[w] = match.index < 0 || match.length == 0 ? kError : match.index | match.length << 8;
  }
  for (int m = code_len_max - 1; m >= 0; --m) {
    const std::vector<std::int32_t>& below = decided[static_cast<std::size_t>(m) + 1];
    std::vector<std::int32_t>& level = decided[static_cast<std::size_t>(m)];
    level.resize(std::size_t{1} << m);
    for (std::size_t q = 0; q < level.size(); ++q) {
      std::int32_t a = below[2 * q], b = below[2 * q + 1];
      if (a != b || a == kOpen) {
        level[q] = kOpen;
      } else if (a == kError || (a >> 8) <= m) {
        level[q] = a;
      } else {
        level[q] = kOpen;
      }
    }
  }

  const int f = first_bits_;
  const int rest = code_len_max - f;
  first_.assign(std::size_t{1} << f, kStop);
  second_.clear();
  for (std::uint32_t p = 0; p < first_.size(); ++p) {
    std::int32_t d = decided[static_cast<std::size_t>(f)][p];
    if (d == kError) continue;
    if (d == kOpen) {
      // The next `rest` bits decide: one entry per full window that begins with p.
      std::uint32_t offset = static_cast<std::uint32_t>(second_.size());
      for (std::uint32_t low = 0; low < (1u << rest); ++low) {
        std::int32_t e = full[p << rest | low];
        if (e == kError) {
          second_.push_back(kStop);
        } else {
          std::uint32_t symbol = table[e & 0xFF].Symbol;
          second_.push_back(static_cast<std::uint32_t>(e >> 8) | 1u << 6 | symbol << 8);
        }
      }
      first_[p] = offset << kLinkShift;
      continue;
    }
    // Up to three entries, each decided by the bits left after the ones before it.
    std::uint32_t bytes = 0;
    int used = 0;
    int count = 0;
    while (count < 3 && d >= 0) {
      bytes |= static_cast<std::uint32_t>(table[d & 0xFF].Symbol) << (8 * count);
      used += d >> 8;
      ++count;
      int left = f - used;
      if (left <= 0) break;
      d = decided[static_cast<std::size_t>(left)][p & ((1u << left) - 1)];
    }
    first_[p] = static_cast<std::uint32_t>(used) | static_cast<std::uint32_t>(count) << 6 | bytes << 8;
  }
}

}  // namespace kipp

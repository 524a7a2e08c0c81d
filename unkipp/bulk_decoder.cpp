#include "unkipp/bulk_decoder.h"

#include "common/bytes.h"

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

std::uint64_t BitSpan::Window(std::uint64_t t) const {
  std::uint64_t at = t + offset;
  return LoadBigEndian64(bytes + at / 8) << (at & 7);
}

PlainRun PlainDecoder::Decode(BitSpan bits, std::uint64_t t, std::uint64_t stop, std::uint8_t* out,
                              std::size_t room) const {
  const int clm = code_len_max_;
  const int f = bulk_.first_bits();
  const int rest = clm - f;
  const std::uint32_t* first = bulk_.first();
  const std::uint32_t* second = bulk_.second();
  std::uint8_t* o = out;
  std::uint8_t* const o_end = out + room - 16;
  std::uint64_t last_lookup = t;  // first bit of the last lookup, which may have run several cycles
  bool last_was_lookup = false;

  // The fast loop keeps the next bits in a register: `window` holds `count` of them at its
  // top, and `in` is the next byte to load. Each refill leaves at least 56, enough for three
  // lookups of up to 16 bits; t + 48 <= stop keeps every cycle they run below the stop.
  if (t + 48 <= stop && o < o_end) {
    std::uint64_t at = t + bits.offset;
    const std::uint8_t* in = bits.bytes + at / 8;
    std::uint64_t window = 0;
    unsigned count = 0;
    auto load = [&] {
      window |= LoadBigEndian64(in) >> count;
      in += (63 - count) >> 3;
      count |= 56;
    };
    load();
    window <<= at & 7;
    count -= static_cast<unsigned>(at & 7);
    bool go = true;
    while (go && t + 48 <= stop && o < o_end) {
      load();
      for (int k = 0; k < 3; ++k) {
        std::uint32_t entry = first[window >> (64 - f)];
        if (BulkTable::Count(entry) == 0) {
          if (entry & BulkTable::kStop) {
            go = false;
            break;
          }
          entry = second[(entry >> BulkTable::kLinkShift) +
                         ((window >> (64 - clm)) & ((std::uint64_t{1} << rest) - 1))];
          if (BulkTable::Count(entry) == 0) {
            go = false;
            break;
          }
        }
        StoreLittleEndian32(o, entry >> 8);
        o += BulkTable::Count(entry);
        int used = BulkTable::Used(entry);
        window <<= used;
        count -= static_cast<unsigned>(used);
        last_lookup = t;
        last_was_lookup = true;
        t += static_cast<std::uint64_t>(used);
      }
    }
  }

  PlainRun run;
  while (t < stop && o < o_end) {
    Match match = Step(bits, t);
    if (!Usable(match)) {
      run.error = true;
      break;
    }
    *o++ = Byte(match);
    last_lookup = t;
    last_was_lookup = false;
    t += static_cast<std::uint64_t>(match.length);
  }
  run.end = t;
  run.cycles = static_cast<std::uint64_t>(o - out);
  run.last_start = last_lookup;
  if (last_was_lookup) {
    // The last lookup may have run several cycles; step through them again.
    while (true) {
      Match match = Step(bits, run.last_start);
      if (run.last_start + static_cast<std::uint64_t>(match.length) >= t) break;
      run.last_start += static_cast<std::uint64_t>(match.length);
    }
  }
  return run;
}

}  // namespace kipp

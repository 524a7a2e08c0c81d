// SPDX-License-Identifier: MIT
#include "lib/bulk_decoder.h"

#include "lib/bytes.h"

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

namespace {

// One decoder's place in the fast loop: `window` holds `count` of the next bits at its top,
// `in` is the next byte to load, t the next cycle's first bit. Each Load leaves at least 56
// bits, enough for three lookups of up to 16 bits.
struct Lane {
  const std::uint8_t* in;
  std::uint64_t window = 0;
  unsigned count = 0;
  std::uint64_t t;
  std::uint8_t* o;
  std::uint64_t last_lookup;   // first bit of the last lookup, which may have run several cycles
  bool looked_up = false;      // whether the last cycles were run by a lookup

  Lane(BitSpan bits, std::uint64_t first_bit, std::uint8_t* out)
      : t(first_bit), o(out), last_lookup(first_bit) {
    std::uint64_t at = first_bit + bits.offset;
    in = bits.bytes + at / 8;
    Load();
    window <<= at & 7;
    count -= static_cast<unsigned>(at & 7);
  }

  void Load() {
    window |= LoadBigEndian64(in) >> count;
    in += (63 - count) >> 3;
    count |= 56;
  }

  // One lookup; false, with nothing changed, where the lookup has no bytes to give.
  bool Step(const std::uint32_t* first, const std::uint32_t* second, int f, int clm, int rest) {
    std::uint32_t entry = first[window >> (64 - f)];
    if (BulkTable::Count(entry) == 0) {
      if (entry & BulkTable::kStop) return false;
      entry = second[(entry >> BulkTable::kLinkShift) + ((window >> (64 - clm)) & ((std::uint64_t{1} << rest) - 1))];
      if (BulkTable::Count(entry) == 0) return false;
    }
    StoreLittleEndian32(o, entry >> 8);
    o += BulkTable::Count(entry);
    int used = BulkTable::Used(entry);
    window <<= used;
    count -= static_cast<unsigned>(used);
    last_lookup = t;
    looked_up = true;
    t += static_cast<std::uint64_t>(used);
    return true;
  }
};

}  // namespace

// The fast loop of one lane, then its cycles one by one up to the stop.
static PlainRun Finish(const PlainDecoder& plain, const BulkTable& bulk, int clm, BitSpan bits,
                       Lane& lane, std::uint64_t stop, std::uint8_t* out, std::size_t room) {
  const int f = bulk.first_bits();
  const int rest = clm - f;
  std::uint8_t* const o_end = out + room - 16;
  bool go = true;
  while (go && lane.t + 48 <= stop && lane.o < o_end) {
    lane.Load();
    for (int k = 0; k < 3 && go; ++k) go = lane.Step(bulk.first(), bulk.second(), f, clm, rest);
  }
  PlainRun run;
  while (lane.t < stop && lane.o < o_end) {
    Match match = plain.Step(bits, lane.t);
    if (!PlainDecoder::Usable(match)) {
      run.error = true;
      break;
    }
    *lane.o++ = plain.Byte(match);
    lane.last_lookup = lane.t;
    lane.looked_up = false;
    lane.t += static_cast<std::uint64_t>(match.length);
  }
  run.end = lane.t;
  run.cycles = static_cast<std::uint64_t>(lane.o - out);
  run.last_start = lane.last_lookup;
  if (lane.looked_up) {
    // The last lookup may have run several cycles; step through them again.
    while (true) {
      Match match = plain.Step(bits, run.last_start);
      if (run.last_start + static_cast<std::uint64_t>(match.length) >= lane.t) break;
      run.last_start += static_cast<std::uint64_t>(match.length);
    }
  }
  return run;
}

PlainRun PlainDecoder::Decode(BitSpan bits, std::uint64_t t, std::uint64_t stop, std::uint8_t* out,
                              std::size_t room) const {
  Lane lane(bits, t, out);
  return Finish(*this, bulk_, code_len_max_, bits, lane, stop, out, room);
}

void PlainDecoder::DecodeTwo(BitSpan bits, std::uint64_t t1, std::uint64_t stop1, std::uint8_t* out1,
                             std::size_t room1, PlainRun* run1, std::uint64_t t2, std::uint64_t stop2,
                             std::uint8_t* out2, std::size_t room2, PlainRun* run2) const {
  const int clm = code_len_max_;
  const int f = bulk_.first_bits();
  const int rest = clm - f;
  const std::uint32_t* first = bulk_.first();
  const std::uint32_t* second = bulk_.second();
  Lane a(bits, t1, out1);
  Lane b(bits, t2, out2);
  std::uint8_t* const a_end = out1 + room1 - 16;
  std::uint8_t* const b_end = out2 + room2 - 16;
  // Both lanes in one loop: their lookups do not wait on each other.
  bool go = true;
  while (go && a.t + 48 <= stop1 && b.t + 48 <= stop2 && a.o < a_end && b.o < b_end) {
    a.Load();
    b.Load();
    for (int k = 0; k < 3 && go; ++k) {
      go = a.Step(first, second, f, clm, rest);
      if (go) go = b.Step(first, second, f, clm, rest);
    }
  }
  *run1 = Finish(*this, bulk_, clm, bits, a, stop1, out1, room1);
  *run2 = Finish(*this, bulk_, clm, bits, b, stop2, out2, room2);
}

}  // namespace kipp

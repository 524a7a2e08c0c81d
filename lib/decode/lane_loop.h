// SPDX-License-Identifier: MIT
// The fast loop of PlainDecoder (bulk_decoder.cpp): lanes of one stream decoded in one loop over
// the bulk table, a few lookups a lane a round, each lane to its limit and then one cycle at a
// time up to its stop; and the byte map's loop, eight cycles a step. For bulk_decoder.cpp
// alone, which runs them.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "lib/common/bytes.h"
#include "lib/decode/bulk_decoder.h"
#include "lib/decode/bulk_table.h"

namespace kipp::lane_loop {

using Entry = BulkTable::Entry;

inline void StoreLittleEndian64(std::uint8_t* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = ByteSwap64(v);
  std::memcpy(p, &v, sizeof v);
}

// One decoder's place in the fast loop. `window` holds the next bits at its top, then a 1 bit,
// then zeros: the zeros below the marker count the bits used since `in` was loaded, so no
// count is kept per lookup. After a Refill at least 56 bits stand above the marker.
struct FastLane {
  const std::uint8_t* in;
  std::uint64_t window;
  std::uint8_t* o;
};

// A lane in the hot loop: its window and output in locals, and its input, which a round reads
// once, left in the FastLane's memory. Five lanes of three registers each are more than x86-64
// has; where all are locals, the compiler keeps `in` on the stack and reloads it after adding to
// it in place, which puts a store and its reload on every refill's chain.
struct HotLane {
  const std::uint8_t*& in;
  std::uint64_t window;
  std::uint8_t* o;
};

inline FastLane StartLane(BitSpan bits, std::uint64_t t, std::uint8_t* out) {
  const std::uint64_t at = t + bits.offset;
  FastLane lane{bits.bytes + at / 8, 0, out};
  lane.window = (LoadBigEndian64(lane.in) | 1) << (at & 7);
  return lane;
}

// The first bit of the lane's next cycle.
inline std::uint64_t Position(const FastLane& lane, BitSpan bits) {
  return 8 * static_cast<std::uint64_t>(lane.in - bits.bytes) +
         static_cast<std::uint64_t>(std::countr_zero(lane.window)) - bits.offset;
}

// The hot loop's steps are always inlined, so that the lanes stay in registers: the loops of
// all lane counts and table kinds in one function would otherwise pass the inliner's limits.
// (Compilers without the attribute ignore it.)
template <typename Lane>
[[gnu::always_inline]] inline void Refill(Lane& lane) {
  // The top bit set, so that the count is of a word that cannot be 0.
  const auto used = static_cast<unsigned>(std::countr_zero(lane.window | std::uint64_t{1} << 63));
  const std::uint8_t* in = lane.in + (used >> 3);
  lane.in = in;
  lane.window = (LoadBigEndian64(in) | 1) << (used & 7);
}

// A round is a Refill and four lookups. Without links they use at most 4 * 14 bits between
// them; a link takes up to 16 bits and refills the window before and after, so that the lookups
// after it still find the bits they index. No lookup writes more bytes than it takes bits,
// since every cycle takes a bit at least.
constexpr int kPerRound = 4;
constexpr std::uint64_t RoundBits(bool links) { return links ? 4 * kMaxCodeLen : 56; }
// Rounds run between the checks of the lanes' limits.
constexpr std::uint64_t kBatchRounds = 64;

template <int F>
struct Tables {
  const BulkTable::FirstLevel<F>* first;
  const Entry* second;
  int rest_shift;  // 64 - (code_len_max - F): the second level's index from the window
};

// The entry of a link, from the bits that follow the first F.
template <int F, typename Lane, typename Slot>
[[gnu::always_inline]] inline const Entry* Linked(const Lane& lane, const Tables<F>& tables, const Slot* link) {
  const std::uint64_t block = std::uint64_t{link->bytes[0]} | std::uint64_t{link->bytes[1]} << 8;
  return &tables.second[(block << (64 - tables.rest_shift)) + ((lane.window << F) >> tables.rest_shift)];
}

// Whether the lane's next bits take a stop. REQUIRES: the window holds code_len_max bits, or
// F where there are no links.
template <int F, bool kLinks>
[[gnu::always_inline]] inline bool AtStop(const FastLane& lane, const Tables<F>& tables) {
  const auto* entry = &tables.first->entries[lane.window >> (64 - F)];
  if (kLinks && entry->count == 0) return Linked(lane, tables, entry)->count == 0;
  return entry->count == 0;
}

template <typename Lane, typename Slot>
[[gnu::always_inline]] inline void Take(Lane& lane, const Slot* entry, unsigned used) {
  const unsigned count = entry->count;
  std::uint8_t bytes[sizeof(Slot)];
  std::memcpy(bytes, entry, sizeof bytes);
  std::memcpy(lane.o, bytes, sizeof bytes);
  lane.window <<= used;
  lane.o += count;
}

// One lookup. A stop changes nothing: the lane stays where it is for the rest of the batch.
template <int F, bool kLinks, typename Lane>
[[gnu::always_inline]] inline void Lookup(Lane& lane, const Tables<F>& tables) {
  const std::size_t index = lane.window >> (64 - F);
  const auto* entry = &tables.first->entries[index];
  if constexpr (kLinks) {
    if (entry->count == 0) [[unlikely]] {
      Refill(lane);
      const Entry* linked = Linked(lane, tables, entry);
      Take(lane, linked, linked->used);
      Refill(lane);
      return;
    }
  }
  Take(lane, entry, tables.first->used[index]);
}

// The first bits of two batches of a lane, to find its last cycle again: `from` is where the
// latest batch began, `before` where the one before began, if the lane moved in between.
struct Marks {
  std::uint64_t from;
  std::uint64_t before;
};

// A lane's limits: no cycle at or after `stop`, no byte at or after `o_end`.
struct Limits {
  std::uint64_t stop;
  const std::uint8_t* o_end;
};

// One lookup of each lane, `kPerRound` times over.
template <int F, bool kLinks, std::size_t... J, std::size_t... K>
[[gnu::always_inline]] inline void Lookups(HotLane* l, const Tables<F>& tables, std::index_sequence<J...>,
                                           std::index_sequence<K...>) {
  ((static_cast<void>(J), (Lookup<F, kLinks>(l[K], tables), ...)), ...);
}

template <int F, bool kLinks, std::size_t... K>
[[gnu::always_inline]] inline void Rounds(FastLane* lanes, const Tables<F>& shared, std::uint64_t rounds,
                                          std::index_sequence<K...> each) {
  // The windows, the outputs and the tables in locals, so that they stay in registers over the
  // stores of the bytes (HotLane).
  HotLane l[] = {{lanes[K].in, lanes[K].window, lanes[K].o}...};
  const Tables<F> tables = shared;
  for (std::uint64_t r = 0; r < rounds; ++r) {
    (Refill(l[K]), ...);
    Lookups<F, kLinks>(l, tables, std::make_index_sequence<kPerRound>(), each);
  }
  ((lanes[K].window = l[K].window, lanes[K].o = l[K].o), ...);
}

// Runs the lanes in one loop, in batches of rounds that stay within every lane's limits, until
// a lane is near one of them or at a stop. Each lane is left at a cycle's first bit. Returns
// the lanes that cannot go on, a bit each.
template <int F, int kLanes, bool kLinks>
inline unsigned RunLanes(FastLane* lanes, const Limits* limits, Marks* marks, BitSpan bits, const Tables<F>& tables) {
  constexpr std::uint64_t kRoundBits = RoundBits(kLinks);
  while (true) {
    std::uint64_t rounds = kBatchRounds;
    unsigned done = 0;
    for (int k = 0; k < kLanes; ++k) {
      const std::uint64_t t = Position(lanes[k], bits);
      if (t != marks[k].from) marks[k] = {t, marks[k].from};
      const std::uint64_t bits_left = limits[k].stop > t ? limits[k].stop - t : 0;
      const std::uint64_t room_left =
          limits[k].o_end > lanes[k].o ? static_cast<std::uint64_t>(limits[k].o_end - lanes[k].o) : 0;
      const std::uint64_t can = std::min(bits_left, room_left) / kRoundBits;
      Refill(lanes[k]);
      if (can == 0 || AtStop<F, kLinks>(lanes[k], tables)) done |= 1u << k;
      rounds = std::min(rounds, can);
    }
    if (done != 0) return done;
    Rounds<F, kLinks>(lanes, tables, rounds, std::make_index_sequence<kLanes>());
  }
}

// Links or none: a first level as wide as the codes needs none.
template <int F, int kLanes>
inline unsigned RunLanesFor(int clm, FastLane* lanes, const Limits* limits, Marks* marks, BitSpan bits,
                            const Tables<F>& tables) {
  if (clm <= F) return RunLanes<F, kLanes, false>(lanes, limits, marks, bits, tables);
  return RunLanes<F, kLanes, true>(lanes, limits, marks, bits, tables);
}

template <int F>
inline unsigned RunLanesOf(unsigned count, int clm, FastLane* lanes, const Limits* limits, Marks* marks, BitSpan bits,
                           const Tables<F>& tables) {
  switch (count) {
    case 1:
      return RunLanesFor<F, 1>(clm, lanes, limits, marks, bits, tables);
    case 2:
      return RunLanesFor<F, 2>(clm, lanes, limits, marks, bits, tables);
    case 3:
      return RunLanesFor<F, 3>(clm, lanes, limits, marks, bits, tables);
    case 4:
      return RunLanesFor<F, 4>(clm, lanes, limits, marks, bits, tables);
    case 5:
      return RunLanesFor<F, 5>(clm, lanes, limits, marks, bits, tables);
    default:
      return RunLanesFor<F, 6>(clm, lanes, limits, marks, bits, tables);
  }
}
static_assert(PlainDecoder::kMaxLanes == 6, "RunLanesOf covers 1 to kMaxLanes lanes");

template <int F>
Tables<F> TablesOf(const BulkTable::FirstLevel<F>* first, const BulkTable& bulk) {
  const int rest = bulk.code_len_max() - F;
  return {first, bulk.second(), rest > 0 ? 64 - rest : 0};
}

// Runs `count` lanes on the table's first level; returns the lanes that cannot go on.
inline unsigned RunLanesOn(const BulkTable& bulk, unsigned count, FastLane* lanes, const Limits* limits, Marks* marks,
                           BitSpan bits) {
  if (bulk.wide() != nullptr) {
    return RunLanesOf(count, bulk.code_len_max(), lanes, limits, marks, bits, TablesOf(bulk.wide(), bulk));
  }
  return RunLanesOf(count, bulk.code_len_max(), lanes, limits, marks, bits, TablesOf(bulk.narrow(), bulk));
}

// Runs the lanes in one loop for as long as two or more can go on: each time some come near a
// limit, the others go on without them.
inline void RunAllLanes(const BulkTable& bulk, unsigned count, FastLane* lanes, const Limits* limits, Marks* marks,
                        BitSpan bits) {
  unsigned active[PlainDecoder::kMaxLanes];
  for (unsigned k = 0; k < count; ++k) active[k] = k;
  while (count >= 2) {
    FastLane l[PlainDecoder::kMaxLanes];
    Limits lim[PlainDecoder::kMaxLanes];
    Marks m[PlainDecoder::kMaxLanes];
    for (unsigned i = 0; i < count; ++i) {
      l[i] = lanes[active[i]];
      lim[i] = limits[active[i]];
      m[i] = marks[active[i]];
    }
    const unsigned done = RunLanesOn(bulk, count, l, lim, m, bits);
    unsigned left = 0;
    for (unsigned i = 0; i < count; ++i) {
      lanes[active[i]] = l[i];
      marks[active[i]] = m[i];
      if ((done >> i & 1) == 0) active[left++] = active[i];
    }
    count = left;
  }
}

// The end of one lane: its fast loop alone, then its cycles one by one up to the stop.
inline PlainRun FinishLane(const PlainDecoder& plain, const BulkTable& bulk, BitSpan bits, FastLane& lane,
                           const Limits& limits, Marks& marks, const std::uint8_t* out) {
  RunLanesOn(bulk, 1, &lane, &limits, &marks, bits);
  PlainRun run;
  std::uint64_t t = Position(lane, bits);
  const std::uint64_t fast_end = t;
  bool one_by_one = false;
  while (t < limits.stop && lane.o < limits.o_end) {
    Match match = plain.Step(bits, t);
    if (!PlainDecoder::Usable(match)) {
      run.error = true;
      break;
    }
    *lane.o++ = plain.Byte(match);
    run.last_start = t;
    one_by_one = true;
    t += static_cast<std::uint64_t>(match.length);
  }
  run.end = t;
  run.cycles = static_cast<std::uint64_t>(lane.o - out);
  if (!one_by_one && run.cycles > 0) {
    // The last cycle was one of the fast loop's lookups, in the batch that began at `from`, or,
    // where that batch ran none, in the one before; step through it again.
    std::uint64_t p = fast_end > marks.from ? marks.from : marks.before;
    while (true) {
      Match match = plain.Step(bits, p);
      if (p + static_cast<std::uint64_t>(match.length) >= fast_end) break;
      p += static_cast<std::uint64_t>(match.length);
    }
    run.last_start = p;
  }
  return run;
}

// The gap DecodeLanes leaves before each lane but the first: the bytes that lead from the lane
// before into step with it, which are written in front of the lane's own.
constexpr std::size_t kLaneGap = static_cast<std::size_t>(PlainDecoder::kLaneResyncBits) + 64;
constexpr std::size_t kLaneMargin = 64;

// The cycles of a byte map: cycle i begins at t + 8 i and writes map[its 8 bits].
inline PlainRun MapBytes(const std::uint8_t* map, BitSpan bits, std::uint64_t t, std::uint64_t stop, std::uint8_t* out,
                         std::size_t room) {
  PlainRun run;
  const std::uint64_t cycles = std::min<std::uint64_t>(stop > t ? (stop - t + 7) / 8 : 0, room - 16);
  const std::uint64_t at = t + bits.offset;
  const std::uint8_t* in = bits.bytes + at / 8;
  const unsigned shift = static_cast<unsigned>(at & 7);
  const std::size_t n = static_cast<std::size_t>(cycles);
  // Eight cycles a step, their bits in one word and their bytes in another, which the stores
  // to `out` cannot change.
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t window = LoadBigEndian64(in + i) << shift | std::uint64_t{in[i + 8]} >> (8 - shift);
    std::uint64_t bytes = 0;
    for (int j = 0; j < 8; ++j) bytes |= std::uint64_t{map[window >> (56 - 8 * j) & 0xFF]} << (8 * j);
    StoreLittleEndian64(out + i, bytes);
  }
  for (; i < n; ++i) out[i] = map[static_cast<std::uint8_t>(in[i] << shift | in[i + 1] >> (8 - shift))];
  run.cycles = cycles;
  run.end = t + 8 * cycles;
  if (cycles > 0) run.last_start = run.end - 8;
  return run;
}

}  // namespace kipp::lane_loop

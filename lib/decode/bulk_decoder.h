// SPDX-License-Identifier: MIT
// Decoding many codes per step where the decoding loop's cycles are plain.
//
// Away from the ends of the data section (the last CodeLenMax data bits, and the end of the
// file), every cycle of the decoding loop takes the bits it asks for, so its window is the
// CodeLenMax bits that begin at the cycle's first unused bit, and the cycle decodes the entry
// that the lookup gives for them. Such cycles are run here in bulk: the next 12 or 14 bits index
// a table that yields up to six or three bytes at once when their codes are determined by
// those bits alone, and a second table for the rest. The tables are built from the archive's
// own table through the lookup of DecodeTable, so damaged tables decode as in the loop,
// first-match rule included. The caller runs the cycles near the ends one by one, as the loop does.
//
// A plain cycle is a function of its first bit alone. That lets a stretch of them be split
// among decoders that start apart and fall into step (the code resynchronises): DecodeLanes
// runs several in one thread, whose lookups do not wait on each other, and ParallelDecoder
// (parallel_decoder.h) runs such stretches on several threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "lib/common/archive.h"
#include "lib/decode/bulk_table.h"
#include "lib/decode/lookup_table.h"

namespace kipp {

// The data section as the bulk decoders see it: data bit t is bit t + offset of `bytes`, counted
// from the top bit of bytes[0]. The bytes cover every bit a decode looks at, and 32 bytes more.
struct BitSpan {
  const std::uint8_t* bytes;
  std::uint64_t offset;

  // The 64 bits from data bit t on.
  std::uint64_t Window(std::uint64_t t) const;
};

// Where a run of plain cycles ended.
struct PlainRun {
  std::uint64_t end = 0;         // first bit of the next cycle
  std::uint64_t last_start = 0;  // first bit of the last cycle run, when `cycles` > 0
  std::uint64_t cycles = 0;      // cycles run, one byte each
  bool error = false;            // the cycle at `end` begins no entry, or one of length 0

  // Follows the run with `more` cycles, the last of them at `last` (when more > 0), that end
  // before the cycle at `next`.
  void Extend(std::uint64_t more, std::uint64_t last, std::uint64_t next) {
    cycles += more;
    if (more > 0) last_start = last;
    end = next;
  }
};

class PlainDecoder {
 public:
  // Lanes DecodeLanes runs at most, and by default.
  static constexpr unsigned kMaxLanes = 6;
  static constexpr unsigned kLanes = 5;
  // A lane of DecodeLanes other than the first is followed into step from the one before
  // within its first kLaneResyncBits bits, or decoded again.
  static constexpr std::uint64_t kLaneResyncBits = 1 << 12;
  // Lanes are this long at least: a stretch of fewer than lanes * kMinLaneBits bits takes
  // fewer lanes.
  static constexpr std::uint64_t kMinLaneBits = 2 * kLaneResyncBits;

  PlainDecoder(const BulkTable& bulk, const DecodeTable& lookup, const SYM_TABLE* table, int code_len_max)
      : bulk_(bulk), lookup_(lookup), table_(table), code_len_max_(code_len_max) {}

  // Runs the cycles that begin at t (a cycle's first bit) and after, up to the first that
  // begins at or after `stop`, writing one byte each to `out`. Ends early at a cycle that
  // fails (error) or when fewer than 16 bytes of `room` are left.
  // REQUIRES: room >= 16.
  // The bytes and the run are those of Step run cycle by cycle (the definition; tests:
  // parallel_decoder_test.cpp and decoder_lanes_test.cpp against the walk; decoder_bulk_test.cpp
  // through the program against the literal reference). With a byte map (BulkTable::byte_map)
  // the cycles are the map of each 8 bits, at any bit offset (the 8-bit codes of those tests).
  PlainRun Decode(BitSpan bits, std::uint64_t t, std::uint64_t stop, std::uint8_t* out, std::size_t room) const;

  // Decode with `lanes` decoders in one loop (1 to kMaxLanes), so that the chains of lookups
  // of one stream run side by side. The stretch is cut into lanes; lane k starts at a guessed
  // first bit (t plus a multiple of `step`, 0 for the table's own step) and the lanes are
  // stitched where the true sequence of cycles, followed from the lane before, meets a first
  // bit of the lane's own (see Meet); a lane that is not met within kLaneResyncBits bits is
  // decoded again from the true sequence. Lanes are written apart in `out` and moved together,
  // so that out[0, cycles) holds the bytes in order.
  // With room >= LanesRoom(stop - t, lanes) the bytes and the run are those of
  // Decode(bits, t, stop, out, room); with less room the run ends early, at a stop moved
  // closer to t, as Decode would for lack of room (or it is Decode itself).
  // REQUIRES: room >= 16.
  // Tests: decoder_lanes_test.cpp (every lane count and step against the walk, seams at every
  // bit offset, damaged tables failing in each lane, lanes out of step, short room);
  // parallel_decoder_test.cpp and decoder_bulk_test.cpp through ParallelDecoder and the
  // program; fuzz/parallel_decoder_fuzz.cpp.
  PlainRun DecodeLanes(BitSpan bits, std::uint64_t t, std::uint64_t stop, std::uint8_t* out, std::size_t room,
                       unsigned lanes = kLanes, unsigned step = 0) const;
  // The bytes of a run of DecodeLanesInPieces: in order, the pieces of `out` that hold them.
  // With them, the true first bits at which a lane's bytes join the run (ascending): bits from
  // which one cycle at a time runs the run's own cycles, for a caller that must find a cycle.
  struct Pieces {
    std::span<const std::uint8_t> part[kMaxLanes];
    unsigned count = 0;
    std::uint64_t anchor[kMaxLanes];
    unsigned anchors = 0;
  };
  // DecodeLanes, with the same run, room and bytes, but each lane's bytes are left where the
  // lane wrote them instead of moved up behind the others: *pieces receives where they are, a
  // lane's bytes with those that lead from them into step with the next, one piece a lane at
  // most. For a caller that hands the bytes on in pieces anyway: no moves, and the pages of
  // `out` between the pieces are never touched.
  PlainRun DecodeLanesInPieces(BitSpan bits, std::uint64_t t, std::uint64_t stop, std::uint8_t* out, std::size_t room,
                               Pieces* pieces, unsigned lanes = kLanes, unsigned step = 0) const;
  // The room DecodeLanes needs to decode `bits` bits with `lanes` lanes in one run: a byte a
  // bit, a gap before each lane but the first for the bytes that lead into it, and a margin.
  static std::size_t LanesRoom(std::uint64_t bits, unsigned lanes);

  // Where the true sequence of cycles meets a decode started at a guessed first bit.
  struct Meeting {
    std::uint64_t at = 0;          // first bit of the true sequence's next cycle
    std::uint64_t cycles = 0;      // cycles of the true sequence run to get there
    std::uint64_t last_start = 0;  // first bit of the last of them, when cycles > 0
    std::uint64_t skipped = 0;     // in step: cycles the guessed decode ran before `at`
    bool in_step = false;          // `at` is a first bit of the guessed decode's cycles
    bool error = false;            // the true sequence's cycle at `at` fails
  };
  // Follows the true sequence from its cycle at p, one cycle at a time, writing its bytes to
  // `lead`, until one of its first bits at or after `begin` is also a first bit of the cycles
  // of a decode started at `begin` (the guessed decode: cycles from `begin` on, up to the
  // first that fails or begins at or after `end`), or it reaches `end`, or `window` bits past
  // `begin`, or fails. From a common first bit on, both decodes run the same cycles: the
  // guessed decode's bytes from its cycle `skipped` on are the true sequence's.
  // REQUIRES: `lead` has room for the cycles from p to min(end, begin + window + 16).
  Meeting Meet(BitSpan bits, std::uint64_t p, std::uint64_t begin, std::uint64_t end, std::uint64_t window,
               std::uint8_t* lead) const;

  // The entry of the cycle at t.
  Match Step(BitSpan bits, std::uint64_t t) const {
    return lookup_.Find(static_cast<std::uint32_t>(bits.Window(t) >> (64 - code_len_max_)));
  }
  static bool Usable(const Match& match) { return match.index >= 0 && match.length > 0; }
  std::uint8_t Byte(const Match& match) const { return static_cast<std::uint8_t>(table_[match.index].Symbol); }

 private:
  // The lanes DecodeLanes runs for `length` bits with `room` bytes, when asked for `lanes`.
  static unsigned LaneCount(std::uint64_t length, std::size_t room, unsigned lanes);
  // DecodeLanes, and DecodeLanesInPieces when `pieces` is not null: the lanes run, then
  // stitched (stitch.h).
  PlainRun RunInLanes(BitSpan bits, std::uint64_t t, std::uint64_t stop, std::uint8_t* out, std::size_t room,
                      unsigned lanes, unsigned step, Pieces* pieces) const;

  const BulkTable& bulk_;
  const DecodeTable& lookup_;
  const SYM_TABLE* table_;
  int code_len_max_;
};

}  // namespace kipp

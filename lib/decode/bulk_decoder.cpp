// SPDX-License-Identifier: MIT
// PlainDecoder: a stretch of plain cycles one lane at a time (Decode) or in lanes stitched into
// the true sequence (RunInLanes), over the fast loop of lane_loop.h; and Meet, the step that
// follows the true sequence into a part decoded apart.
#include "lib/decode/bulk_decoder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>
#include <utility>

#include "lib/common/bytes.h"
#include "lib/decode/lane_loop.h"
#include "lib/decode/stitch.h"

namespace kipp {

std::uint64_t BitSpan::Window(std::uint64_t t) const {
  std::uint64_t at = t + offset;
  return LoadBigEndian64(bytes + at / 8) << (at & 7);
}

using namespace lane_loop;

PlainRun PlainDecoder::Decode(BitSpan bits, std::uint64_t t, std::uint64_t stop, std::uint8_t* out,
                              std::size_t room) const {
  if (const std::uint8_t* map = bulk_.byte_map()) return MapBytes(map, bits, t, stop, out, room);
  FastLane lane = StartLane(bits, t, out);
  const Limits limits{stop, out + room - 16};
  Marks marks{t, t};
  return FinishLane(*this, bulk_, bits, lane, limits, marks, out);
}

std::size_t PlainDecoder::LanesRoom(std::uint64_t bits, unsigned lanes) {
  lanes = std::clamp(lanes, 1u, kMaxLanes);
  return static_cast<std::size_t>(bits) + (lanes - 1) * kLaneGap + kLaneMargin;
}

PlainRun PlainDecoder::DecodeLanes(BitSpan bits, std::uint64_t t, std::uint64_t stop, std::uint8_t* out,
                                   std::size_t room, unsigned lanes, unsigned step) const {
  return RunInLanes(bits, t, stop, out, room, lanes, step, nullptr);
}

PlainRun PlainDecoder::DecodeLanesInPieces(BitSpan bits, std::uint64_t t, std::uint64_t stop, std::uint8_t* out,
                                           std::size_t room, Pieces* pieces, unsigned lanes, unsigned step) const {
  pieces->count = 0;
  pieces->anchors = 0;
  return RunInLanes(bits, t, stop, out, room, lanes, step, pieces);
}

namespace {

// The lanes of one RunInLanes: lane k decodes the cycles of its own sequence from begin[k] up
// to begin[k + 1], into region[k]; then, as the parts of StitchParts, they hand the true
// sequence's bytes on at o: in order from out, or, in pieces, behind the piece of the last lane
// met, whose bytes and the lead from them stay below the next lane's region, a byte a bit from
// where that lane's own first bit lies past its gap.
struct Lanes {
  Lanes(const PlainDecoder& plain, BitSpan bits, std::uint8_t* out, PlainDecoder::Pieces* pieces)
      : plain(plain), bits(bits), out(out), pieces(pieces) {}

  const PlainDecoder& plain;
  BitSpan bits;
  std::uint8_t* out;
  PlainDecoder::Pieces* pieces;  // or null: the bytes moved together
  unsigned n = 0;
  std::uint64_t begin[PlainDecoder::kMaxLanes + 1];
  std::uint8_t* region[PlainDecoder::kMaxLanes];
  PlainRun runs[PlainDecoder::kMaxLanes];
  std::uint8_t* o = nullptr;
  const std::uint8_t* piece = nullptr;

  // Cuts the stretch from t to stop into n lanes, each begun at a multiple of `step`, and runs
  // them: in one loop while two or more can go on, then each to its end.
  void Run(const BulkTable& bulk, std::uint64_t t, std::uint64_t stop, unsigned step) {
    const std::uint64_t length = stop - t;
    FastLane lane[PlainDecoder::kMaxLanes];
    Limits limits[PlainDecoder::kMaxLanes];
    Marks marks[PlainDecoder::kMaxLanes];
    for (unsigned k = 0; k <= n; ++k) {
      std::uint64_t b = length * k / n;
      begin[k] = k == n ? stop : t + b - b % step;
    }
    // At most a byte a bit each, and the stores of the fast loop reach 8 bytes further.
    for (unsigned k = 0; k < n; ++k) {
      region[k] = out + (begin[k] - t) + k * kLaneGap;
      lane[k] = StartLane(bits, begin[k], region[k]);
      limits[k] = {begin[k + 1], region[k] + (begin[k + 1] - begin[k])};
      marks[k] = {begin[k], begin[k]};
    }
    RunAllLanes(bulk, n, lane, limits, marks, bits);
    for (unsigned k = 0; k < n; ++k) runs[k] = FinishLane(plain, bulk, bits, lane[k], limits[k], marks[k], region[k]);
    o = out;
    piece = out;
  }

  // The bytes from `from` up to `to`, a piece of their own when asked for.
  void PieceOf(const std::uint8_t* from, const std::uint8_t* to) {
    if (pieces != nullptr && to > from) pieces->part[pieces->count++] = {from, static_cast<std::size_t>(to - from)};
  }
  // The last piece, once the lanes are stitched.
  void Close() { PieceOf(piece, o); }

  unsigned count() const { return n; }
  std::uint64_t stop() const { return begin[n]; }
  std::uint64_t Begin(unsigned k) const { return begin[k]; }
  std::uint64_t End(unsigned k) const { return begin[k + 1]; }
  std::uint8_t* Lead(unsigned) const { return o; }
  void Led(unsigned, std::uint64_t cycles) { o += cycles; }
  void Anchor(std::uint64_t at) {
    if (pieces != nullptr) pieces->anchor[pieces->anchors++] = at;
  }
  PlainRun Own(unsigned k, std::uint64_t skipped) {
    // The lane's bytes from the common first bit on: moved up behind the others, or, in
    // pieces, left where they are, a piece of their own.
    PlainRun rest = runs[k];
    rest.cycles -= skipped;
    if (pieces != nullptr) {
      PieceOf(piece, o);
      piece = o = region[k] + skipped;
    } else if (k > 0) {
      std::memmove(o, region[k] + skipped, static_cast<std::size_t>(rest.cycles));
    }
    o += rest.cycles;
    return rest;
  }
  PlainRun Again(unsigned k, std::uint64_t from) {
    // Its bytes fit in front of the next lane's, a byte a bit from o, which is a byte a bit
    // from t at most (in pieces, and a gap for each lane before).
    PlainRun rest;
    rest.end = from;
    if (from >= begin[k + 1]) return rest;
    rest = plain.Decode(bits, from, begin[k + 1], o, static_cast<std::size_t>(begin[k + 1] - from) + 32);
    o += rest.cycles;
    return rest;
  }
};

}  // namespace

unsigned PlainDecoder::LaneCount(std::uint64_t length, std::size_t room, unsigned lanes) {
  // Lanes of kMinLaneBits at least, and fewer with less room than one byte a bit.
  unsigned n = std::clamp(lanes, 1u, kMaxLanes);
  n = static_cast<unsigned>(std::min<std::uint64_t>(n, std::max<std::uint64_t>(length / kMinLaneBits, 1)));
  while (n > 1 && room < LanesRoom(n * kMinLaneBits, n)) --n;
  return n;
}

PlainRun PlainDecoder::RunInLanes(BitSpan bits, std::uint64_t t, std::uint64_t stop, std::uint8_t* out,
                                  std::size_t room, unsigned lanes, unsigned step, Pieces* pieces) const {
  Lanes parts{*this, bits, out, pieces};
  // A byte map has no chain of lookups to break.
  const std::uint64_t length = stop > t ? stop - t : 0;
  parts.n = bulk_.byte_map() != nullptr ? 1 : LaneCount(length, room, lanes);
  if (parts.n == 1) {
    PlainRun run = Decode(bits, t, stop, out, room);
    parts.PieceOf(out, out + run.cycles);
    return run;
  }
  // With less room than one byte a bit, the stretch is shortened to what fits.
  if (room < LanesRoom(length, parts.n)) stop = t + (room - LanesRoom(0, parts.n));
  parts.Run(bulk_, t, stop, step == 0 ? bulk_.step() : step);
  PlainRun result = StitchParts(*this, bits, parts, kLaneResyncBits);
  parts.Close();
  return result;
}

PlainDecoder::Meeting PlainDecoder::Meet(BitSpan bits, std::uint64_t p, std::uint64_t begin, std::uint64_t end,
                                         std::uint64_t window, std::uint8_t* lead) const {
  Meeting meeting;
  std::uint64_t q = begin;  // the guessed decode's next cycle
  bool q_fails = false;     // whether its cycle at q fails
  while (p < end) {
    if (p >= begin) {
      if (p - begin >= window) break;
      while (!q_fails && q < p) {
        Match guess = Step(bits, q);
        if (!Usable(guess)) {
          q_fails = true;
          break;
        }
        q += static_cast<std::uint64_t>(guess.length);
        ++meeting.skipped;
      }
      if (q == p) {
        meeting.in_step = true;
        break;
      }
    }
    Match match = Step(bits, p);
    if (!Usable(match)) {
      meeting.error = true;
      break;
    }
    *lead++ = Byte(match);
    meeting.last_start = p;
    ++meeting.cycles;
    p += static_cast<std::uint64_t>(match.length);
  }
  meeting.at = p;
  if (!meeting.in_step) meeting.skipped = 0;
  return meeting;
}

}  // namespace kipp

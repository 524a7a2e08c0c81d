// SPDX-License-Identifier: MIT
// The decoder of one stream in lanes (PlainDecoder::DecodeLanes) against the walk of single
// cycles and the sequential decoder (PlainDecoder::Decode): for every lane count and step the
// same bytes and the same PlainRun, and with less room than LanesRoom a beginning of them.
//
// The stretches are long enough for every lane count, and their first bit and stop move through
// the residues modulo 16, so that the lanes' seams fall at every bit offset. Every test runs on
// bulk tables of both first-level widths, 12 and 14 bits, and the codes cover the loops of the
// fast path: codes up to the width (one level, 4 lookups a round), 13 and 14 bits on the narrow
// table (links, 4 a round), 15 and 16 bits (links, 3 a round), one-bit codes (six bytes a
// lookup), and
// damaged tables (duplicates, codes that begin others, entries of length 0, incomplete codes)
// with data that fails at a chosen bit: inside each lane, on either side of each seam, where the
// sequence from the lane before falls into step and just past it, near the stop. Codes and steps
// whose lanes stay out of step make the lanes be decoded again.
//
// Each buffer handed to the decoder holds exactly the bytes a decode may read, so that a build
// with AddressSanitizer catches a read beyond them; the output buffer is exactly the room given.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/decode/bulk_decoder.h"
#include "lib/decode/lookup_table.h"
#include "tests/support/plain_runs.h"
#include "tests/support/random.h"
#include "tests/support/scale.h"
#include "tests/support/stitched_cases.h"

namespace kipp::test {
namespace {

constexpr std::uint64_t kLaneBits = PlainDecoder::kMinLaneBits;
constexpr std::uint64_t kLaneResync = PlainDecoder::kLaneResyncBits;

const bool kThorough = Thorough();

// Lane counts to ask for: beyond the ends too, which are clamped.
constexpr unsigned kLaneCounts[] = {0, 1, 2, 3, 4, 5, 6, 7};
// The widths of the first level of the bulk tables, each taken by every test.
constexpr int kIndexWidths[] = {BulkTable::kNarrowIndexBits, BulkTable::kWideIndexBits};

// DecodeLanes, and DecodeLanesInPieces beside it, whose pieces, in order and inside the room,
// must hold the same bytes for the same run.
Outcome Lanes(const PlainDecoder& plain, BitSpan bits, std::uint64_t t, std::uint64_t stop, unsigned lanes,
              unsigned step, std::size_t room) {
  auto out = std::make_unique<std::uint8_t[]>(room);
  Outcome outcome;
  outcome.run = plain.DecodeLanes(bits, t, stop, out.get(), room, lanes, step);
  outcome.bytes.assign(out.get(), out.get() + outcome.run.cycles);

  auto apart = std::make_unique<std::uint8_t[]>(room);
  PlainDecoder::Pieces pieces;
  Outcome in_pieces;
  in_pieces.run = plain.DecodeLanesInPieces(bits, t, stop, apart.get(), room, &pieces, lanes, step);
  const std::uint8_t* after = apart.get();
  for (unsigned k = 0; k < pieces.count; ++k) {
    const std::span<const std::uint8_t> part = pieces.part[k];
    EXPECT_TRUE(!part.empty() && part.data() >= after && part.data() + part.size() <= apart.get() + room)
        << "piece " << k << " of " << pieces.count << " out of order or outside the room";
    after = part.data() + part.size();
    in_pieces.bytes.insert(in_pieces.bytes.end(), part.begin(), part.end());
  }
  EXPECT_EQ(Difference(in_pieces, outcome), "")
      << "lanes=" << lanes << " step=" << step << " room=" << room << ": in pieces vs moved together";
  return outcome;
}

// Where DecodeLanes begins its lanes (as bulk_decoder.cpp cuts a stretch): only to place
// failures and to count lanes out of step.
std::vector<std::uint64_t> LaneBegins(std::uint64_t t, std::uint64_t stop, unsigned lanes, unsigned step) {
  const std::uint64_t length = stop - t;
  unsigned n = std::clamp(lanes, 1u, PlainDecoder::kMaxLanes);
  n = static_cast<unsigned>(std::min<std::uint64_t>(n, std::max<std::uint64_t>(length / kLaneBits, 1)));
  std::vector<std::uint64_t> begins;
  for (unsigned k = 0; k <= n; ++k) {
    std::uint64_t b = length * k / n;
    begins.push_back(k == n ? stop : t + b - b % step);
  }
  return begins;
}

struct Tally {
  int runs = 0;
  int errors = 0;
  int out_of_step = 0;  // lanes that could not fall into step
};

// Decodes data's stretch with every lane count and the given steps (0: the table's own), with
// data bit 0 at `offset`, and expects the walk's outcome from each.
void ExpectLanesLikeTheWalk(const Tables& tables, const Data& data, unsigned offset, const std::string& label,
                            Tally* tally, const std::vector<unsigned>& steps = {0}) {
  Placed placed = Place(data.bits, offset, data.stop, tables.clm());
  PlainDecoder plain = tables.plain();
  Outcome walked = Walk(plain, placed.span, data.t, data.stop);
  if (data.fails) {
    ASSERT_TRUE(walked.run.error && walked.run.end == *data.fails)
        << tables.name() << " " << label << ": the walk should fail at bit " << *data.fails;
  }
  const std::size_t room = PlainDecoder::LanesRoom(data.stop - data.t, PlainDecoder::kMaxLanes);
  for (unsigned step : steps) {
    for (unsigned lanes : kLaneCounts) {
      Outcome result = Lanes(plain, placed.span, data.t, data.stop, lanes, step, room);
      std::string what = Difference(result, walked);
      EXPECT_EQ(what, "") << tables.name() << " " << label << " t=" << data.t << " stop=" << data.stop
                          << " offset=" << offset << " lanes=" << lanes << " step=" << step
                          << " index bits=" << tables.index_bits() << ": lanes vs walk";
      if (!what.empty()) return;
      if (tally == nullptr) continue;
      ++tally->runs;
      tally->errors += result.run.error ? 1 : 0;
      const unsigned used_step = step == 0 ? tables.step() : step;
      std::vector<std::uint64_t> begins = LaneBegins(data.t, data.stop, lanes, used_step);
      for (std::size_t k = 1; k + 1 < begins.size(); ++k) {
        if (OutOfStep(plain, placed.span, data.t, data.stop, begins[k], begins[k + 1], kLaneResync))
          ++tally->out_of_step;
      }
    }
  }
}

// Stretches of 1 to 7 lanes' worth of bits, two residues of each (all 16 in a thorough run).
const std::vector<std::uint64_t> kLaneLengths = {3000, kLaneBits + 5, 3 * kLaneBits + 13, 7 * kLaneBits + 2};
const int kResidues = kThorough ? 16 : 2;

// The walk's outcome from every lane count, with the given steps (0: the table's own).
auto LikeTheWalk(Tally* tally, std::vector<unsigned> steps = {0}) {
  return [tally, steps](const Tables& tables, const Data& data, unsigned offset, const std::string& label) {
    ExpectLanesLikeTheWalk(tables, data, offset, label, tally, steps);
  };
}

TEST(DecoderLanes, CompleteCodesOnRandomBits) {
  SplitMix64 random(11);
  const CodeList codes = CompleteCodes(random);
  for (const auto& tables : codes) {
    for (int width : kIndexWidths) {
      SCOPED_TRACE(tables->name() + ", index bits " + std::to_string(width));
      tables->UseIndexBits(width);
      Tally tally;
      RandomStretches(*tables, random, kLaneLengths, kResidues, LikeTheWalk(&tally, {0, 1}));
      EXPECT_GT(tally.runs, 0);
    }
  }
  EXPECT_EQ(codes[5]->clm(), 13);
  EXPECT_EQ(codes[6]->clm(), 14);
  EXPECT_EQ(codes[7]->clm(), 15);
}

// With 2 to 6 lanes, on both widths of the bulk table in turn.
TEST(DecoderLanes, SeamsAtEveryBitOffset) {
  SplitMix64 random(12);
  for (const auto& tables : SeamCodes(random)) {
    SCOPED_TRACE(tables->name());
    SeamsAtEveryBitOffset(
        *tables, random, 6 * kLaneBits + 400, kThorough,
        [&](std::uint64_t r) { tables->UseIndexBits(kIndexWidths[r % 2]); }, LikeTheWalk(nullptr));
  }
}

// Damaged tables, the walk from t made to fail at a chosen bit of each lane of each lane count:
// in the middle of the lane, on either side of its first bit, where the sequence from the lane
// before meets it and just past that window, near the stop; and nowhere.
TEST(DecoderLanes, DamagedTablesFailInEveryLane) {
  SplitMix64 random(13);
  for (const auto& tables : DamagedTables(random)) {
    SCOPED_TRACE(tables->name());
    ASSERT_FALSE(tables->failing().empty());
    Tally tally;
    int k = 0;
    for (unsigned lanes = 2; lanes <= PlainDecoder::kMaxLanes; ++lanes) {
      tables->UseIndexBits(kIndexWidths[lanes % 2]);
      Data shape;
      shape.t = 48 + static_cast<std::uint64_t>(k % 16);
      shape.stop = shape.t + lanes * kLaneBits + 300 + static_cast<std::uint64_t>((k * 3) % 16);
      const std::vector<std::uint64_t> begins = LaneBegins(shape.t, shape.stop, lanes, tables->step());
      std::vector<std::optional<std::uint64_t>> fail_at = {std::nullopt, shape.stop - 3};
      for (std::size_t lane = 0; lane + 1 < begins.size(); ++lane) {
        const std::uint64_t b = begins[lane];
        fail_at.push_back((b + begins[lane + 1]) / 2);
        if (lane == 0) continue;
        for (std::uint64_t at : {b - 2, b, b + 3, b + kLaneResync - 2, b + kLaneResync + 2}) fail_at.push_back(at);
      }
      if (!kThorough) {
        // In turn: two of the places of each lane count, and the two ends.
        std::vector<std::optional<std::uint64_t>> some = {fail_at[0], fail_at[1]};
        for (std::size_t i = 2 + static_cast<std::size_t>(k) % 3; i < fail_at.size(); i += 3)
          some.push_back(fail_at[i]);
        fail_at = some;
      }
      for (const std::optional<std::uint64_t>& at : fail_at) {
        Data data = shape;
        data.bits.PutRandom(random, data.stop + 64);
        Repair(*tables, random, data, at);
        ExpectLanesLikeTheWalk(*tables, data, static_cast<unsigned>(k % 8), "fails", &tally);
        ++k;
      }
    }
    EXPECT_GT(tally.errors, tally.runs / 2) << "too few runs fail";
  }
}

// Lanes that cannot fall into step within kLaneResyncBits are decoded again from the true
// sequence: 8-bit codes with steps that miss the true first bits, and the code 00 01 10 110 111,
// where a decode that starts at an odd bit of a run of "01" reads "10" as long as the run lasts,
// with runs longer and a little shorter than kLaneResyncBits.
TEST(DecoderLanes, LanesOutOfStepAreDecodedAgain) {
  SplitMix64 random(14);
  const CodeList codes = CompleteCodes(random);
  Tables& bytes = *codes[0];
  ASSERT_EQ(bytes.step(), 8u);
  Tally tally;
  for (int width : kIndexWidths) {
    bytes.UseIndexBits(width);
    RandomStretches(bytes, random, kLaneLengths, kResidues, LikeTheWalk(&tally, {3, 5}));
  }
  EXPECT_GT(tally.out_of_step, 0) << "no lane of the 8-bit code had to be decoded again";

  const std::unique_ptr<Tables> slow = SlowResyncCode(random);
  ASSERT_EQ(slow->step(), 1u);
  Tally runs;
  int k = 0;
  for (std::uint64_t run_bits : {kLaneResync - 40, kLaneResync + 40, 3 * kLaneResync}) {
    slow->UseIndexBits(kIndexWidths[k % 2]);
    Data data;
    data.t = 32 + static_cast<std::uint64_t>(k % 16);
    data.stop = data.t + 6 * kLaneBits + static_cast<std::uint64_t>((k * 5) % 16);
    PutRunsOf01(random, run_bits, data);
    ExpectLanesLikeTheWalk(*slow, data, static_cast<unsigned>(k % 8), "runs of 01", &runs);
    ++k;
  }
  EXPECT_GT(runs.out_of_step, 0) << "no lane of the runs of 01 had to be decoded again";
}

// With less room than LanesRoom, the run over a stretch whose cycles all decode ends early: its
// bytes begin the walk's, and it ends where the walk is after as many cycles, with the same last
// cycle; it ends only for lack of
// room, so it runs cycles whenever the room holds more than the 16 bytes Decode keeps free.
// Exactly LanesRoom gives the whole run.
TEST(DecoderLanes, LessRoomEndsTheRunEarly) {
  SplitMix64 random(15);
  Tables grown("grown-256", GrownCode(256, random), random);
  Tables one("one-symbol", std::vector<Entry>{{1, 0}}, random);
  for (Tables* tables : {&grown, &one}) {
    SCOPED_TRACE(tables->name());
    tables->UseIndexBits(tables == &one ? BulkTable::kWideIndexBits : BulkTable::kNarrowIndexBits);
    Data data;
    data.t = 21;
    data.stop = data.t + 6 * kLaneBits + 77;
    data.bits.PutRandom(random, data.stop + 64);
    Repair(*tables, random, data, std::nullopt);
    Placed placed = Place(data.bits, 5, data.stop, tables->clm());
    PlainDecoder plain = tables->plain();
    Outcome walked = Walk(plain, placed.span, data.t, data.stop);
    ASSERT_FALSE(walked.run.error);
    for (unsigned lanes = 1; lanes <= PlainDecoder::kMaxLanes; ++lanes) {
      const std::size_t full = PlainDecoder::LanesRoom(data.stop - data.t, lanes);
      std::vector<std::size_t> rooms = {16,
                                        17,
                                        100,
                                        5000,
                                        PlainDecoder::LanesRoom(lanes * kLaneBits, lanes) - 1,
                                        PlainDecoder::LanesRoom(lanes * kLaneBits, lanes),
                                        full - 1,
                                        full};
      for (int i = 0; i < 3; ++i) rooms.push_back(16 + random.Below(static_cast<std::uint32_t>(full - 16)));
      for (std::size_t room : rooms) {
        Outcome result = Lanes(plain, placed.span, data.t, data.stop, lanes, 0, room);
        std::string context = "lanes=" + std::to_string(lanes) + " room=" + std::to_string(room);
        if (room >= full) {
          EXPECT_EQ(Difference(result, walked), "") << context;
          continue;
        }
        ASSERT_LE(result.bytes.size(), walked.bytes.size()) << context;
        EXPECT_EQ(walked.bytes.compare(0, result.bytes.size(), result.bytes), 0) << context;
        Outcome prefix = Walk(plain, placed.span, data.t, result.run.end);
        EXPECT_EQ(Difference(result, prefix), "") << context << ": against the walk up to its end";
        if (room > 16) {
          EXPECT_GT(result.run.cycles, 0u) << context;
        }
        EXPECT_LE(result.run.cycles + 16, room) << context << ": bytes beyond the room";
      }
    }
  }
}

}  // namespace
}  // namespace kipp::test

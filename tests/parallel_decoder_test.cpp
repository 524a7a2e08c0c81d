// SPDX-License-Identifier: MIT
// The multi-threaded decoder of plain stretches (ParallelDecoder) against the sequential one
// (PlainDecoder::Decode) and a walk of single cycles, on bit strings laid out here: for every
// code, stretch and thread count, the same bytes in the same order and the same PlainRun.
//
// The slices of a stretch are a few thousand bits, just over ParallelDecoder::kResyncBits, or a
// few times that; their seams fall at every bit offset modulo 16 as the stretch's ends move.
// The codes: all 8 bits (where guesses fall into step only at byte multiples), lengths 7 to 9,
// two symbols, lengths up to 16, lengths that are multiples of 4, a code whose guesses can stay
// out of step for good, and damaged tables (duplicates, codes that begin others, entries of
// length 0, incomplete codes) with data that fails at a chosen bit.
//
// Each buffer handed to the decoders holds exactly the bytes a decode may read (the bits up to
// the last window below the stop, and the 32 bytes the bulk decoders ask for), so that a build
// with AddressSanitizer catches a read beyond them.
#include "lib/decode/parallel_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/common/archive.h"
#include "lib/common/threads.h"
#include "lib/decode/bulk_decoder.h"
#include "lib/decode/lookup_table.h"
#include "tests/support/bit_string.h"
#include "tests/support/coder_steps.h"
#include "tests/support/plain_runs.h"
#include "tests/support/random.h"
#include "tests/support/scale.h"
#include "tests/support/stitched_cases.h"

namespace kipp::test {
namespace {

// The threads of the parallel decoders of these tests.
WorkerPool& TestPool() {
  static WorkerPool pool(7);
  return pool;
}

constexpr std::uint64_t kResync = ParallelDecoder::kResyncBits;
constexpr unsigned kThreadCounts[] = {1, 2, 3, 4, 7, 16};

// Quick for the default run; a thorough run (tests/support/scale.h, label "slow") has longer
// slices, every seam offset for every code and more cases of each kind.
const bool kThorough = Thorough();

// Slice lengths: a few thousand bits, just over kResyncBits, a few times kResyncBits.
std::vector<std::uint64_t> SliceBits() {
  if (kThorough) return {3000, kResync + 37, 3 * kResync + 5};
  return {3000, kResync + 37};
}

Outcome Parallel(ParallelDecoder& parallel, BitSpan bits, std::uint64_t t, std::uint64_t stop) {
  Outcome outcome;
  bool sunk = false;
  outcome.run = DecodeInParallel(
      parallel, bits, t, stop,
      [&](std::span<const std::uint8_t> bytes) {
        outcome.bytes.append(bytes.begin(), bytes.end());
        return true;
      },
      &sunk);
  EXPECT_TRUE(sunk);
  return outcome;
}

// Decodes as a caller that reads each slice just before decoding it: each slice over a copy of
// the bits in which every byte from the one that holds the next slice's first bit on is
// changed, so that a decode that read past its gap would show it; then the stitch over the
// true bits.
Outcome Stepped(ParallelDecoder& parallel, const BitString& bits, unsigned offset, std::uint64_t t, std::uint64_t stop,
                int clm) {
  Placed placed = Place(bits, offset, stop, clm);
  const std::size_t size = static_cast<std::size_t>((offset + stop + static_cast<std::uint64_t>(clm)) / 8 + 1 + 32);
  const unsigned n = parallel.Plan(t, stop, ParallelDecoder::kReadGapBits);
  // The slices in reverse order, as threads may take them.
  for (unsigned i = n; i-- > 0;) {
    Placed hidden = Place(bits, offset, stop, clm);
    if (i + 1 < n) {
      for (std::size_t k = static_cast<std::size_t>((offset + parallel.SliceBegin(i + 1)) / 8); k < size; ++k) {
        hidden.bytes[k] = static_cast<std::uint8_t>(~hidden.bytes[k]);
      }
    }
    parallel.DecodeSlice(hidden.span, i);
  }
  Outcome outcome;
  std::vector<std::span<const std::uint8_t>> parts;
  outcome.run = parallel.Stitch(placed.span, &parts);
  for (std::span<const std::uint8_t> part : parts) outcome.bytes.append(part.begin(), part.end());
  return outcome;
}

std::uint64_t SlicesOutOfStep(const PlainDecoder& plain, BitSpan bits, std::uint64_t t, std::uint64_t stop,
                              unsigned threads, unsigned step) {
  std::uint64_t count = 0;
  const std::uint64_t length = stop - t;
  const unsigned most = threads > 1 ? threads * ParallelDecoder::kSlicesPerThread : 1;
  const unsigned slices = static_cast<unsigned>(std::clamp<std::uint64_t>(length / (4 * kResync), 1, most));
  for (unsigned i = 1; i < slices; ++i) {
    std::uint64_t begin = t + length * i / slices;
    begin = std::max(begin - begin % step, t);
    std::uint64_t end = t + length * (i + 1) / slices;
    if (i + 1 < slices) end -= end % step;
    if (i + 1 == slices) end = stop;
    if (end > begin && OutOfStep(plain, bits, t, stop, begin, end, kResync)) ++count;
  }
  return count;
}

struct Tally {
  bool count_out_of_step = false;  // whether to find out_of_step (which takes time)
  int runs = 0;
  int errors = 0;
  std::uint64_t out_of_step = 0;
};

// Decodes data's stretch sequentially, step by step and with every thread count, with data bit
// 0 at `offset` in its buffer, and expects the same outcome from all. `step` is the one handed
// to the parallel decoder (the tables' own unless given).
void ExpectSameRuns(const Tables& tables, const Data& data, unsigned offset, const std::string& label, Tally* tally,
                    unsigned step = 0) {
  if (step == 0) step = tables.step();
  Placed placed = Place(data.bits, offset, data.stop, tables.clm());
  PlainDecoder plain = tables.plain();
  Outcome walked = Walk(plain, placed.span, data.t, data.stop);
  Outcome sequential = Sequential(plain, placed.span, data.t, data.stop);
  std::string context = tables.name() + " " + label + " t=" + std::to_string(data.t) +
                        " stop=" + std::to_string(data.stop) + " offset=" + std::to_string(offset) +
                        " step=" + std::to_string(step);
  std::string what = Difference(sequential, walked);
  EXPECT_EQ(what, "") << context << ": sequential decode vs walk";
  if (data.fails) {
    EXPECT_TRUE(walked.run.error && walked.run.end == *data.fails)
        << context << ": the walk should fail at bit " << *data.fails << ", ends at " << walked.run.end;
  }
  for (unsigned threads : kThreadCounts) {
    ParallelDecoder parallel(plain, &TestPool(), threads, step);
    Outcome result = Parallel(parallel, placed.span, data.t, data.stop);
    what = Difference(result, sequential);
    EXPECT_EQ(what, "") << context << " threads=" << threads << ": parallel vs sequential";
    if (!what.empty()) return;
    // As the program's stretches decode: slices read apart, into buffers made for the stretch.
    ParallelDecoder stepped(plain, &TestPool(), threads, step, data.stop - data.t);
    what = Difference(Stepped(stepped, data.bits, offset, data.t, data.stop, tables.clm()), sequential);
    EXPECT_EQ(what, "") << context << " threads=" << threads << ": slices read apart vs sequential";
    if (!what.empty()) return;
    if (tally != nullptr) {
      ++tally->runs;
      tally->errors += result.run.error ? 1 : 0;
      if (tally->count_out_of_step)
        tally->out_of_step += SlicesOutOfStep(plain, placed.span, data.t, data.stop, threads, step);
    }
  }
}

// Stretches of 2, 7 and 16 slices of each length, one residue of each (all 16 in a thorough
// run), decoded with every thread count.
std::vector<std::uint64_t> SliceLengths() {
  std::vector<std::uint64_t> lengths;
  for (std::uint64_t slice : SliceBits()) {
    for (std::uint64_t slices : {2u, 7u, 16u}) lengths.push_back(slice * slices);
  }
  return lengths;
}
const int kResidues = kThorough ? 16 : 1;

// The sequential decoder's outcome from every thread count, with the given step (0: the
// table's own).
auto SameRuns(Tally* tally, unsigned step = 0) {
  return [tally, step](const Tables& tables, const Data& data, unsigned offset, const std::string& label) {
    ExpectSameRuns(tables, data, offset, label, tally, step);
  };
}

TEST(ParallelDecoder, CompleteCodesOnRandomBits) {
  SplitMix64 random(1);
  const CodeList codes = CompleteCodes(random);
  for (const auto& tables : codes) {
    SCOPED_TRACE(tables->name());
    Tally tally;
    RandomStretches(*tables, random, SliceLengths(), kResidues, SameRuns(&tally));
    if (tables->failing().empty()) {
      EXPECT_EQ(tally.errors, 0) << "a complete code decodes every window";
    }
  }
  EXPECT_EQ(codes.front()->step(), 8u);
  EXPECT_EQ(codes.back()->step(), 4u);
}

TEST(ParallelDecoder, SeamsAtEveryBitOffset) {
  SplitMix64 random(8);
  for (const auto& tables : SeamCodes(random)) {
    SCOPED_TRACE(tables->name());
    SeamsAtEveryBitOffset(
        *tables, random, 3 * (kResync + 37), kThorough, [](std::uint64_t) {}, SameRuns(nullptr));
  }
}

// Given a step that true first bits are not multiples of, the slices of 8-bit codes begin out
// of step for good and are decoded again; the result must not change.
TEST(ParallelDecoder, StepThatMissesTheTrueFirstBitsDecodesSlicesAgain) {
  SplitMix64 random(2);
  const CodeList codes = CompleteCodes(random);
  const Tables& tables = *codes.front();
  ASSERT_EQ(tables.step(), 8u);
  for (unsigned step : {1u, 3u, 5u}) {
    SCOPED_TRACE(step);
    Tally tally{true};
    RandomStretches(tables, random, SliceLengths(), kResidues, SameRuns(&tally, step));
    EXPECT_GT(tally.out_of_step, 0u) << "no slice had to be decoded again";
  }
}

// SlowResyncCode's runs of "01": runs longer than kResyncBits leave slices that never fall into
// step; runs a little shorter let them fall into step late.
TEST(ParallelDecoder, SlicesThatStayOutOfStepAreDecodedAgain) {
  SplitMix64 random(3);
  const std::unique_ptr<Tables> slow = SlowResyncCode(random);
  const Tables& tables = *slow;
  ASSERT_EQ(tables.step(), 1u);
  Tally tally{true};
  int k = 0;
  std::vector<std::uint64_t> runs = {kResync - 40, kResync + 40}, slices = {kResync + 37};
  if (kThorough) {
    runs.insert(runs.end(), {kResync / 2, 3 * kResync});
    slices.push_back(3 * kResync + 5);
  }
  for (std::uint64_t run_bits : runs) {
    for (std::uint64_t slice : slices) {
      for (int variant = 0; variant < 2; ++variant) {
        Data data;
        data.t = 32 + static_cast<std::uint64_t>(k % 16);
        data.stop = data.t + slice * (variant == 0 ? 4 : 16) + static_cast<std::uint64_t>((k * 5) % 16);
        PutRunsOf01(random, run_bits, data);
        ExpectSameRuns(tables, data, static_cast<unsigned>(k % 8), "runs of 01", &tally);
        ++k;
      }
    }
  }
  EXPECT_GT(tally.out_of_step, 0u) << "no slice had to be decoded again";
}

TEST(ParallelDecoder, DamagedTablesFailAtTheSameBitWithTheSameBytesBeforeIt) {
  SplitMix64 random(4);
  for (const auto& tables : DamagedTables(random)) {
    SCOPED_TRACE(tables->name());
    ASSERT_FALSE(tables->failing().empty());
    Tally tally;
    int k = 0;
    for (std::uint64_t slice : SliceBits()) {
      const std::uint64_t length = slice * 4;
      // Failures near the seams of 2, 3, 4 and 7 slices, inside and around the first kResyncBits
      // bits of a slice, near the stop, and none.
      std::vector<std::optional<std::uint64_t>> fail_at = {
          std::nullopt, 5, length / 2 - 1, length / 4 + kResync + 2, 3 * length / 7, length - 1,
      };
      if (kThorough) {
        fail_at.insert(fail_at.end(), {length / 2, length / 3 + 1, length / 4 + kResync - 2, length - 40});
      }
      for (const std::optional<std::uint64_t>& at : fail_at) {
        Data data;
        data.t = 48 + static_cast<std::uint64_t>(k % 16);
        data.stop = data.t + length + static_cast<std::uint64_t>((k * 3) % 16);
        data.bits.PutRandom(random, data.stop + 64);
        Repair(*tables, random, data, at ? std::optional<std::uint64_t>(data.t + *at) : std::nullopt);
        ExpectSameRuns(*tables, data, static_cast<unsigned>(k % 8), "fails", &tally);
        ++k;
      }
    }
    EXPECT_GT(tally.errors, tally.runs / 2) << "too few runs fail";
  }
}

// A stretch shorter than the slices' margins, empty, or one bit long: slices of no bits.
TEST(ParallelDecoder, ShortStretches) {
  SplitMix64 random(5);
  Tables tables("unary-1-16", UnaryCode(), random);
  Tables eight("grown-256", GrownCode(256, random), random);
  for (const Tables* code : {&tables, &eight}) {
    for (std::uint64_t length : {0, 1, 2, 15, 16, 17, 47, 48, 49, 100, 1000}) {
      Data data;
      data.t = 40 + length % 16;
      data.stop = data.t + length;
      data.bits.PutRandom(random, data.stop + 64);
      ExpectSameRuns(*code, data, static_cast<unsigned>(length % 8), "short", nullptr);
    }
  }
}

// The slices of a stretch cover it in order, none longer than the first (the length that the
// decoder's buffers are made for), and for four slices and more the last three are smaller,
// so that the threads that take them last end close together.
TEST(ParallelDecoder, SlicesCoverTheStretchAndShrinkAtItsEnd) {
  for (unsigned n = 1; n <= 64 * ParallelDecoder::kSlicesPerThread; ++n) {
    for (std::uint64_t length : {std::uint64_t{0}, std::uint64_t{7}, std::uint64_t{1000}, 8 * kResync + 3,
                                 std::uint64_t{8} << 23, std::uint64_t{1} << 40}) {
      SCOPED_TRACE("n " + std::to_string(n) + ", length " + std::to_string(length));
      ASSERT_EQ(ParallelDecoder::SliceStart(length, 0, n), 0u);
      ASSERT_EQ(ParallelDecoder::SliceStart(length, n, n), length);
      const std::uint64_t first = ParallelDecoder::SliceStart(length, 1, n);
      for (unsigned i = 0; i < n; ++i) {
        const std::uint64_t size =
            ParallelDecoder::SliceStart(length, i + 1, n) - ParallelDecoder::SliceStart(length, i, n);
        ASSERT_LE(ParallelDecoder::SliceStart(length, i, n), ParallelDecoder::SliceStart(length, i + 1, n));
        ASSERT_LE(size, first + 1) << "slice " << i;
        if (n >= 4 && i + 3 >= n && length >= 1000) {
          EXPECT_LT(size, first) << "slice " << i;
        }
      }
    }
  }
}

// One decoder over successive stretches of different sizes, as the program's buffer refills
// use it: slice buffers grow and shrink, and nothing of one run leaks into the next; also for
// a decoder made for stretches of some length, given longer ones than that.
TEST(ParallelDecoder, OneDecoderOverSuccessiveStretches) {
  SplitMix64 random(6);
  Tables tables("grown-40", GrownCode(40, random), random);
  BitString bits;
  // The stretches below end before 40 * kResync + 500.
  bits.PutRandom(random, 41 * kResync);
  Placed placed = Place(bits, 3, 40 * kResync + 500, tables.clm());
  PlainDecoder plain = tables.plain();
  for (auto [threads, made_for] : {std::pair{3u, std::uint64_t{0}}, std::pair{16u, std::uint64_t{0}},
                                   std::pair{3u, 2 * kResync}, std::pair{16u, 20 * kResync}}) {
    SCOPED_TRACE("made for stretches of " + std::to_string(made_for) + " bits");
    ParallelDecoder parallel(plain, &TestPool(), threads, tables.step(), made_for);
    std::uint64_t t = 0;
    for (std::uint64_t length : {20 * kResync, std::uint64_t{500}, 2 * kResync, 17 * kResync, std::uint64_t{0}}) {
      std::uint64_t stop = t + length;
      Outcome sequential = Sequential(plain, placed.span, t, stop);
      Outcome result = Parallel(parallel, placed.span, t, stop);
      EXPECT_EQ(Difference(result, sequential), "") << "threads " << threads << " t " << t << " stop " << stop;
      t = result.run.end;
    }
  }
}

// A sink that cannot write ends the run: no more bytes are handed to it, and those handed
// before are the sequential decoder's first bytes.
TEST(ParallelDecoder, ASinkThatFailsEndsTheRun) {
  SplitMix64 random(7);
  Tables tables("7-9-bit", CanonicalCodes({0, 0, 0, 0, 0, 0, 0, 64, 64, 128}, random), random);
  BitString bits;
  const std::uint64_t stop = 16 * (2 * kResync);
  bits.PutRandom(random, stop + 64);
  Placed placed = Place(bits, 0, stop, tables.clm());
  PlainDecoder plain = tables.plain();
  Outcome sequential = Sequential(plain, placed.span, 0, stop);
  for (int fail_on = 1; fail_on <= 6; ++fail_on) {
    ParallelDecoder parallel(plain, &TestPool(), 16, tables.step());
    std::string bytes;
    int calls = 0;
    bool called_after_failure = false;
    bool sunk = true;
    DecodeInParallel(
        parallel, placed.span, 0, stop,
        [&](std::span<const std::uint8_t> chunk) {
          if (calls >= fail_on) called_after_failure = true;
          if (++calls == fail_on) return false;
          bytes.append(chunk.begin(), chunk.end());
          return true;
        },
        &sunk);
    EXPECT_FALSE(sunk) << "failing on call " << fail_on;
    EXPECT_FALSE(called_after_failure) << "failing on call " << fail_on;
    EXPECT_EQ(sequential.bytes.compare(0, bytes.size(), bytes), 0) << "failing on call " << fail_on;
  }
}

}  // namespace
}  // namespace kipp::test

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
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/archive.h"
#include "tests/support/bit_string.h"
#include "tests/support/random.h"
#include "lib/bulk_decoder.h"
#include "lib/decoder.h"
#include "lib/parallel_decoder.h"
#include "lib/threads.h"

namespace kipp::test {
namespace {

// The threads of the parallel decoders of these tests.
WorkerPool& TestPool() {
  static WorkerPool pool(7);
  return pool;
}

constexpr std::uint64_t kResync = ParallelDecoder::kResyncBits;
constexpr unsigned kThreadCounts[] = {1, 2, 3, 4, 7, 16};

// Built twice: quick for the default run, thorough (KIPP_TEST_THOROUGH, label "slow") with
// longer slices, every seam offset for every code and more cases of each kind.
#ifdef KIPP_TEST_THOROUGH
constexpr bool kThorough = true;
#else
constexpr bool kThorough = false;
#endif

// Slice lengths: a few thousand bits, just over kResyncBits, a few times kResyncBits.
std::vector<std::uint64_t> SliceBits() {
  if (kThorough) return {3000, kResync + 37, 3 * kResync + 5};
  return {3000, kResync + 37};
}

struct Entry {
  int length;
  std::uint32_t code;
};

// A code table as the decoder reads it, and the lookup tables the decoder builds from it.
class Tables {
 public:
  Tables(std::string name, const std::vector<Entry>& entries, SplitMix64& random) : name_(std::move(name)) {
    // Symbols in a random order, distinct while there are byte values left.
    std::vector<std::uint16_t> symbols(kSymbolCount);
    std::iota(symbols.begin(), symbols.end(), std::uint16_t{0});
    for (std::size_t i = symbols.size(); i > 1; --i) std::swap(symbols[i - 1], symbols[random.Below(static_cast<std::uint32_t>(i))]);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      SYM_TABLE record;
      record.Symbol = symbols[i % symbols.size()];
      record.CodeLen = static_cast<std::int16_t>(entries[i].length);
      record.Code = static_cast<std::uint16_t>(entries[i].code);
      table_.push_back(record);
      clm_ = std::max(clm_, entries[i].length);
      if (entries[i].length > 0) step_ = std::gcd(step_, static_cast<unsigned>(entries[i].length));
    }
    lookup_.Build(table_.data(), static_cast<int>(table_.size()), clm_);
    bulk_.Build(table_.data(), clm_, lookup_);
    // A usable window is decided when every window that begins with its matched code gives
    // the same entry: its cycle stays the same whatever bits follow the code.
    decided_.assign(std::size_t{1} << clm_, false);
    for (std::uint32_t w = 0; w < (1u << clm_); ++w) {
      Match match = lookup_.Find(w);
      if (!PlainDecoder::Usable(match)) {
        failing_.push_back(w);
        continue;
      }
      std::uint32_t span = 1u << (clm_ - match.length);
      std::uint32_t first = w & ~(span - 1);
      if (w == first) {
        bool same = true;
        for (std::uint32_t v = first; v < first + span && same; ++v) {
          Match other = lookup_.Find(v);
          same = other.index == match.index && other.length == match.length;
        }
        for (std::uint32_t v = first; v < first + span; ++v) decided_[v] = same;
        if (same) decided_codes_.push_back(w);
      }
    }
  }
  Tables(const Tables&) = delete;
  Tables& operator=(const Tables&) = delete;

  const std::string& name() const { return name_; }
  int clm() const { return clm_; }
  // The greatest common divisor of the lengths above 0, as the decoder computes its step.
  unsigned step() const { return step_; }
  PlainDecoder plain() const { return PlainDecoder(bulk_, lookup_, table_.data(), clm_); }
  Match Find(std::uint32_t window) const { return lookup_.Find(window); }
  // Whether the cycle of a window decodes a byte whatever bits follow its code.
  bool Decided(std::uint32_t window) const { return decided_[window]; }
  // One window of clm bits for each code whose cycle is decided by the code alone.
  const std::vector<std::uint32_t>& decided_codes() const { return decided_codes_; }
  // Windows of clm bits whose cycle fails.
  const std::vector<std::uint32_t>& failing() const { return failing_; }

 private:
  std::string name_;
  std::vector<SYM_TABLE> table_;
  int clm_ = 0;
  unsigned step_ = 0;
  DecodeTable lookup_;
  BulkTable bulk_;
  std::vector<bool> decided_;
  std::vector<std::uint32_t> decided_codes_, failing_;
};

// Canonical codes for `counts[l]` codes of each length l, in a random table order.
std::vector<Entry> CanonicalCodes(const std::vector<int>& counts, SplitMix64& random) {
  std::vector<Entry> entries;
  std::uint32_t code = 0;
  for (std::size_t length = 1; length < counts.size(); ++length) {
    code <<= 1;
    for (int k = 0; k < counts[length]; ++k) entries.push_back({static_cast<int>(length), code++});
  }
  for (std::size_t i = entries.size(); i > 1; --i) std::swap(entries[i - 1], entries[random.Below(static_cast<std::uint32_t>(i))]);
  return entries;
}

// A complete prefix code of `count` codes of 1 to 16 bits: the leaves of a tree grown by
// splitting random leaves.
std::vector<Entry> GrownCode(int count, SplitMix64& random) {
  std::vector<Entry> leaves = {{1, 0}, {1, 1}};
  while (static_cast<int>(leaves.size()) < count) {
    std::size_t pick = random.Below(static_cast<std::uint32_t>(leaves.size()));
    if (leaves[pick].length >= 16) continue;
    Entry split = leaves[pick];
    leaves[pick] = {split.length + 1, split.code << 1};
    leaves.push_back({split.length + 1, split.code << 1 | 1});
  }
  return leaves;
}

// 0, 10, 110, ..., fifteen 1s then 0, sixteen 1s: lengths 1 to 16.
std::vector<Entry> UnaryCode() {
  std::vector<Entry> entries;
  for (int length = 1; length <= 16; ++length) entries.push_back({length, ((1u << length) - 1) & ~1u});
  entries.push_back({16, 0xFFFF});
  return entries;
}

// The data of a stretch.
struct Data {
  BitString bits;
  std::uint64_t t = 0;                 // the stretch's first cycle
  std::uint64_t stop = 0;              // its stop
  std::optional<std::uint64_t> fails;  // where the walk from t was made to fail
};

// The bits from t on as a walk from t sees them: each cycle of the walk before `fail_at` is
// made one that decodes a byte whatever bits follow its code (its code is replaced by such a one
// where it is not), so that what is written after it cannot change it; at the first cycle at or
// after `fail_at` the window is replaced by a failing one. Bits the walk does not reach stay
// random, so that guesses fail where the true sequence does not.
void Repair(const Tables& tables, SplitMix64& random, Data& data, std::optional<std::uint64_t> fail_at) {
  const int clm = tables.clm();
  std::uint64_t p = data.t;
  while (p < data.stop) {
    if (fail_at && p >= *fail_at) {
      if (tables.failing().empty()) break;
      data.bits.Set(p, tables.failing()[random.Below(static_cast<std::uint32_t>(tables.failing().size()))], clm);
      data.fails = p;
      return;
    }
    std::uint32_t window = data.bits.Field(p, clm);
    if (!tables.Decided(window)) {
      window = tables.decided_codes()[random.Below(static_cast<std::uint32_t>(tables.decided_codes().size()))];
      int length = tables.Find(window).length;
      data.bits.Set(p, window >> (clm - length), length);
    }
    p += static_cast<std::uint64_t>(tables.Find(window).length);
  }
}

// A buffer of exactly the bytes a decode of [t, stop) may read, the bits `offset` bits in.
struct Placed {
  std::unique_ptr<std::uint8_t[]> bytes;
  BitSpan span;
};

Placed Place(const BitString& bits, unsigned offset, std::uint64_t stop, int clm) {
  // The last window below the stop ends at bit stop - 1 + clm - 1.
  std::uint64_t last_bit = offset + stop + static_cast<std::uint64_t>(clm);
  std::size_t size = static_cast<std::size_t>(last_bit / 8 + 1 + 32);
  Placed placed{bits.Placed(offset, size), {}};
  placed.span = BitSpan{placed.bytes.get(), offset};
  return placed;
}

struct Outcome {
  std::string bytes;
  PlainRun run;
};

// The definition: one cycle after the other from t, each the entry of its window.
Outcome Walk(const PlainDecoder& plain, BitSpan bits, std::uint64_t t, std::uint64_t stop) {
  Outcome outcome;
  outcome.run.end = t;
  while (outcome.run.end < stop) {
    Match match = plain.Step(bits, outcome.run.end);
    if (!PlainDecoder::Usable(match)) {
      outcome.run.error = true;
      break;
    }
    outcome.bytes.push_back(static_cast<char>(plain.Byte(match)));
    outcome.run.last_start = outcome.run.end;
    ++outcome.run.cycles;
    outcome.run.end += static_cast<std::uint64_t>(match.length);
  }
  return outcome;
}

Outcome Sequential(const PlainDecoder& plain, BitSpan bits, std::uint64_t t, std::uint64_t stop) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(stop > t ? stop - t : 0) + 64);
  Outcome outcome;
  outcome.run = plain.Decode(bits, t, stop, out.data(), out.size());
  outcome.bytes.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(outcome.run.cycles));
  return outcome;
}

Outcome Parallel(ParallelDecoder& parallel, BitSpan bits, std::uint64_t t, std::uint64_t stop) {
  Outcome outcome;
  bool sunk = false;
  outcome.run = parallel.Decode(
      bits, t, stop,
      [&](std::span<const std::uint8_t> bytes) {
        outcome.bytes.append(bytes.begin(), bytes.end());
        return true;
      },
      &sunk);
  EXPECT_TRUE(sunk);
  return outcome;
}

// The first difference of two outcomes, or "".
std::string Difference(const Outcome& a, const Outcome& b) {
  std::string what;
  auto field = [&](const char* name, std::uint64_t x, std::uint64_t y) {
    if (x != y) what += std::string(" ") + name + " " + std::to_string(x) + " vs " + std::to_string(y) + ";";
  };
  field("end", a.run.end, b.run.end);
  field("cycles", a.run.cycles, b.run.cycles);
  field("error", a.run.error, b.run.error);
  // The last cycle's first bit is part of the result only when there is a cycle.
  if (a.run.cycles > 0 && b.run.cycles > 0) field("last_start", a.run.last_start, b.run.last_start);
  if (a.bytes != b.bytes) {
    std::size_t at = 0;
    while (at < a.bytes.size() && at < b.bytes.size() && a.bytes[at] == b.bytes[at]) ++at;
    what += " bytes differ from byte " + std::to_string(at) + " (" + std::to_string(a.bytes.size()) + " vs " +
            std::to_string(b.bytes.size()) + " bytes);";
  }
  return what;
}

// Whether the slice that the decoder would begin at `begin` cannot fall into step: no cycle
// of the true sequence from t begins where a decode started at `begin` begins one within its
// first kResyncBits bits. This mirrors the cutting in parallel_decoder.cpp, and serves only to
// show that a case reaches the path where a slice is decoded again.
bool OutOfStep(const PlainDecoder& plain, BitSpan bits, std::uint64_t t, std::uint64_t stop, std::uint64_t begin,
               std::uint64_t end) {
  std::uint64_t until = std::min(end, begin + kResync);
  std::vector<std::uint8_t> guessed(static_cast<std::size_t>(until - begin), 0);
  for (std::uint64_t p = begin; p < until;) {
    guessed[static_cast<std::size_t>(p - begin)] = 1;
    Match match = plain.Step(bits, p);
    if (!PlainDecoder::Usable(match)) break;
    p += static_cast<std::uint64_t>(match.length);
  }
  for (std::uint64_t p = t; p < until && p < stop;) {
    if (p >= begin && guessed[static_cast<std::size_t>(p - begin)] != 0) return false;
    Match match = plain.Step(bits, p);
    if (!PlainDecoder::Usable(match)) return false;
    p += static_cast<std::uint64_t>(match.length);
  }
  return begin < until;
}

std::uint64_t SlicesOutOfStep(const PlainDecoder& plain, BitSpan bits, std::uint64_t t, std::uint64_t stop,
                              unsigned threads, unsigned step) {
  std::uint64_t count = 0;
  const std::uint64_t length = stop - t;
  for (unsigned i = 1; i < threads; ++i) {
    std::uint64_t begin = t + length * i / threads;
    begin = std::max(begin - begin % step, t);
    std::uint64_t end = t + length * (i + 1) / threads;
    if (i + 1 < threads) end -= end % step;
    if (i + 1 == threads) end = stop;
    if (end > begin && OutOfStep(plain, bits, t, stop, begin, end)) ++count;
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
    if (tally != nullptr) {
      ++tally->runs;
      tally->errors += result.run.error ? 1 : 0;
      if (tally->count_out_of_step) tally->out_of_step += SlicesOutOfStep(plain, placed.span, data.t, data.stop, threads, step);
    }
  }
}

// Stretches over random bits, of 2, 7 and 16 slices of each length, decoded with every thread
// count. The stretch's first bit and its stop move through the residues modulo 16: in turn
// (quick), or all of them for each stretch length (thorough).
void RandomStretches(const Tables& tables, SplitMix64& random, Tally* tally, unsigned step = 0) {
  int k = 0;
  for (std::uint64_t slice : SliceBits()) {
    for (unsigned slices : {2u, 7u, 16u}) {
      for (int residue = 0; residue < (kThorough ? 16 : 1); ++residue) {
        Data data;
        data.t = 64 + static_cast<std::uint64_t>((k + residue) % 16) + 16 * random.Below(8);
        data.stop = data.t + slice * slices + static_cast<std::uint64_t>((k * 7 + residue * 3) % 16);
        data.bits.PutRandom(random, data.stop + 64);
        ExpectSameRuns(tables, data, static_cast<unsigned>((k + residue) % 8), "random", tally, step);
      }
      ++k;
    }
  }
}

TEST(ParallelDecoder, CompleteCodesOnRandomBits) {
  SplitMix64 random(1);
  std::vector<int> eight(9, 0), seven_to_nine(10, 0), by_four(17, 0);
  eight[8] = 256;
  seven_to_nine[7] = 64, seven_to_nine[8] = 64, seven_to_nine[9] = 128;
  // Lengths 4, 8, 12 and 16: 15 + 15/16 + 15/256 + 16/65536 = 16.
  by_four[4] = 15, by_four[8] = 15, by_four[12] = 15, by_four[16] = 16;
  std::vector<std::unique_ptr<Tables>> codes;
  codes.push_back(std::make_unique<Tables>("eight-bit", CanonicalCodes(eight, random), random));
  codes.push_back(std::make_unique<Tables>("7-9-bit", CanonicalCodes(seven_to_nine, random), random));
  codes.push_back(std::make_unique<Tables>("two-symbol", std::vector<Entry>{{1, 1}, {1, 0}}, random));
  codes.push_back(std::make_unique<Tables>("unary-1-16", UnaryCode(), random));
  codes.push_back(std::make_unique<Tables>("grown-40", GrownCode(40, random), random));
  codes.push_back(std::make_unique<Tables>("grown-256", GrownCode(256, random), random));
  codes.push_back(std::make_unique<Tables>("multiples-of-4", CanonicalCodes(by_four, random), random));
  for (const auto& tables : codes) {
    SCOPED_TRACE(tables->name());
    Tally tally;
    RandomStretches(*tables, random, &tally);
    EXPECT_EQ(tally.errors, 0) << "a complete code decodes every window";
  }
  EXPECT_EQ(codes[0]->step(), 8u);
  EXPECT_EQ(codes[6]->step(), 4u);
}

// The stretch's first bit at every residue modulo 16, and its stop at every residue (in turn,
// or all of them in the thorough run): the seams of the slices move through every bit offset.
TEST(ParallelDecoder, SeamsAtEveryBitOffset) {
  SplitMix64 random(8);
  std::vector<int> by_four(17, 0);
  by_four[4] = 15, by_four[8] = 15, by_four[12] = 15, by_four[16] = 16;
  Tables grown("grown-40", GrownCode(40, random), random);
  Tables quads("multiples-of-4", CanonicalCodes(by_four, random), random);
  for (const Tables* tables : {&grown, &quads}) {
    SCOPED_TRACE(tables->name());
    Data data;
    data.bits.PutRandom(random, 200 + 3 * (kResync + 37) + 64);
    for (std::uint64_t r = 0; r < 16; ++r) {
      for (std::uint64_t s = 0; s < (kThorough ? 16u : 1u); ++s) {
        data.t = 100 + r;
        data.stop = data.t + 3 * (kResync + 37) + (kThorough ? s : (5 * r + 3) % 16);
        ExpectSameRuns(*tables, data, static_cast<unsigned>(r % 8), "seams", nullptr);
      }
    }
  }
}

// Given a step that true first bits are not multiples of, the slices of 8-bit codes begin out
// of step for good and are decoded again; the result must not change.
TEST(ParallelDecoder, StepThatMissesTheTrueFirstBitsDecodesSlicesAgain) {
  SplitMix64 random(2);
  std::vector<int> eight(9, 0);
  eight[8] = 256;
  Tables tables("eight-bit", CanonicalCodes(eight, random), random);
  for (unsigned step : {1u, 3u, 5u}) {
    SCOPED_TRACE(step);
    Tally tally{true};
    RandomStretches(tables, random, &tally, step);
    EXPECT_GT(tally.out_of_step, 0u) << "no slice had to be decoded again";
  }
}

// 00 01 10 110 111: in a run of "01" a decode that starts at an odd bit reads "10" for as long
// as the run lasts. Runs longer than kResyncBits leave slices that never fall into step; runs a
// little shorter let them fall into step late.
TEST(ParallelDecoder, SlicesThatStayOutOfStepAreDecodedAgain) {
  SplitMix64 random(3);
  Tables tables("slow-resync", {{2, 0}, {2, 1}, {2, 2}, {3, 6}, {3, 7}}, random);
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
        data.bits.PutRandom(random, data.t);
        while (data.bits.size() < data.stop + 64) {
          // A run of "01", then a few random symbols, one of them 3 bits long so that the
          // parity of the true first bits changes.
          for (std::uint64_t b = 0; b < run_bits; b += 2) data.bits.Put(1, 2);
          data.bits.Put(6 + random.Below(2), 3);
          for (std::uint32_t n = random.Below(6); n > 0; --n) data.bits.Put(random.Below(4), 2);
        }
        ExpectSameRuns(tables, data, static_cast<unsigned>(k % 8), "runs of 01", &tally);
        ++k;
      }
    }
  }
  EXPECT_GT(tally.out_of_step, 0u) << "no slice had to be decoded again";
}

// Damaged tables, built as the decoder reads them: the walk from t meets no failing cycle until
// the chosen bit, where it fails; bits it does not reach are random.
std::vector<std::unique_ptr<Tables>> DamagedTables(SplitMix64& random) {
  std::vector<std::unique_ptr<Tables>> codes;
  // Incomplete: windows that begin 111 begin no code.
  codes.push_back(std::make_unique<Tables>("incomplete", std::vector<Entry>{{1, 0}, {2, 2}, {3, 6}}, random));
  // Duplicates: the first in table order decodes.
  {
    std::vector<Entry> entries = GrownCode(30, random);
    entries.erase(entries.begin() + 3);  // some windows left without a code
    for (int i = 0; i < 10; ++i) entries.push_back(entries[random.Below(static_cast<std::uint32_t>(entries.size()))]);
    for (std::size_t i = entries.size(); i > 1; --i) std::swap(entries[i - 1], entries[random.Below(static_cast<std::uint32_t>(i))]);
    codes.push_back(std::make_unique<Tables>("duplicates", entries, random));
  }
  // Codes that begin others: the longest match decodes; with the longer codes of a grown code
  // partly removed, their beginnings decode what is left.
  {
    std::vector<Entry> grown = GrownCode(60, random), entries;
    for (const Entry& e : grown) {
      if (random.Chance(1, 3)) continue;
      entries.push_back(e);
      if (e.length > 2 && random.Chance(1, 3)) entries.push_back({e.length - 2, e.code >> 2});
    }
    codes.push_back(std::make_unique<Tables>("codes-that-begin-others", entries, random));
  }
  // Entries of length 0: every window that begins no other code matches one and fails.
  codes.push_back(std::make_unique<Tables>("length-0", std::vector<Entry>{{0, 0}, {2, 0}, {2, 1}, {3, 4}, {0, 0}, {4, 10}}, random));
  // All of them, up to 16 bits.
  {
    std::vector<Entry> entries = GrownCode(200, random);
    entries.resize(150);
    entries.push_back({0, 0});
    for (int i = 0; i < 20; ++i) {
      Entry e = entries[random.Below(150)];
      entries.push_back(random.Chance(1, 2) || e.length < 2 ? e : Entry{e.length - 1, e.code >> 1});
    }
    codes.push_back(std::make_unique<Tables>("mixed-16", entries, random));
  }
  return codes;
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

// One decoder over successive stretches of different sizes, as the program's buffer refills
// use it: slice buffers grow and shrink, and nothing of one run leaks into the next.
TEST(ParallelDecoder, OneDecoderOverSuccessiveStretches) {
  SplitMix64 random(6);
  Tables tables("grown-40", GrownCode(40, random), random);
  BitString bits;
  // The stretches below end before 40 * kResync + 500.
  bits.PutRandom(random, 41 * kResync);
  Placed placed = Place(bits, 3, 40 * kResync + 500, tables.clm());
  PlainDecoder plain = tables.plain();
  for (unsigned threads : {3u, 16u}) {
    ParallelDecoder parallel(plain, &TestPool(), threads, tables.step());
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
    parallel.Decode(
        placed.span, 0, stop,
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

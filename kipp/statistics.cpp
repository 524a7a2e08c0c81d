// SPDX-License-Identifier: MIT
// The first pass and the symbol statistics: CountSymbols, SortSymTable, GenFreqs.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "common/meter.h"
#include "common/threads.h"
#include "kipp/encoder.h"
#include "common/blocks.h"

namespace kipp {

namespace {

// Counts of the byte values. Each block is counted into four tables of 32-bit counters (a
// block is far below 2^32 bytes), so that a run of one byte value does not wait on its own
// counter and the tables stay small, then added to the totals.
struct Counts {
  std::uint64_t total[kSymbolCount] = {};

  void Add(std::span<const std::uint8_t> block) {
    std::uint32_t table[4][kSymbolCount] = {};
    const std::uint8_t* p = block.data();
    std::size_t n = block.size();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      ++table[0][p[i]];
      ++table[1][p[i + 1]];
      ++table[2][p[i + 2]];
      ++table[3][p[i + 3]];
    }
    for (; i < n; ++i) ++table[0][p[i]];
    for (int v = 0; v < kSymbolCount; ++v) {
      total[v] += std::uint64_t{table[0][v]} + table[1][v] + table[2][v] + table[3][v];
    }
  }

  void Add(const Counts& other) {
    for (int v = 0; v < kSymbolCount; ++v) total[v] += other.total[v];
  }

  std::uint64_t Total(int value) const { return total[value]; }
};

}  // namespace

Status Encoder::CountSymbols() {
  for (int cntr = 0; cntr < kSymbolCount; ++cntr) {
    SymTable[cntr] = SYM_TABLE{};
    SymTable[cntr].Symbol = static_cast<std::uint16_t>(cntr);
  }
  if (std::fseek(files_.hfInput, 0, SEEK_SET) != 0) return ReadFailure(files_.Input);
  ProgressMeter meter(console_, "Counting Symbols", files_.Input);
  slice_counts_.clear();

  // A large input is counted in slices on the machine's processors, each read and counted by
  // its own thread into tables of its own.
  Counts counts;
  std::uint64_t charsread = 0;
  // Every byte takes at least one data bit, so a longer input cannot be archived; stopping at
  // that length also bounds the pass on an input that never ends.
  auto add = [&](const Counts& slice, std::size_t bytes) {
    counts.Add(slice);
    charsread += bytes;
    meter.Advance(static_cast<std::int64_t>(charsread));
    return charsread <= kMaxDataBits;
  };
  if (UseParallelInput(files_.hfInput)) {
    // Four slices a thread in a round, taken as threads come free, even out their speeds.
    ParallelInput input(files_.hfInput, 4 * SplitThreads(), kParallelSlice);
    std::vector<Counts> slices(input.slices());
    bool recording = true;
    while (unsigned valid = input.Round([&](unsigned i, std::span<const std::uint8_t> piece, std::size_t at) {
             if (at == 0) slices[i] = Counts{};
             slices[i].Add(piece);
           })) {
      for (unsigned i = 0; i < valid; ++i) {
        // The slices are recorded up to the first short one, where the file ended.
        if (recording) {
          std::array<std::uint32_t, kSymbolCount>& record = slice_counts_.emplace_back();
          for (int v = 0; v < kSymbolCount; ++v) record[v] = static_cast<std::uint32_t>(slices[i].Total(v));
          recording = input.size(i) == kParallelSlice;
        }
        if (!add(slices[i], input.size(i))) return TooLarge(files_.Input);
      }
    }
    if (input.failed() || !input.Sync()) return ReadFailure(files_.Input);
  }
  InputBlocks input(files_.hfInput);
  while (true) {
    std::span<const std::uint8_t> block = input.Next();
    if (block.empty()) break;
    Counts one;
    one.Add(block);
    if (!add(one, block.size())) return TooLarge(files_.Input);
  }
  if (input.failed()) return ReadFailure(files_.Input);

  TotalCount = 0;
  NoOfSymbols = 0;
  for (int cntr = 0; cntr < kSymbolCount; ++cntr) {
    std::uint64_t count = counts.Total(cntr);
    SymTable[cntr].Count = static_cast<std::uint32_t>(count);
    if (count != 0) {
      TotalCount += SymTable[cntr].Count;
      ++NoOfSymbols;
    }
  }
  console_.Printf("\nTotal Count %.0f", static_cast<double>(TotalCount));
  console_.Printf("\nTotal Symbols %i", NoOfSymbols);
  return Status::Ok();
}

void Encoder::SortSymTable() {
  std::stable_sort(std::begin(SymTable), std::end(SymTable),
                   [](const SYM_TABLE& a, const SYM_TABLE& b) { return a.Count > b.Count; });
}

void Encoder::GenFreqs() {
  console_.Write("\nGenerating freq...");
  for (std::uint16_t cntr = 0; cntr < NoOfSymbols; ++cntr) {
    SymTable[cntr].Freq = QuotientToFloat(SymTable[cntr].Count, TotalCount);
  }
  console_.Write("Done");
}

float QuotientToFloat(std::uint64_t count, std::uint64_t total) {
  // Scale the count so that the integer quotient has 24 bits, the float's precision; the
  // remainder then decides the rounding. With count and total below 2^33 the scaled count
  // stays below total * 2^24 < 2^57.
  int shift = 0;
  while ((count << shift) < (total << 23)) ++shift;
  std::uint64_t scaled = count << shift;
  std::uint64_t quotient = scaled / total;
  std::uint64_t twice_remainder = (scaled % total) * 2;
  if (twice_remainder > total || (twice_remainder == total && (quotient & 1) != 0)) ++quotient;
  return std::ldexp(static_cast<float>(quotient), -shift);
}

}  // namespace kipp

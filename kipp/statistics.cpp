// The first pass and the symbol statistics: CountSymbols, SortSymTable, GenFreqs.
#include <algorithm>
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

// Four tables, so that a run of one byte value does not wait on its own counter.
struct Counts {
  std::uint64_t table[4][kSymbolCount] = {};

  void Add(std::span<const std::uint8_t> block) {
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
  }

  std::uint64_t Total(int value) const {
    return table[0][value] + table[1][value] + table[2][value] + table[3][value];
  }
};

}  // namespace

Status Encoder::CountSymbols() {
  for (int cntr = 0; cntr < kSymbolCount; ++cntr) {
    SymTable[cntr] = SYM_TABLE{};
    SymTable[cntr].Symbol = static_cast<std::uint16_t>(cntr);
  }
  if (std::fseek(files_.hfInput, 0, SEEK_SET) != 0) return ReadFailure(files_.Input);
  ProgressMeter meter(console_, "Counting Symbols", files_.Input);

  // A large block is counted in slices on the machine's processors, each into tables of its
  // own, summed at the end.
  const unsigned threads = WorkerThreads();
  constexpr std::size_t kSlice = std::size_t{1} << 20;
  std::vector<Counts> counts(threads);
  std::uint64_t charsread = 0;
  InputBlocks input(files_.hfInput, threads > 1 ? threads * kSlice : kIoBlockSize);
  while (true) {
    std::span<const std::uint8_t> block = input.Next();
    if (block.empty()) break;
    if (threads > 1 && block.size() >= 2 * kSlice) {
      unsigned n = static_cast<unsigned>((block.size() + kSlice - 1) / kSlice);
      ParallelFor(n, [&](unsigned i) {
        counts[i].Add(block.subspan(i * kSlice, std::min(kSlice, block.size() - i * kSlice)));
      });
    } else {
      counts[0].Add(block);
    }
    charsread += block.size();
    meter.Advance(static_cast<std::int64_t>(charsread));
    // Every byte takes at least one data bit, so a longer input cannot be archived; stopping
    // here also bounds the pass on an input that never ends.
    if (charsread > kMaxDataBits) return TooLarge(files_.Input);
  }
  if (input.failed()) return ReadFailure(files_.Input);

  TotalCount = 0;
  NoOfSymbols = 0;
  for (int cntr = 0; cntr < kSymbolCount; ++cntr) {
    std::uint64_t count = 0;
    for (const Counts& c : counts) count += c.Total(cntr);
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

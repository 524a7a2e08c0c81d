// SPDX-License-Identifier: MIT
// The counts of the byte values of a stream, added block by block: Counts for a block's totals
// at once, StreamCounts for a whole pass that needs them only at its end.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "lib/common/archive.h"

namespace kipp {

// Hands `word` the bytes of p[0, n) as 64-bit words in the machine's order, two a step, as far
// as whole steps of 16 bytes go; returns how many bytes it handed.
template <class Word>
inline std::size_t ForEachWord(const std::uint8_t* p, std::size_t n, Word& word) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    std::uint64_t first, second;
    std::memcpy(&first, p + i, sizeof first);
    std::memcpy(&second, p + i + 8, sizeof second);
    word(first);
    word(second);
  }
  return i;
}

struct Counts {
  std::uint64_t total[kSymbolCount] = {};

  // Adds the bytes of `block`. REQUIRES: block.size() < 2^32.
  //
  // The fast path of the rule "++total[byte] for each byte": the block is read 16 bytes a step
  // as two 64-bit words, whose bytes are counted, in any order, into four tables of 32-bit
  // counters, so that a run of one value does not wait on one counter and the tables stay in
  // the L1 cache; the tables are added to the totals at the end of the block
  // (tests/encoder_fast_path_test.cpp: CountsAgainstOneCountPerByte; fuzz/encoder_fuzz.cpp).
  void Add(std::span<const std::uint8_t> block) {
    std::uint32_t table[4][kSymbolCount] = {};
    const std::uint8_t* p = block.data();
    const std::size_t n = block.size();
    std::size_t i = 0;
    auto word = [&](std::uint64_t w) {
      ++table[0][w & 0xFF];
      ++table[1][w >> 8 & 0xFF];
      ++table[2][w >> 16 & 0xFF];
      ++table[3][w >> 24 & 0xFF];
      ++table[0][w >> 32 & 0xFF];
      ++table[1][w >> 40 & 0xFF];
      ++table[2][w >> 48 & 0xFF];
      ++table[3][w >> 56];
    };
    i = ForEachWord(p, n, word);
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

// The counts of a stream's bytes, for a pass that needs them only at its end: each block is
// counted two bytes at a time into one table of byte pairs, which stays with the stream, so that
// a pair takes one counter where two bytes would take two, and is added to a Counts by AddTo.
// 256 KiB, which stays in the L2 cache. Clearing and adding up that table costs about as much as
// counting 100 KiB, so the stream's first kPairsFrom bytes are counted as Counts counts a block,
// and the table is made only for a stream that goes on past them.
//
// The fast path of the rule "++total[byte] for each byte" of every block added: the pair at
// (first, second) counts once for each of its bytes when the table is added up
// (tests/encoder_fast_path_test.cpp: CountsAgainstOneCountPerByte; fuzz/encoder_fuzz.cpp).
class StreamCounts {
 public:
  // `fold_after`: the bytes after which the pairs are added up at the latest, so that no
  // counter of 32 bits overflows; a test sets fewer.
  // `pairs_from`: the bytes counted before the table of pairs is used; a test sets 0.
  static constexpr std::uint64_t kPairsFrom = std::uint64_t{256} << 10;
  explicit StreamCounts(std::uint64_t fold_after = kFoldAfter, std::uint64_t pairs_from = kPairsFrom)
      : fold_after_(fold_after), pairs_from_(pairs_from) {}

  // Adds the bytes of `block`: 16 a step as two 64-bit words, whose 16-bit halves are pairs.
  // REQUIRES: block.size() < 2^32.
  void Add(std::span<const std::uint8_t> block) {
    if (!pairs_) {
      if (added_ + block.size() <= pairs_from_) {
        added_ += block.size();
        folded_.Add(block);
        return;
      }
      pairs_.reset(new std::uint32_t[kPairs]());
    }
    // A pair's counter takes at most half of the bytes since the table was last added up.
    if (since_fold_ + block.size() > fold_after_) Fold();
    since_fold_ += block.size();
    std::uint32_t* pairs = pairs_.get();
    const std::uint8_t* p = block.data();
    const std::size_t n = block.size();
    std::size_t i = 0;
    auto word = [&](std::uint64_t w) {
      ++pairs[w & 0xFFFF];
      ++pairs[w >> 16 & 0xFFFF];
      ++pairs[w >> 32 & 0xFFFF];
      ++pairs[w >> 48];
    };
    i = ForEachWord(p, n, word);
    for (; i < n; ++i) ++folded_.total[p[i]];
  }

  // Adds the counts of all the bytes added so far to `counts`.
  void AddTo(Counts& counts) {
    Fold();
    counts.Add(folded_);
  }
  // The same, and starts the stream afresh: for one stream that counts slice after slice.
  void MoveTo(Counts& counts) {
    AddTo(counts);
    folded_ = Counts{};
  }

  // The same, leaving the stream's table as it is.
  void AddTotalsTo(Counts& counts) const {
    counts.Add(folded_);
    const std::uint32_t* pairs = pairs_.get();
    if (pairs == nullptr) return;
    for (std::size_t pair = 0; pair < kPairs; ++pair) {
      counts.total[pair & 0xFF] += pairs[pair];
      counts.total[pair >> 8] += pairs[pair];
    }
  }

 private:
  static constexpr std::size_t kPairs = std::size_t{1} << 16;
  static constexpr std::uint64_t kFoldAfter = std::uint64_t{1} << 32;

  // Moves the pairs' counts into folded_ and clears the table: row by row, the pairs of one
  // high byte, summed for it and added to the sums of the low bytes. No sum exceeds the pairs
  // counted since the last fold, fewer than 2^32.
  void Fold() {
    constexpr std::size_t kValues = kSymbolCount;
    std::uint32_t* pairs = pairs_.get();
    if (pairs == nullptr) return;
    std::uint32_t lows[kValues] = {};
    for (std::size_t high = 0; high < kValues; ++high) {
      const std::uint32_t* row = pairs + high * kValues;
      std::uint32_t row_total = 0;
      for (std::size_t low = 0; low < kValues; ++low) {
        row_total += row[low];
        lows[low] += row[low];
      }
      folded_.total[high] += row_total;
    }
    for (std::size_t low = 0; low < kValues; ++low) folded_.total[low] += lows[low];
    std::memset(pairs, 0, kPairs * sizeof *pairs);
    since_fold_ = 0;
  }

  std::unique_ptr<std::uint32_t[]> pairs_;  // indexed by the 16-bit half of a word, once used
  std::uint64_t fold_after_;
  std::uint64_t pairs_from_;
  std::uint64_t added_ = 0;  // bytes added before the table of pairs was made
  Counts folded_;
  std::uint64_t since_fold_ = 0;  // bytes added since the last Fold
};

}  // namespace kipp

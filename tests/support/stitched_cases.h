// SPDX-License-Identifier: MIT
// One table of cases for the two decoders of plain stretches that decode parts apart and stitch
// them (stitch.h): the lanes of one thread (PlainDecoder::DecodeLanes, decoder_lanes_test.cpp)
// and the slices of several (ParallelDecoder, parallel_decoder_test.cpp). Each suite runs the
// same codes and stretches through its own decoder with a function that decodes one stretch
// and compares it with the walk of single cycles:
//   decode(const Tables& tables, const Data& data, unsigned offset, const std::string& label)
// with data bit 0 at bit `offset` of the buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/plain_runs.h"
#include "tests/support/random.h"

namespace kipp::test {

using CodeList = std::vector<std::unique_ptr<Tables>>;

// Codes that cover the fast loops, complete but for one: all 8 bits (where guesses fall into
// step only at byte multiples), lengths 7 to 9, two symbols, one symbol of one bit (six bytes a
// lookup; the windows that begin with a 1 fail), lengths 1 to 16 (unary), 7 and 13 bits, codes
// up to 14 and 15 bits (links on the narrow table), grown codes of 40 and 256 symbols, and
// lengths that are multiples of 4 (a step of 4).
inline CodeList CompleteCodes(SplitMix64& random) {
  auto up_to = [&random](int longest) {
    // One code of each length below `longest`, two of `longest`: 1/2 + 1/4 + ... + 2/2^longest.
    std::vector<int> counts(static_cast<std::size_t>(longest) + 1, 0);
    for (int length = 1; length < longest; ++length) counts[static_cast<std::size_t>(length)] = 1;
    counts[static_cast<std::size_t>(longest)] = 2;
    return CanonicalCodes(counts, random);
  };
  std::vector<int> eight(9, 0), seven_to_nine(10, 0), by_four(17, 0), thirteen(14, 0);
  eight[8] = 256;
  seven_to_nine[7] = 64, seven_to_nine[8] = 64, seven_to_nine[9] = 128;
  // Lengths 4, 8, 12 and 16: 15 + 15/16 + 15/256 + 16/65536 = 16.
  by_four[4] = 15, by_four[8] = 15, by_four[12] = 15, by_four[16] = 16;
  // 127 codes of 7 bits and 64 of 13: 127/128 + 64/8192 = 1.
  thirteen[7] = 127, thirteen[13] = 64;
  CodeList codes;
  codes.push_back(std::make_unique<Tables>("eight-bit", CanonicalCodes(eight, random), random));
  codes.push_back(std::make_unique<Tables>("7-9-bit", CanonicalCodes(seven_to_nine, random), random));
  codes.push_back(std::make_unique<Tables>("two-symbol", std::vector<Entry>{{1, 1}, {1, 0}}, random));
  codes.push_back(std::make_unique<Tables>("one-symbol", std::vector<Entry>{{1, 0}}, random));
  codes.push_back(std::make_unique<Tables>("unary-1-16", UnaryCode(), random));
  codes.push_back(std::make_unique<Tables>("7-and-13-bit", CanonicalCodes(thirteen, random), random));
  codes.push_back(std::make_unique<Tables>("up-to-14", up_to(14), random));
  codes.push_back(std::make_unique<Tables>("up-to-15", up_to(15), random));
  codes.push_back(std::make_unique<Tables>("grown-40", GrownCode(40, random), random));
  codes.push_back(std::make_unique<Tables>("grown-256", GrownCode(256, random), random));
  codes.push_back(std::make_unique<Tables>("multiples-of-4", CanonicalCodes(by_four, random), random));
  return codes;
}

// The codes whose seams are moved through every bit offset: lengths of every residue, lengths
// 1 to 16, and lengths that are multiples of 4.
inline CodeList SeamCodes(SplitMix64& random) {
  CodeList codes;
  std::vector<int> by_four(17, 0);
  by_four[4] = 15, by_four[8] = 15, by_four[12] = 15, by_four[16] = 16;
  codes.push_back(std::make_unique<Tables>("grown-40", GrownCode(40, random), random));
  codes.push_back(std::make_unique<Tables>("unary-1-16", UnaryCode(), random));
  codes.push_back(std::make_unique<Tables>("multiples-of-4", CanonicalCodes(by_four, random), random));
  return codes;
}

// 00 01 10 110 111: in a run of "01" a decode that starts at an odd bit reads "10" for as long
// as the run lasts, so that a part begun there falls into step late, or not within the window.
inline std::unique_ptr<Tables> SlowResyncCode(SplitMix64& random) {
  return std::make_unique<Tables>("slow-resync", std::vector<Entry>{{2, 0}, {2, 1}, {2, 2}, {3, 6}, {3, 7}}, random);
}

// A stretch from data.t to data.stop of SlowResyncCode's runs of "01", `run_bits` long, each
// followed by a few random symbols, one of them 3 bits long so that the parity of the true first
// bits changes.
inline void PutRunsOf01(SplitMix64& random, std::uint64_t run_bits, Data& data) {
  data.bits.PutRandom(random, data.t);
  while (data.bits.size() < data.stop + 64) {
    for (std::uint64_t b = 0; b < run_bits; b += 2) data.bits.Put(1, 2);
    data.bits.Put(6 + random.Below(2), 3);
    for (std::uint32_t n = random.Below(6); n > 0; --n) data.bits.Put(random.Below(4), 2);
  }
}

// Stretches of each of `lengths` bits over random bits, `residues` of each, whose first bit
// and stop move through the residues modulo 16, decoded with data bit 0 at moving offsets.
template <class Decode>
void RandomStretches(const Tables& tables, SplitMix64& random, const std::vector<std::uint64_t>& lengths, int residues,
                     const Decode& decode) {
  int k = 0;
  for (std::uint64_t length : lengths) {
    for (int residue = 0; residue < residues; ++residue) {
      Data data;
      data.t = 64 + static_cast<std::uint64_t>((k * 5 + residue) % 16) + 16 * random.Below(8);
      data.stop = data.t + length + static_cast<std::uint64_t>((k * 7 + residue * 3) % 16);
      data.bits.PutRandom(random, data.stop + 64);
      decode(tables, data, static_cast<unsigned>((k + residue) % 8), "random");
      ++k;
    }
  }
}

// A stretch of `length` bits and a little more whose first bit takes every residue modulo 16,
// and its stop every residue for each (all) or one in turn: the seams move through every bit
// offset. `each_first(r)` runs before the stretches of first bit 100 + r.
template <class Decode, class EachFirst>
void SeamsAtEveryBitOffset(const Tables& tables, SplitMix64& random, std::uint64_t length, bool all,
                           const EachFirst& each_first, const Decode& decode) {
  Data data;
  data.bits.PutRandom(random, 200 + length + 64);
  for (std::uint64_t r = 0; r < 16; ++r) {
    each_first(r);
    for (std::uint64_t s = 0; s < (all ? 16u : 1u); ++s) {
      data.t = 100 + r;
      data.stop = data.t + length + (all ? s : (5 * r + 3) % 16);
      decode(tables, data, static_cast<unsigned>(r % 8), "seams");
    }
  }
}

}  // namespace kipp::test

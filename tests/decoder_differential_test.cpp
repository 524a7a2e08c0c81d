// SPDX-License-Identifier: MIT
// The decoder (its lookup table for full windows, its search for short ones, its output blocks)
// against the literal reference decoder, on many generated archives, valid and damaged: both
// must write the same console text and the same bytes and end the same way.
//
// Seeded and deterministic: case i of a generator is made from the seed kSeed + i, so a
// failing case is named by its generator and index, and its archive is printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/reference/literal_decoder.h"
#include "tests/support/archive_builder.h"
#include "tests/support/random.h"
#include "tests/support/run.h"

namespace kipp::test {
namespace {

constexpr std::uint64_t kSeed = 0x6B697070;  // "kipp"

struct Code {
  int length;
  std::uint32_t bits;
};

std::uint32_t RandomBits(SplitMix64& random, int length) {
  return length == 0 ? 0u : static_cast<std::uint32_t>(random.Next() & ((std::uint64_t{1} << length) - 1));
}

// Codes of a random prefix-free set with `count` members and lengths 1 to 16: the leaves of a
// binary tree grown by splitting random leaves.
std::vector<Code> PrefixFreeCodes(SplitMix64& random, int count) {
  std::vector<Code> leaves = {{1, 0}, {1, 1}};
  while (static_cast<int>(leaves.size()) < count) {
    std::size_t pick = random.Below(static_cast<std::uint32_t>(leaves.size()));
    if (leaves[pick].length >= 16) continue;
    Code split = leaves[pick];
    leaves[pick] = {split.length + 1, split.bits << 1};
    leaves.push_back({split.length + 1, split.bits << 1 | 1});
  }
  if (count == 1) leaves.resize(1);
  for (std::size_t i = leaves.size(); i > 1; --i)
    std::swap(leaves[i - 1], leaves[random.Below(static_cast<std::uint32_t>(i))]);
  return leaves;
}

// Damage applied to a built archive: a changed data bit count or count byte is part of the
// description; bit flips, a cut and trailing bytes work on the bytes.
std::string Damage(SplitMix64& random, std::string archive) {
  if (random.Chance(1, 4)) {
    int flips = 1 + static_cast<int>(random.Below(3));
    for (int i = 0; i < flips && !archive.empty(); ++i) {
      // Mostly in the bit stream; now and then in the header.
      std::size_t lowest = random.Chance(1, 20) || archive.size() <= 9 ? 0 : 9;
      std::size_t at = lowest + random.Below(static_cast<std::uint32_t>(archive.size() - lowest));
      archive[at] = static_cast<char>(archive[at] ^ (1 << random.Below(8)));
    }
  }
  if (random.Chance(1, 5)) archive.resize(random.Below(static_cast<std::uint32_t>(archive.size() + 1)));
  if (random.Chance(1, 10)) {
    for (std::uint32_t n = 1 + random.Below(8); n > 0; --n) archive.push_back(static_cast<char>(random.Below(256)));
  }
  return archive;
}

// The data bit count: mostly the true one, else near it, 0, smaller, or anything.
std::uint32_t DataBitCount(SplitMix64& random, std::size_t true_bits) {
  auto bits = static_cast<std::int64_t>(true_bits);
  switch (random.Below(8)) {
    case 0:
      return static_cast<std::uint32_t>(
          std::max<std::int64_t>(0, bits + static_cast<std::int64_t>(random.Below(41)) - 20));
    case 1:
      return static_cast<std::uint32_t>(random.Below(static_cast<std::uint32_t>(true_bits + 1)));
    case 2:
      return random.Chance(1, 2) ? 0u : static_cast<std::uint32_t>(random.Next());
    default:
      return static_cast<std::uint32_t>(true_bits);
  }
}

// An archive as kipp could write it (distinct symbols, prefix-free codes of 1 to 16 bits, the
// data of a random input), then maybe damaged.
std::string ValidThenDamaged(SplitMix64& random) {
  int count = 1 + static_cast<int>(random.Below(random.Chance(1, 8) ? 256 : 40));
  std::vector<Code> codes = PrefixFreeCodes(random, count);
  std::vector<int> symbols(256);
  for (int i = 0; i < 256; ++i) symbols[static_cast<std::size_t>(i)] = i;
  for (std::size_t i = 255; i > 0; --i) std::swap(symbols[i], symbols[random.Below(static_cast<std::uint32_t>(i + 1))]);

  ArchiveBuilder builder;
  for (int i = 0; i < count; ++i) {
    builder.Entry(static_cast<std::uint8_t>(symbols[static_cast<std::size_t>(i)]),
                  codes[static_cast<std::size_t>(i)].length, codes[static_cast<std::size_t>(i)].bits);
  }
  // Skewed input: low table indices more often. Now and then long enough to run over the
  // decoder's first 1024-byte block.
  std::uint32_t length = random.Chance(1, 10) ? 2000 + random.Below(3000) : random.Below(300);
  for (std::uint32_t k = 0; k < length; ++k) {
    std::uint32_t i =
        std::min(random.Below(static_cast<std::uint32_t>(count)), random.Below(static_cast<std::uint32_t>(count)));
    builder.Code(codes[i].length, codes[i].bits);
  }
  if (random.Chance(1, 3)) builder.DataBits(DataBitCount(random, builder.data_bits()));
  if (random.Chance(1, 30)) builder.CountByte(static_cast<std::uint8_t>(random.Below(256)));
  return random.Chance(1, 3) ? builder.Build() : Damage(random, builder.Build());
}

// A damaged table: duplicate symbols, duplicate codes, codes that begin others, entries of
// length 0, lengths 1 to 16 (now and then one above), and data made mostly of its codes with
// stray bits between them.
std::string DamagedTable(SplitMix64& random) {
  int count = 1 + static_cast<int>(random.Below(random.Chance(1, 10) ? 256 : 24));
  std::vector<Code> codes;
  std::vector<std::uint8_t> symbols;
  int widest = random.Chance(1, 3) ? 16 : 1 + static_cast<int>(random.Below(8));
  for (int i = 0; i < count; ++i) {
    Code code{0, 0};
    std::uint32_t kind = random.Below(10);
    if (kind == 0) {
      code = {0, 0};
    } else if (kind <= 2 && !codes.empty()) {
      code = codes[random.Below(static_cast<std::uint32_t>(codes.size()))];  // a duplicate
    } else if (kind <= 4 && !codes.empty()) {
      Code other = codes[random.Below(static_cast<std::uint32_t>(codes.size()))];
      if (other.length < 16 && random.Chance(1, 2)) {  // a longer code that other begins
        int extra = 1 + static_cast<int>(random.Below(static_cast<std::uint32_t>(16 - other.length)));
        code = {other.length + extra, other.bits << extra | RandomBits(random, extra)};
      } else if (other.length > 1) {  // a shorter code that begins other
        int cut = 1 + static_cast<int>(random.Below(static_cast<std::uint32_t>(other.length - 1)));
        code = {other.length - cut, other.bits >> cut};
      } else {
        code = other;
      }
    } else {
      int length = 1 + static_cast<int>(random.Below(static_cast<std::uint32_t>(widest)));
      code = {length, RandomBits(random, length)};
    }
    codes.push_back(code);
    symbols.push_back(random.Chance(1, 4) && !symbols.empty()
                          ? symbols[random.Below(static_cast<std::uint32_t>(symbols.size()))]
                          : static_cast<std::uint8_t>(random.Below(256)));
  }

  ArchiveBuilder builder;
  std::size_t too_long = random.Chance(1, 40) ? random.Below(static_cast<std::uint32_t>(count)) : codes.size();
  for (std::size_t i = 0; i < codes.size(); ++i) {
    int length = i == too_long ? 17 + static_cast<int>(random.Below(239)) : codes[i].length;
    builder.Entry(symbols[i], length, codes[i].bits);
  }
  std::uint32_t length = random.Chance(1, 10) ? 1000 + random.Below(2000) : random.Below(200);
  for (std::uint32_t k = 0; k < length; ++k) {
    if (random.Chance(1, 40)) {
      int stray = 1 + static_cast<int>(random.Below(5));
      builder.Code(stray, RandomBits(random, stray));
    } else {
      const Code& code = codes[random.Below(static_cast<std::uint32_t>(codes.size()))];
      builder.Code(code.length, code.bits);
    }
  }
  if (random.Chance(1, 2)) builder.DataBits(DataBitCount(random, builder.data_bits()));
  return Damage(random, builder.Build());
}

// A table of random entries (lengths 0 to 16, codes at random) and random data bits behind
// it; now and then nothing but random bytes, magic or not.
std::string RandomTableRandomData(SplitMix64& random) {
  std::string archive;
  if (random.Chance(1, 10)) {
    archive = random.Chance(1, 2) ? std::string("ZEPR") : std::string();
    for (std::uint32_t size = random.Below(60); size > 0; --size)
      archive.push_back(static_cast<char>(random.Below(256)));
    return archive;
  }
  ArchiveBuilder builder;
  int count = 1 + static_cast<int>(random.Below(random.Chance(1, 10) ? 256 : 12));
  int widest = 1 + static_cast<int>(random.Below(16));
  for (int i = 0; i < count; ++i) {
    int length = random.Chance(1, 20) ? 0 : 1 + static_cast<int>(random.Below(static_cast<std::uint32_t>(widest)));
    builder.Entry(static_cast<std::uint8_t>(random.Below(256)), length, RandomBits(random, length));
  }
  for (std::uint32_t bits = random.Below(random.Chance(1, 10) ? 20000 : 400); bits > 0; --bits) {
    builder.Code(1, random.Below(2));
  }
  if (random.Chance(1, 2)) builder.DataBits(DataBitCount(random, builder.data_bits()));
  return Damage(random, builder.Build());
}

struct Mismatch {
  std::string archive;
  std::string what;
};

std::string FirstDifference(const reference::DecodeOutcome& production, const reference::DecodeOutcome& literal) {
  std::string what;
  if (production.ok != literal.ok)
    what += " ok " + std::to_string(production.ok) + " vs " + std::to_string(literal.ok) + ";";
  if (production.note != literal.note) what += " note '" + production.note + "' vs '" + literal.note + "';";
  if (production.output != literal.output) {
    what += " output " + std::to_string(production.output.size()) + " vs " + std::to_string(literal.output.size()) +
            " bytes;";
  }
  if (production.console != literal.console) {
    what += " console\n  program:   " + testing::PrintToString(production.console) +
            "\n  reference: " + testing::PrintToString(literal.console) + ";";
  }
  return what;
}

// What the archives of a generator must reach, or the comparison would prove little.
enum class Reach { kCompleteAndFail, kData };

void Compare(const char* generator, std::string (*make)(SplitMix64&), int cases, Reach reach) {
  std::vector<Mismatch> mismatches;
  int completed = 0, failed = 0, decoded = 0;
  for (int i = 0; i < cases; ++i) {
    SplitMix64 random(kSeed + static_cast<std::uint64_t>(i));
    std::string archive = make(random);
    reference::DecodeOutcome literal = reference::ReferenceDecode(archive);
    reference::DecodeOutcome production = reference::ProductionDecode(archive);
    (literal.ok ? completed : failed) += 1;
    if (!literal.output.empty()) ++decoded;
    std::string what = FirstDifference(production, literal);
    if (!what.empty())
      mismatches.push_back({archive, std::string(generator) + " case " + std::to_string(i) + ":" + what});
  }
  std::sort(mismatches.begin(), mismatches.end(),
            [](const Mismatch& a, const Mismatch& b) { return a.archive.size() < b.archive.size(); });
  for (std::size_t k = 0; k < mismatches.size() && k < 3; ++k) {
    ADD_FAILURE() << mismatches[k].what << "\n  archive (" << mismatches[k].archive.size()
                  << " bytes): " << Hex(mismatches[k].archive);
  }
  EXPECT_EQ(mismatches.size(), 0u) << "archives on which the decoder and the reference differ";
  if (reach == Reach::kCompleteAndFail) {
    EXPECT_GT(completed, cases / 10) << generator << ": too few archives decode completely";
    EXPECT_GT(failed, cases / 10) << generator << ": too few archives fail";
  }
  EXPECT_GT(decoded, cases / 10) << generator << ": too few archives restore a byte";
}

TEST(DecoderDifferential, ValidArchivesAndTheirDamage) {
  Compare("valid", ValidThenDamaged, 1500, Reach::kCompleteAndFail);
}

TEST(DecoderDifferential, DamagedTables) { Compare("damaged-table", DamagedTable, 1500, Reach::kCompleteAndFail); }

TEST(DecoderDifferential, RandomTablesAndData) { Compare("random", RandomTableRandomData, 1000, Reach::kData); }

}  // namespace
}  // namespace kipp::test

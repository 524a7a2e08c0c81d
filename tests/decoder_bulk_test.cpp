// SPDX-License-Identifier: MIT
// The decoder's bulk path (Decoder::DecodeBulk through BulkTable, and its hand-over to the
// cycles run one by one) against the literal reference decoder, on archives large enough to take
// it: the code table must end inside the first 1024-byte block of the bit stream with more of
// the file behind it, and CompSize must exceed CodeLenMax. Both decoders must write the same
// console text (the meter's dots included), the same bytes, and end the same way.
//
// The archives are written by the encoder in-process from generated inputs of several kinds
// (text-like, skewed, uniform, few values, Fibonacci counts whose codes reach 16 bits), then
// damaged: bit flips in the table and in the data, cuts (anywhere, in the last 16 bytes, where
// the data bits end), a changed data bit count (near, into the fill bits, larger, the largest,
// smaller, 0), trailing bytes. Archives with damaged tables (duplicate codes, codes that begin
// others, entries of length 0, CodeLenMax 1 to 16) are crafted with large data sections. Small
// archives of 2 to 5 KB get a meter dot every 100 to 250 bytes, so the bulk loop stops before a
// dot many times. A ~270 KB archive is cut or extended around the bulk loop's 256 KiB refill.
//
// Every run is bounded without a cap: a larger data bit count ends where the file does.
// Seeded and deterministic: case i of a generator is made from its seed + i; a mismatch is
// reported with its generator, index, sizes and damage, smallest archives first.
// KIPP_TEST_SCALE multiplies the case counts and lets the sizes grow to ~300 KB.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/console.h"
#include "common/frame.h"
#include "lib/common/archive.h"
#include "lib/common/callbacks.h"
#include "lib/decode/bulk_decoder.h"
#include "lib/decode/lookup_table.h"
#include "lib/encode/encoder.h"
#include "tests/reference/literal_decoder.h"
#include "tests/support/archive_builder.h"
#include "tests/support/random.h"
#include "tests/support/run.h"
#include "tests/support/scale.h"

namespace kipp::test {
namespace {

// The bulk loop reads the archive in blocks of this many bytes (unkipp/decode.cpp).
constexpr std::size_t kBulkBuffer = std::size_t{1} << 18;

// ---------------------------------------------------------------------------------------------
// Inputs

std::string TextLike(SplitMix64& random, std::size_t size) {
  static const char kCommon[] = "etaoin shrdlu\n";
  std::string bytes(size, '\0');
  for (char& c : bytes)
    c = random.Chance(7, 8) ? kCommon[random.Below(sizeof kCommon - 1)] : static_cast<char>(random.Below(256));
  return bytes;
}

// Byte values with halving frequencies: value k about twice as often as value k + 1.
std::string Skewed(SplitMix64& random, std::size_t size) {
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    int k = __builtin_ctzll(random.Next() | (std::uint64_t{1} << 40));
    c = static_cast<char>((k * 37 + 11) % 256);
  }
  return bytes;
}

std::string Uniform(SplitMix64& random, std::size_t size) {
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random.Below(256));
  return bytes;
}

// Two to five byte values in random proportions.
std::string FewValues(SplitMix64& random, std::size_t size) {
  int values = 2 + static_cast<int>(random.Below(4));
  std::vector<std::uint32_t> weights;
  std::uint32_t total = 0;
  for (int v = 0; v < values; ++v) total += weights.emplace_back(1 + random.Below(100));
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    std::uint32_t pick = random.Below(total);
    int v = 0;
    while (pick >= weights[static_cast<std::size_t>(v)]) pick -= weights[static_cast<std::size_t>(v++)];
    c = static_cast<char>(v * 51 + 7);
  }
  return bytes;
}

// Pieces of the kinds above one after another.
std::string Segments(SplitMix64& random, std::size_t size);

struct InputKind {
  const char* name;
  std::string (*make)(SplitMix64&, std::size_t);
};

const InputKind kInputKinds[] = {{"text", TextLike},
                                 {"skewed", Skewed},
                                 {"uniform", Uniform},
                                 {"few-values", FewValues},
                                 {"fibonacci", FibonacciCounts},
                                 {"segments", Segments}};

std::string Segments(SplitMix64& random, std::size_t size) {
  std::string bytes;
  while (bytes.size() < size) {
    const InputKind& kind = kInputKinds[random.Below(5)];
    bytes += kind.make(
        random, std::min<std::size_t>(size - bytes.size(), 200 + random.Below(static_cast<std::uint32_t>(size))));
  }
  return bytes;
}

// ---------------------------------------------------------------------------------------------
// The encoder in-process

struct Encoded {
  std::string archive;
  std::uint64_t table_bits = 0;
  std::uint64_t data_bits = 0;
  int longest = 0;  // CodeLenMax
};

class InProcessEncoder {
 public:
  Encoded Encode(const std::string& input) {
    Encoder encoder(Encoder::Options{1, false});
    std::string archive;
    encoder.SetSink({[](void* opaque, const void* data, std::size_t n) {
                       static_cast<std::string*>(opaque)->append(static_cast<const char*>(data), n);
                       return n;
                     },
                     &archive});
    MemorySource source(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    if (encoder.CountFrom(source) != KIPP_OK || encoder.Build() != KIPP_OK || encoder.CodeFrom(source) != KIPP_OK) {
      throw std::runtime_error("the encoder failed");
    }
    Encoded e;
    const CodeBuilder& code = encoder.code();
    for (std::uint16_t i = 0; i < code.NoOfSymbols; ++i) {
      e.table_bits += 16 + static_cast<std::uint64_t>(code.SymTable[i].CodeLen);
      e.longest = std::max<int>(e.longest, code.SymTable[i].CodeLen);
    }
    e.data_bits = code.compbitcount;
    e.archive = std::move(archive);
    return e;
  }
};

// ---------------------------------------------------------------------------------------------
// Damage

void SetDataBits(std::string& archive, std::uint32_t bits) {
  for (int k = 0; k < 4; ++k) archive[4 + static_cast<std::size_t>(k)] = static_cast<char>(bits >> (8 * k));
}

void FlipBit(std::string& archive, std::uint64_t bit) {
  archive[bit / 8] = static_cast<char>(archive[bit / 8] ^ (0x80 >> (bit % 8)));
}

// Bytes past the data: zeros a third of the time, else random bytes.
std::string TrailingBytes(SplitMix64& random, std::size_t size) {
  return RandomBytes(random, size, random.Chance(1, 3) ? 1 : 256);
}

enum Kind {
  kIntact,
  kFlipInData,
  kFlipNearTheEnd,
  kFlipInTable,
  kCutAnywhere,
  kCutInTheLast16Bytes,
  kCutWhereTheDataEnds,
  kCountNear,
  kCountIntoTheFill,
  kCountLarger,
  kCountLargest,
  kCountSmaller,
  kCountZero,
  kTrailing,
  kTrailingAndLargerCount,
  kSeveral,
  kKinds
};

// Damages an archive of the encoder; returns what was done.
std::string Damage(SplitMix64& random, const Encoded& e, Kind kind, std::string& archive) {
  const std::uint64_t data_begin = 8 * kHeaderSize + e.table_bits;
  const std::uint64_t data_end = data_begin + e.data_bits;
  const std::uint64_t fill = 8 * archive.size() - data_end;
  const auto d = static_cast<std::int64_t>(e.data_bits);
  auto count = [&](std::int64_t bits) {
    bits = std::clamp<std::int64_t>(bits, 0, 0xFFFFFFFF);
    SetDataBits(archive, static_cast<std::uint32_t>(bits));
    return "data bit count " + std::to_string(bits) + " for " + std::to_string(d);
  };
  auto cut = [&](std::size_t size) {
    size = std::clamp<std::size_t>(size, kHeaderSize, archive.size());
    std::string what = "cut to " + std::to_string(size) + " of " + std::to_string(archive.size()) + " bytes";
    archive.resize(size);
    return what;
  };
  switch (kind) {
    case kIntact:
      return "intact";
    case kFlipInData:
    case kFlipNearTheEnd: {
      std::string what = "data bits flipped:";
      for (std::uint32_t n = 1 + random.Below(3); n > 0 && e.data_bits > 0; --n) {
        std::uint64_t span = kind == kFlipNearTheEnd ? std::min<std::uint64_t>(e.data_bits, 300) : e.data_bits;
        std::uint64_t bit = data_end - 1 - random.Next() % span;
        FlipBit(archive, bit);
        what += " " + std::to_string(bit - data_begin);
      }
      return what;
    }
    case kFlipInTable: {
      std::uint64_t bit = 8 * kHeaderSize + random.Next() % e.table_bits;
      FlipBit(archive, bit);
      return "table bit " + std::to_string(bit - 8 * kHeaderSize) + " of " + std::to_string(e.table_bits) + " flipped";
    }
    case kCutAnywhere:
      return cut(kHeaderSize + random.Below(static_cast<std::uint32_t>(archive.size() - kHeaderSize + 1)));
    case kCutInTheLast16Bytes:
      return cut(archive.size() - 1 - random.Below(16));
    case kCutWhereTheDataEnds: {
      // The byte that holds the last data bit, and the bytes on either side of it.
      std::size_t last = static_cast<std::size_t>((data_end - 1) / 8);
      return cut(last + 1 - random.Below(3));
    }
    case kCountNear:
      return count(d + static_cast<std::int64_t>(random.Below(41)) - 20);
    case kCountIntoTheFill:
      return count(d + 1 + static_cast<std::int64_t>(fill == 0 ? 0 : random.Below(static_cast<std::uint32_t>(fill))));
    case kCountLarger:
      return count(random.Chance(1, 2)
                       ? d * (2 + static_cast<std::int64_t>(random.Below(7)))
                       : d + static_cast<std::int64_t>(random.Below(static_cast<std::uint32_t>(8 * archive.size()))));
    case kCountLargest:
      return count(0xFFFFFFFF);
    case kCountSmaller:
      return count(static_cast<std::int64_t>(random.Next() % (e.data_bits + 1)));
    case kCountZero:
      return count(0);
    case kTrailing:
    case kTrailingAndLargerCount: {
      std::size_t extra = 1 + random.Below(random.Chance(1, 2) ? 16 : 5000);
      archive += TrailingBytes(random, extra);
      std::string what = std::to_string(extra) + " trailing bytes";
      if (kind == kTrailingAndLargerCount)
        what += ", " +
                count(d + static_cast<std::int64_t>(fill + random.Below(static_cast<std::uint32_t>(8 * extra + 64))));
      return what;
    }
    case kSeveral:
    default: {
      std::string what;
      for (std::uint32_t n = 2 + random.Below(2); n > 0; --n) {
        what +=
            (what.empty() ? "" : "; ") + Damage(random, e, static_cast<Kind>(1 + random.Below(kSeveral - 1)), archive);
      }
      return what;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Comparison

struct Case {
  std::string archive;
  std::string what;  // how it was made
};

// Whether the production decoder takes its bulk path on this archive: the table is read
// without the stream meeting the end of the file, and CompSize > CodeLenMax > 0.
bool TakesTheBulkPath(const std::string& archive) {
  if (archive.size() < kHeaderSize + 2 || archive.compare(0, 4, "ZEPR") != 0) return false;
  std::uint64_t bit = 8 * kHeaderSize;
  bool short_read = false;
  auto take = [&](int width) {
    std::uint32_t value = 0;
    for (int i = 0; i < width; ++i, ++bit) {
      if (bit / 8 >= archive.size())
        short_read = true;
      else
        value = value << 1 | ((static_cast<unsigned char>(archive[bit / 8]) >> (7 - bit % 8)) & 1u);
    }
    return value;
  };
  int entries = static_cast<unsigned char>(archive[8]) + 1, longest = 0;
  for (int i = 0; i < entries; ++i) {
    take(8);
    int length = static_cast<int>(take(8));
    if (length > 16) return false;
    take(length);
    longest = std::max(longest, length);
  }
  std::uint32_t count = 0;
  for (int k = 3; k >= 0; --k)
    count = count << 8 | static_cast<unsigned char>(archive[4 + static_cast<std::size_t>(k)]);
  // The stream has not met the end of the file while it read the table: the file's last byte is
  // not loaded yet.
  bool file_goes_on = bit <= 8 * (archive.size() - 1);
  return !short_read && longest > 0 && file_goes_on && count > static_cast<std::uint32_t>(longest);
}

std::string Describe(const reference::DecodeOutcome& production, const reference::DecodeOutcome& literal) {
  std::string what;
  if (production.ok != literal.ok)
    what += " ok " + std::to_string(production.ok) + " vs " + std::to_string(literal.ok) + ";";
  if (production.note != literal.note) what += " note '" + production.note + "' vs '" + literal.note + "';";
  if (production.output != literal.output) {
    std::size_t at = 0;
    while (at < production.output.size() && at < literal.output.size() && production.output[at] == literal.output[at])
      ++at;
    what += " output " + std::to_string(production.output.size()) + " vs " + std::to_string(literal.output.size()) +
            " bytes, first difference at " + std::to_string(at) + ";";
  }
  if (production.console != literal.console) {
    auto tail = [](const std::string& text) {
      return testing::PrintToString(text.substr(text.size() > 120 ? text.size() - 120 : 0));
    };
    what += " console (the last 120 characters)\n    program:   " + tail(production.console) +
            "\n    reference: " + tail(literal.console) + ";";
  }
  return what;
}

struct Tally {
  int cases = 0, bulk = 0, completed = 0, failed = 0, decoded = 0;
};

// Decodes every case both ways; reports the three smallest mismatches.
Tally Compare(const char* generator, int cases, const std::function<Case(SplitMix64&, int)>& make, std::uint64_t seed) {
  struct Mismatch {
    std::size_t size;
    std::string text;
  };
  std::vector<Mismatch> mismatches;
  Tally tally;
  for (int i = 0; i < cases; ++i) {
    SplitMix64 random(seed + static_cast<std::uint64_t>(i));
    Case c = make(random, i);
    // A bound the reference never reaches on these archives: no run decodes more bytes than the
    // file has bits.
    reference::DecodeOutcome literal = reference::ReferenceDecode(c.archive, 8 * c.archive.size() + 64);
    reference::DecodeOutcome production = reference::ProductionDecode(c.archive);
    EXPECT_FALSE(literal.capped) << generator << " case " << i;
    ++tally.cases;
    if (TakesTheBulkPath(c.archive)) ++tally.bulk;
    (literal.ok ? tally.completed : tally.failed) += 1;
    if (!literal.output.empty()) ++tally.decoded;
    std::string what = Describe(production, literal);
    if (!what.empty()) {
      mismatches.push_back({c.archive.size(), std::string(generator) + " case " + std::to_string(i) + " (seed " +
                                                  std::to_string(seed + static_cast<std::uint64_t>(i)) + "), " +
                                                  std::to_string(c.archive.size()) + "-byte archive, " + c.what + ":" +
                                                  what});
    }
  }
  std::sort(mismatches.begin(), mismatches.end(), [](const Mismatch& a, const Mismatch& b) { return a.size < b.size; });
  for (std::size_t k = 0; k < mismatches.size() && k < 3; ++k) ADD_FAILURE() << mismatches[k].text;
  EXPECT_EQ(mismatches.size(), 0u) << generator << ": archives on which the decoder and the reference differ";
  EXPECT_GT(tally.bulk, tally.cases / 2) << generator << ": too few archives take the bulk path";
  EXPECT_GT(tally.decoded, tally.cases / 2) << generator << ": too few archives restore a byte";
  return tally;
}

// An archive of the encoder from an input of `size` bytes of a random kind, damaged by the
// kind of damage that the case index gives. With `archive_size`, the input's size is set again
// from the first archive's so that the archive comes out near that size.
Case EncodedCase(SplitMix64& random, int index, InProcessEncoder& encoder, std::size_t size,
                 std::size_t archive_size = 0) {
  const InputKind& input = kInputKinds[random.Below(sizeof kInputKinds / sizeof kInputKinds[0])];
  const std::uint64_t input_seed = random.Next();
  SplitMix64 input_random(input_seed);
  Encoded e = encoder.Encode(input.make(input_random, size));
  if (archive_size != 0) {
    std::size_t table = static_cast<std::size_t>(e.table_bits / 8) + kHeaderSize;
    double per_byte =
        static_cast<double>(e.archive.size() - std::min(e.archive.size() - 1, table)) / static_cast<double>(size);
    size = std::max<std::size_t>(
        64, static_cast<std::size_t>(static_cast<double>(archive_size - std::min(archive_size - 1, table)) / per_byte));
    SplitMix64 again(input_seed);
    e = encoder.Encode(input.make(again, size));
  }
  Case c;
  c.archive = e.archive;
  auto kind = static_cast<Kind>(index % kKinds);
  c.what = std::string(input.name) + " input of " + std::to_string(size) + " bytes, CodeLenMax " +
           std::to_string(e.longest) + ", " + Damage(random, e, kind, c.archive);
  return c;
}

TEST(DecoderBulkDifferential, EncodedArchivesAndTheirDamage) {
  InProcessEncoder encoder;
  // Inputs of 3 KB to 40 KB by default; with a larger scale up to 500 KB (archives to ~300 KB).
  const std::uint32_t largest = TestScale() > 1 ? 500000 : 40000;
  Tally tally = Compare(
      "encoded", Scaled(kKinds + 4),
      [&](SplitMix64& random, int i) {
        std::size_t size = 3000 + random.Below(largest - 3000);
        return EncodedCase(random, i, encoder, size);
      },
      0xB01C0000);
  EXPECT_GT(tally.completed, tally.cases / 10);
  EXPECT_GT(tally.failed, tally.cases / 10);
}

// Archives of 2 to 5 KB: a dot is due every 100 to 250 bytes, so the bulk loop stops before a
// dot again and again and runs the dot's cycle on its own. Half of them intact, the others
// damaged like the larger ones.
TEST(DecoderBulkDifferential, MeterDenseSmallArchives) {
  InProcessEncoder encoder;
  int in_size = 0;
  Tally tally = Compare(
      "meter-dense", Scaled(60),
      [&](SplitMix64& random, int i) {
        std::size_t archive_size = 2000 + random.Below(3000);
        Case c = EncodedCase(random, random.Chance(1, 2) ? 0 : i, encoder, 4000, archive_size);
        if (c.archive.size() >= 1800 && c.archive.size() <= 5500) ++in_size;
        return c;
      },
      0xD075);
  EXPECT_GT(tally.completed, tally.cases / 3);
  EXPECT_GT(in_size, tally.cases * 3 / 4) << "too few archives of 2 to 5 KB";
}

// ---------------------------------------------------------------------------------------------
// Crafted archives

struct Code {
  int length;
  std::uint32_t bits;
};

std::uint32_t RandomBits(SplitMix64& random, int length) {
  return length == 0 ? 0u : static_cast<std::uint32_t>(random.Next() & ((std::uint64_t{1} << length) - 1));
}

// A complete prefix code of `count` codes of 1 to `longest` bits: the leaves of a tree grown by
// splitting random leaves.
std::vector<Code> CompleteCode(SplitMix64& random, int count, int longest) {
  std::vector<Code> leaves = {{1, 0}, {1, 1}};
  for (int tries = 0; static_cast<int>(leaves.size()) < count && tries < 100000; ++tries) {
    std::size_t pick = random.Below(static_cast<std::uint32_t>(leaves.size()));
    if (leaves[pick].length >= longest) continue;
    Code split = leaves[pick];
    leaves[pick] = {split.length + 1, split.bits << 1};
    leaves.push_back({split.length + 1, split.bits << 1 | 1});
  }
  return leaves;
}

// ---------------------------------------------------------------------------------------------
// A failure at the cycle of a dot
//
// The cycle that draws dot j is the first whose bits taken, t + CodeLenMax for a cycle that
// begins at data bit t, pass 8 x (file size x 5j / 100). A run that fails there draws no dot j;
// one that fails a cycle later does. So an archive whose data turns bad just before, at or just
// after that cycle tells whether the bulk loop stopped in time to let the dot's cycle be run
// with its meter test. The codes are a complete prefix code less the code of all ones, so that
// a window of CodeLenMax one bits begins no code; it is written over the data from a code
// boundary on (or the table is one of long codes only that leaves most beginnings unused). Or
// the data ends there: the data bit count is that boundary, or the file is cut in the byte that
// holds it.

struct DotCase {
  std::string archive;
  std::string what;
};

// Codes of 12 to 16 bits only: 256 distinct beginnings of 12 bits (not all ones), each followed
// by 0 to 4 more bits. The bulk loop then takes up to 48 bits in one step of three lookups.
std::vector<Code> LongCodesOnly(SplitMix64& random) {
  std::vector<std::uint32_t> beginnings(4095);
  for (std::uint32_t i = 0; i < beginnings.size(); ++i) beginnings[i] = i;
  for (std::size_t i = beginnings.size(); i > 1; --i)
    std::swap(beginnings[i - 1], beginnings[random.Below(static_cast<std::uint32_t>(i))]);
  std::vector<Code> codes;
  for (std::size_t i = 0; i < 256; ++i) {
    int extra = i == 0 ? 4 : static_cast<int>(random.Below(5));
    codes.push_back({12 + extra, beginnings[i] << extra | RandomBits(random, extra)});
  }
  return codes;
}

// `longest` 0 stands for LongCodesOnly.
std::vector<DotCase> FailuresAtTheDots(SplitMix64& random, int longest) {
  std::vector<Code> codes;
  for (int tries = 0; longest > 0 && tries < 100; ++tries) {
    codes = CompleteCode(random, 3 + static_cast<int>(random.Below(std::min(1u << longest, 24u))), longest);
    std::erase_if(codes, [](const Code& c) { return c.bits == (1u << c.length) - 1; });
    if (std::any_of(codes.begin(), codes.end(), [&](const Code& c) { return c.length == longest; })) break;
  }
  const bool long_codes = longest == 0;
  if (long_codes) {
    codes = LongCodesOnly(random);
    longest = 16;
  }
  ArchiveBuilder builder;
  for (std::size_t i = 0; i < codes.size(); ++i)
    builder.Entry(static_cast<std::uint8_t>(i * 11 + 3), codes[i].length, codes[i].bits);
  // (11 is odd, so the 256 symbols are distinct.)
  // Data of 2 to 4 KB (1 to 2 KB behind the large table of long codes), and the code boundaries
  // in it.
  std::vector<std::uint64_t> boundaries = {0};
  std::uint64_t data_bits = 8 * (long_codes ? 1000 + random.Below(1000) : 2000 + random.Below(2000));
  while (boundaries.back() < data_bits) {
    const Code& code = codes[std::min(random.Below(static_cast<std::uint32_t>(codes.size())),
                                      random.Below(static_cast<std::uint32_t>(codes.size())))];
    builder.Code(code.length, code.bits);
    boundaries.push_back(boundaries.back() + static_cast<std::uint64_t>(code.length));
  }
  const std::string intact = builder.Build();
  const std::uint64_t data_begin = 8 * kHeaderSize + builder.table_bits();
  const std::int64_t size = static_cast<std::int64_t>(intact.size());

  std::vector<DotCase> cases;
  for (int j = 0; j < 20; ++j) {
    std::int64_t due = 8 * (size * 5 * j / 100 + 1) - longest;  // the dot's cycle is the first at t >= due
    auto first = std::lower_bound(boundaries.begin(), boundaries.end(),
                                  static_cast<std::uint64_t>(std::max<std::int64_t>(due, 0)));
    for (int step = -1; step <= 1; ++step) {
      auto at = first + step;
      if (at < boundaries.begin() || at + 1 >= boundaries.end() ||
          *at + static_cast<std::uint64_t>(longest) > boundaries.back())
        continue;
      std::uint64_t b = *at;
      std::string where = "dot " + std::to_string(j) + ", code boundary " + std::to_string(b) +
                          " (the dot's cycle is the first at " + std::to_string(due) + "), CodeLenMax " +
                          std::to_string(longest);
      DotCase bad{intact, "bits of no code at " + where};
      for (int k = 0; k < longest; ++k) {
        std::uint64_t bit = data_begin + b + static_cast<std::uint64_t>(k);
        bad.archive[bit / 8] = static_cast<char>(bad.archive[bit / 8] | (0x80 >> (bit % 8)));
      }
      cases.push_back(bad);
      if (long_codes) continue;
      DotCase ends{intact, "the data bit count ends at " + where};
      SetDataBits(ends.archive, static_cast<std::uint32_t>(b));
      cases.push_back(ends);
      DotCase cut{intact.substr(0, static_cast<std::size_t>((data_begin + b) / 8 + 1)), "the file cut at " + where};
      cases.push_back(cut);
    }
  }
  return cases;
}

TEST(DecoderBulkDifferential, FailuresAtTheCycleOfADot) {
  std::vector<DotCase> all;
  for (int i = 0; i < Scaled(6); ++i) {
    SplitMix64 random(0xD07 + static_cast<std::uint64_t>(i));
    int longest = std::vector<int>{0, 2, 16, 0, 9, 12, 0, 1, 5, 0, 7, 14}[static_cast<std::size_t>(i % 12)];
    for (DotCase& c : FailuresAtTheDots(random, longest)) all.push_back(std::move(c));
  }
  Tally tally = Compare(
      "dot", static_cast<int>(all.size()),
      [&](SplitMix64&, int i) {
        return Case{all[static_cast<std::size_t>(i)].archive, all[static_cast<std::size_t>(i)].what};
      },
      0xD07);
  EXPECT_GT(tally.failed, tally.cases / 2);
}

// ---------------------------------------------------------------------------------------------
// Damaged tables on large data sections

// A prefix code with damage: duplicates of codes for other symbols, codes that begin others or
// that others begin, entries of length 0, a code taken out (so some bits begin no code), all
// in random places of the table; CodeLenMax is `longest`. The data section is made of the
// table's codes, mostly of the undamaged ones, with now and then a stray bit.
Case DamagedTableCase(SplitMix64& random, int longest) {
  std::vector<Code> codes =
      CompleteCode(random, 2 + static_cast<int>(random.Below(std::min(1u << longest, 60u))), longest);
  // The longest code must be `longest` bits, so that CodeLenMax is what the case says.
  if (std::none_of(codes.begin(), codes.end(), [&](const Code& c) { return c.length == longest; })) {
    codes.push_back({longest, RandomBits(random, longest)});
  }
  const std::size_t sound = codes.size();
  std::string what = std::to_string(sound) + " codes up to " + std::to_string(longest) + " bits";
  for (std::uint32_t n = 1 + random.Below(4); n > 0; --n) {
    const Code other = codes[random.Below(static_cast<std::uint32_t>(sound))];
    switch (random.Below(5)) {
      case 0:
        codes.push_back(other);
        what += ", a duplicate";
        break;
      case 1:
        if (other.length < longest) {
          int extra = 1 + static_cast<int>(random.Below(static_cast<std::uint32_t>(longest - other.length)));
          codes.push_back({other.length + extra, other.bits << extra | RandomBits(random, extra)});
          what += ", a code that another begins";
          break;
        }
        [[fallthrough]];
      case 2:
        if (other.length > 1) {
          int cut = 1 + static_cast<int>(random.Below(static_cast<std::uint32_t>(other.length - 1)));
          codes.push_back({other.length - cut, other.bits >> cut});
          what += ", a code that begins another";
          break;
        }
        [[fallthrough]];
      case 3:
        codes.push_back({0, 0});
        what += ", an entry of length 0";
        break;
      default:
        if (codes.size() > 2) {
          std::size_t gone = random.Below(static_cast<std::uint32_t>(codes.size()));
          codes[gone] = {longest, RandomBits(random, longest)};
          what += ", a code replaced";
        }
        break;
    }
  }
  // Damage anywhere in the table, not only at its end: the entries are shuffled, and the
  // symbols repeat now and then.
  std::vector<std::size_t> order(codes.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (std::size_t i = order.size(); i > 1; --i)
    std::swap(order[i - 1], order[random.Below(static_cast<std::uint32_t>(i))]);
  ArchiveBuilder builder;
  for (std::size_t i : order) {
    std::uint8_t symbol = static_cast<std::uint8_t>(random.Chance(1, 8) ? random.Below(4) : random.Below(256));
    builder.Entry(symbol, codes[i].length, codes[i].bits);
  }
  std::uint32_t data_codes = 1000 + random.Below(TestScale() > 1 ? 150000 : 15000);
  for (std::uint32_t k = 0; k < data_codes; ++k) {
    if (random.Chance(1, 3000)) {
      builder.Code(1, random.Below(2));
      continue;
    }
    std::size_t i = random.Chance(1, 200) ? random.Below(static_cast<std::uint32_t>(codes.size()))
                                          : std::min(random.Below(static_cast<std::uint32_t>(sound)),
                                                     random.Below(static_cast<std::uint32_t>(sound)));
    builder.Code(codes[i].length, codes[i].bits);
  }
  if (random.Chance(1, 4)) {
    builder.DataBits(static_cast<std::uint32_t>(random.Chance(1, 2) ? builder.data_bits() * 3
                                                                    : builder.data_bits() - random.Below(50)));
    what += ", data bit count changed";
  }
  if (random.Chance(1, 4)) {
    builder.Trailing(TrailingBytes(random, 1 + random.Below(100)));
    what += ", trailing bytes";
  }
  return {builder.Build(), what + ", " + std::to_string(data_codes) + " data codes"};
}

TEST(DecoderBulkDifferential, DamagedTablesOnLargeData) {
  Compare(
      "damaged-table", Scaled(40), [](SplitMix64& random, int i) { return DamagedTableCase(random, 1 + i % 16); },
      0x7AB1E);
}

// ---------------------------------------------------------------------------------------------
// The windows of each length, which the bulk table takes its step and the chance of each
// length from: counted from the codes where no code begins another, else window by window.

struct TableCase {
  const char* what;
  std::vector<std::pair<int, std::uint16_t>> codes;  // length, bits
};

void ExpectWindowsCounted(const std::string& what, const std::vector<std::pair<int, std::uint16_t>>& codes) {
  std::vector<SYM_TABLE> table;
  int longest = 0;
  for (const auto& [length, bits] : codes) {
    SYM_TABLE& record = table.emplace_back();
    record.Symbol = static_cast<std::uint16_t>(table.size() % 256);
    record.CodeLen = static_cast<std::int16_t>(length);
    record.Code = bits;
    longest = std::max(longest, length);
  }
  DecodeTable lookup;
  lookup.Build(table.data(), static_cast<int>(table.size()), longest);
  std::uint32_t counted[kMaxCodeLen + 1] = {};
  unsigned step = 0;
  for (std::uint32_t w = 0; w < (1u << longest); ++w) {
    const Match match = lookup.Find(w);
    if (match.length > 0) ++counted[match.length];
  }
  for (int length = 1; length <= kMaxCodeLen; ++length) {
    EXPECT_EQ(lookup.windows(length), counted[length]) << what << ": length " << length;
    if (counted[length] > 0) step = std::gcd(step, static_cast<unsigned>(length));
  }
  if (longest == 0) return;
  BulkTable bulk;
  bulk.Build(table.data(), longest, lookup, 0);
  EXPECT_EQ(bulk.step(), std::max(step, 1u)) << what;
}

TEST(DecodeTableWindows, CountedForSoundAndDamagedTables) {
  const TableCase cases[] = {
      {"a complete code", {{1, 0b0}, {2, 0b10}, {3, 0b110}, {3, 0b111}}},
      {"an incomplete code", {{2, 0b00}, {3, 0b010}, {5, 0b11111}}},
      {"one code of 16 bits", {{16, 0xBEEF}}},
      {"codes of 16 bits and one of 1", {{1, 0b1}, {16, 0x1234}, {16, 0x0FFF}}},
      {"even lengths only", {{2, 0b00}, {2, 0b01}, {4, 0b1000}, {4, 0b1111}}},
      {"the same code twice", {{2, 0b01}, {2, 0b01}, {3, 0b110}}},
      {"a code that begins another", {{2, 0b10}, {5, 0b10110}, {3, 0b000}}},
      {"a code whose windows longer codes all take", {{3, 0b101}, {4, 0b1010}, {4, 0b1011}, {2, 0b00}}},
      {"a code of length 0 and others", {{0, 0}, {2, 0b11}, {4, 0b0101}}},
      {"a code of length 0 alone", {{0, 0}}},
      {"bits above the length", {{3, 0xFFF5}, {2, 0xFF00}}},
  };
  for (const TableCase& c : cases) ExpectWindowsCounted(c.what, c.codes);
  // Random tables, from a few codes, which seldom begin each other, to many, which mostly do.
  SplitMix64 random(0x3D5);
  for (int i = 0; i < 300; ++i) {
    std::vector<std::pair<int, std::uint16_t>> codes(1 + random.Below(i % 3 == 0 ? 300 : 12));
    const int longest = 1 + static_cast<int>(random.Below(kMaxCodeLen));
    for (auto& [length, bits] : codes) {
      length = random.Chance(1, 100) ? 0 : 1 + static_cast<int>(random.Below(static_cast<std::uint32_t>(longest)));
      bits = static_cast<std::uint16_t>(random.Below(1u << length));
    }
    if (codes.size() > 256) codes.resize(256);
    ExpectWindowsCounted("random table " + std::to_string(i), codes);
  }
}

// ---------------------------------------------------------------------------------------------
// The wide bulk table

// The first-level width of the bulk table the decoder builds for an archive of the encoder.
int IndexBitsOf(const Encoded& e) {
  std::vector<SYM_TABLE> table(static_cast<std::size_t>(static_cast<unsigned char>(e.archive[8])) + 1);
  std::uint64_t bit = 8 * kHeaderSize;
  auto take = [&](int width) {
    std::uint32_t value = 0;
    for (int i = 0; i < width; ++i, ++bit)
      value = value << 1 | ((static_cast<unsigned char>(e.archive[bit / 8]) >> (7 - bit % 8)) & 1u);
    return value;
  };
  for (SYM_TABLE& record : table) {
    record.Symbol = static_cast<std::uint16_t>(take(8));
    record.CodeLen = static_cast<std::int16_t>(take(8));
    record.Code = static_cast<std::uint16_t>(take(record.CodeLen));
  }
  DecodeTable lookup;
  lookup.Build(table.data(), static_cast<int>(table.size()), e.longest);
  BulkTable bulk;
  bulk.Build(table.data(), e.longest, lookup, e.data_bits);
  return bulk.index_bits();
}

// A data section of more than 8 Mbit whose codes are long enough for the decoder to take the
// bulk table of 14 bits, and short enough for its entries to hold two or three bytes: 100 byte
// values, value k about 1 / (k + 1) of the time (codes of 3 to 9 bits), intact and damaged near
// its end, in the middle and in its count. (Sixteen such values, codes of 2 to 6 bits, take the
// narrow table, whose entries hold up to six bytes.)
TEST(DecoderBulkDifferential, WideTableOnLongData) {
  InProcessEncoder encoder;
  SplitMix64 random(0x14);
  std::vector<std::uint32_t> bounds;  // cumulative weights of 1/(k+1), in units of 1/720720
  for (std::uint32_t k = 0, total = 0; k < 100; ++k) bounds.push_back(total += 720720 / (k + 1));
  std::string input(1900000, '\0');
  for (char& c : input) {
    const std::uint32_t pick = random.Below(bounds.back());
    c = static_cast<char>('A' + (std::upper_bound(bounds.begin(), bounds.end(), pick) - bounds.begin()));
  }
  const Encoded e = encoder.Encode(input);
  ASSERT_GT(e.data_bits, std::uint64_t{9} << 20) << "too few data bits for the wide table";
  ASSERT_EQ(IndexBitsOf(e), BulkTable::kWideIndexBits);
  const Kind kinds[] = {kIntact, kFlipNearTheEnd, kFlipInData, kCutAnywhere, kCountLarger, kCountSmaller, kTrailing};
  Compare(
      "wide-table", Scaled(static_cast<int>(std::size(kinds))),
      [&](SplitMix64& r, int i) {
        Case c;
        c.archive = e.archive;
        c.what = Damage(r, e, kinds[static_cast<std::size_t>(i) % std::size(kinds)], c.archive);
        return c;
      },
      0x14);
}

// ---------------------------------------------------------------------------------------------
// Around the bulk loop's refill

// One ~300 KB archive of codes of 4 bits, its file cut or extended so that its end lies just
// before, on or after the end of the bulk loop's first 256 KiB block, with the data bit count
// as written or larger, so the run goes on to the end of the file.
TEST(DecoderBulkDifferential, AroundTheRefillOfTheBulkBuffer) {
  InProcessEncoder encoder;
  SplitMix64 random(0x256);
  std::string input(610000, '\0');
  for (char& c : input) c = static_cast<char>(random.Below(16) * 3);
  const Encoded e = encoder.Encode(input);
  ASSERT_EQ(e.longest, 4);
  // The bulk loop's first block begins with the byte that holds the first data bit.
  const std::size_t block_end = static_cast<std::size_t>((8 * kHeaderSize + e.table_bits) / 8) + kBulkBuffer;
  ASSERT_GT(e.archive.size(), block_end + 100);
  std::vector<long> offsets = {-17, -9, -8, -2, -1, 0, 1, 2, 7, 8, 9, 63, 64, 65};
  if (TestScale() == 1) offsets = {-9, -1, 0, 1, 8, 64};
  Compare(
      "refill", static_cast<int>(2 * offsets.size()),
      [&](SplitMix64& r, int i) {
        Case c;
        c.archive = e.archive.substr(
            0, static_cast<std::size_t>(static_cast<long>(block_end) + offsets[static_cast<std::size_t>(i / 2)]));
        c.what = "file of " + std::to_string(c.archive.size()) + " bytes, the first bulk block ending at " +
                 std::to_string(block_end);
        if (i % 2 == 1) {
          std::uint64_t count = 8 * c.archive.size() - 8 * kHeaderSize - e.table_bits + r.Below(24);
          SetDataBits(c.archive, static_cast<std::uint32_t>(count));
          c.what += ", data bit count " + std::to_string(count) + " (the end of the file)";
        }
        return c;
      },
      0x256);
}

}  // namespace
}  // namespace kipp::test

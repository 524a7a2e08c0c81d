// SPDX-License-Identifier: MIT
// The pieces of kipp's multi-threaded passes, against sequential coding:
//   - BitWriter::PutAligned, which appends a slice's bit string, against the same bits put field
//     by field and against the bit stream BitIO<100>, at every pending offset, ended or
//     abandoned;
//   - CodeTable::EncodeInto over slices, appended with PutAligned, against CodeTable::Encode over
//     the whole block, with bytes that have no code at random places;
//   - CountSymbols and WriteToFile around the sizes where a block is cut into slices, and
//     WriteToFile on an input that gains a byte without a code between the passes, which must
//     leave in the file exactly the complete 100-byte blocks that sequential coding hands over.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/meter.h"
#include "lib/common/archive.h"
#include "lib/common/threads.h"
#include "lib/encode/bit_writer.h"
#include "lib/encode/code_table.h"
#include "lib/encode/encoder.h"
#include "tests/reference/bitio.h"
#include "tests/support/bit_string.h"
#include "tests/support/coder_steps.h"
#include "tests/support/difference.h"
#include "tests/support/encoder_state.h"
#include "tests/support/files.h"
#include "tests/support/meter_rule.h"
#include "tests/support/random.h"
#include "tests/support/run.h"
#include "tests/support/scale.h"
#include "tests/support/sequential_archive.h"

namespace kipp::test {
namespace {

const bool kThorough = Thorough();

constexpr std::size_t kMiB = std::size_t{1} << 20;

struct Field {
  std::uint32_t code;
  int length;  // 1 to 16
};

// A bit string cut into fields of 1 to 16 bits (long strings mostly into 16 bits).
std::vector<Field> Fields(const BitString& bits, SplitMix64& random) {
  std::vector<Field> fields;
  const bool is_long = bits.size() > 100000;
  for (std::uint64_t at = 0; at < bits.size();) {
    int wanted = is_long && random.Chance(15, 16) ? 16 : 1 + static_cast<int>(random.Below(16));
    int length = static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(wanted), bits.size() - at));
    fields.push_back({bits.Field(at, length), length});
    at += static_cast<std::uint64_t>(length);
  }
  return fields;
}

// How a writer is left: ended (the last byte completed) or abandoned (only complete blocks).
enum class Close { kEnd, kAbandon };

// The bytes BitIO<kEncoderBufferSize> leaves for the fields: after End, or, abandoned, the
// blocks it wrote as they filled.
std::string BitIOBytes(const std::vector<Field>& fields, Close close) {
  File file = TempFile();
  StringConsole console;
  BitIO<kEncoderBufferSize> stream(console);
  EXPECT_EQ(stream.Start(file.get(), true, false), 0);
  for (const Field& f : fields)
    stream.StreamOut(static_cast<std::uint16_t>(f.code), static_cast<std::int16_t>(f.length));
  if (close == Close::kEnd) {
    EXPECT_EQ(stream.End(), 0);
  }
  return Contents(file.get());
}

std::string Closed(BitWriter& writer, std::FILE* file, Close close) {
  if (close == Close::kEnd) {
    EXPECT_TRUE(writer.End());
  } else {
    writer.Abandon();
  }
  return Contents(file);
}

// ---------------------------------------------------------------------------------------------
// Slices coded apart and appended, against the whole block coded in one run.

struct CodeSet {
  std::string name;
  std::vector<SYM_TABLE> table;  // its first entries have codes; other byte values have none
};

// Codes as kipp makes them for counts, and codes of up to 16 bits chosen at random (coding
// does not need them to be a prefix code): 16 bits each, so that three make 48 bits.
std::vector<CodeSet> CodeSets(SplitMix64& random) {
  std::vector<CodeSet> sets;
  auto from_counts = [&](const std::string& name, const std::array<std::uint32_t, kSymbolCount>& counts) {
    EncoderState state;
    state.SetCounts(counts);
    state.BuildCodes();
    CodeSet set{name, {}};
    set.table.assign(state.code.SymTable, state.code.SymTable + state.code.NoOfSymbols);
    sets.push_back(set);
  };
  std::array<std::uint32_t, kSymbolCount> counts{};
  for (int v = 0; v < 200; ++v) counts[static_cast<std::size_t>(v)] = 1000 + random.Below(1000);
  from_counts("kipp-200-values", counts);
  counts = {};
  for (int v = 0; v < 40; ++v) counts[static_cast<std::size_t>(v * 5)] = 1u << std::min(v, 26);
  from_counts("kipp-deep-tree", counts);
  counts = {};
  counts['a'] = 5;
  from_counts("kipp-one-value", counts);
  for (int width : {16, 0}) {
    CodeSet set{width == 16 ? "all-16-bit" : "random-1-to-16", {}};
    for (int v = 0; v < 250; ++v) {
      SYM_TABLE record;
      record.Symbol = static_cast<std::uint16_t>((v * 7 + 3) % 256);
      record.CodeLen = static_cast<std::int16_t>(width != 0 ? width : 1 + static_cast<int>(random.Below(16)));
      record.Code = static_cast<std::uint16_t>(random.Next() & ((1u << record.CodeLen) - 1));
      set.table.push_back(record);
    }
    sets.push_back(set);
  }
  return sets;
}

struct Block {
  std::vector<std::uint8_t> bytes;
  std::size_t first_without_code;  // bytes.size() when every byte has a code
};

// Bytes of values with codes, with up to three bytes (or runs of two) without a code at random
// places, at the start of a slice now and then.
Block RandomBlock(SplitMix64& random, const CodeSet& set, std::size_t size, std::size_t slice) {
  std::array<bool, kSymbolCount> coded{};
  for (const SYM_TABLE& r : set.table) coded[r.Symbol] = true;
  std::vector<std::uint8_t> with, without;
  for (int v = 0; v < kSymbolCount; ++v)
    (coded[static_cast<std::size_t>(v)] ? with : without).push_back(static_cast<std::uint8_t>(v));
  Block block{std::vector<std::uint8_t>(size), size};
  for (std::uint8_t& b : block.bytes) b = with[random.Below(static_cast<std::uint32_t>(with.size()))];
  if (size == 0 || without.empty()) return block;
  for (std::uint32_t n = random.Below(4); n > 0; --n) {
    std::size_t at = random.Below(static_cast<std::uint32_t>(size));
    if (random.Chance(1, 3)) at = at / slice * slice;
    // Runs of one or two apart from each other: three side by side where no bits are pending
    // have a test of their own.
    std::size_t run = random.Chance(1, 3) ? 2 : 1;
    bool apart = true;
    for (std::size_t i = at == 0 ? 0 : at - 1; i <= at + run && i < size; ++i) apart = apart && coded[block.bytes[i]];
    if (!apart) continue;
    for (std::size_t i = at; i < at + run && i < size; ++i)
      block.bytes[i] = without[random.Below(static_cast<std::uint32_t>(without.size()))];
    block.first_without_code = std::min(block.first_without_code, at);
  }
  return block;
}

// The block coded in slices as the coding pass does on several threads: each from its first
// bit's place in its first byte in a buffer of its own, then handed to the writer in order with
// PutAligned, up to and including the first slice that meets a byte without a code.
std::size_t CodeInSlices(const CodeTable& codes, std::span<const std::uint8_t> block, std::size_t slice,
                         BitWriter& out) {
  std::size_t done = 0;
  for (std::size_t begin = 0; begin < block.size(); begin += slice) {
    std::span<const std::uint8_t> part = block.subspan(begin, std::min(slice, block.size() - begin));
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[2 * part.size() + 16]);
    const int pending = out.pending();
    BitWriter::Cursor c{buffer.get(), 0, pending};
    std::size_t coded = codes.EncodeInto(part, c);
    if (c.pending > 0) *c.out = static_cast<std::uint8_t>(c.accumulator << (8 - c.pending));
    EXPECT_TRUE(out.PutAligned(
        buffer.get(), static_cast<std::uint64_t>(c.out - buffer.get()) * 8 + static_cast<std::uint64_t>(c.pending)));
    done += coded;
    if (coded < part.size()) break;
  }
  return done;
}

TEST(CodeTableSlices, CodedApartAndAppendedEqualTheBlockCodedInOneRun) {
  SplitMix64 random(22);
  for (const CodeSet& set : CodeSets(random)) {
    SCOPED_TRACE(set.name);
    CodeTable codes(set.table.data(), static_cast<int>(set.table.size()));
    std::array<std::uint32_t, kSymbolCount> code{};
    std::array<int, kSymbolCount> length{};
    for (auto r = set.table.rbegin(); r != set.table.rend(); ++r) {
      code[r->Symbol] = r->Code;
      length[r->Symbol] = r->CodeLen;
    }
    const int cases = kThorough ? 300 : 40;
    for (int k = 0; k < cases; ++k) {
      std::size_t slice = k < 8 ? static_cast<std::size_t>(k + 1) : 1 + random.Below(k % 4 == 0 ? 5000 : 300);
      std::size_t size = random.Below(static_cast<std::uint32_t>(slice * (1 + random.Below(6)) + 10));
      Block block = RandomBlock(random, set, size, slice);
      SCOPED_TRACE("case " + std::to_string(k) + ": " + std::to_string(size) + " bytes in slices of " +
                   std::to_string(slice) + ", first without a code " + std::to_string(block.first_without_code));
      // Table bits ahead of the data, so that the block begins at any pending offset.
      BitString before;
      before.PutRandom(random, random.Below(8) + 8 * random.Below(150));

      std::vector<Field> fields = Fields(before, random);
      for (std::size_t i = 0; i < block.first_without_code; ++i) {
        fields.push_back({code[block.bytes[i]], length[block.bytes[i]]});
      }
      Close close = block.first_without_code < size ? Close::kAbandon : Close::kEnd;

      File whole_file = TempFile(), sliced_file = TempFile();
      BitWriter whole(SinkOf(whole_file.get())), sliced(SinkOf(sliced_file.get()));
      for (const Field& f : Fields(before, random)) {
        whole.Put(f.code, f.length);
        sliced.Put(f.code, f.length);
      }
      EXPECT_EQ(EncodeBlock(codes, block.bytes, whole), block.first_without_code);
      EXPECT_EQ(CodeInSlices(codes, block.bytes, slice, sliced), block.first_without_code);
      EXPECT_EQ(sliced.bits(), whole.bits());
      std::string expected = BitIOBytes(fields, close);
      EXPECT_EQ(Difference(Closed(whole, whole_file.get(), close), expected), "") << "Encode";
      EXPECT_EQ(Difference(Closed(sliced, sliced_file.get(), close), expected), "") << "EncodeInto in slices";
    }
  }
}

// Three bytes without a code side by side where no bits are pending (at the start of a slice,
// or after whole bytes): the coding loop takes them as one group of codes of 0 bits in all,
// which must leave the cursor as it was. A build with the undefined-behaviour sanitizer checks
// the shift that group takes.
TEST(CodeTableSlices, ThreeBytesWithoutACodeWhereNoBitsArePending) {
  SYM_TABLE table[1];
  table[0].Symbol = 'a';
  table[0].CodeLen = 1;
  table[0].Code = 1;
  CodeTable codes(table, 1);
  for (const std::string& block : {std::string(3, '\xFA'), std::string(24, 'a') + std::string(3, '\xFA') + "aaa"}) {
    SCOPED_TRACE(block.size());
    std::vector<std::uint8_t> bytes(block.begin(), block.end());
    std::vector<std::uint8_t> out(2 * bytes.size() + 8, 0);
    BitWriter::Cursor c{out.data(), 0, 0};
    std::size_t coded = codes.EncodeInto(bytes, c);
    EXPECT_EQ(coded, block.find('\xFA'));
    EXPECT_EQ(static_cast<std::size_t>(c.out - out.data()) * 8 + static_cast<std::size_t>(c.pending), coded);
    EXPECT_TRUE(std::all_of(out.data(), c.out, [](std::uint8_t b) { return b == 0xFF; }));
  }
}

// ---------------------------------------------------------------------------------------------
// The passes over a file, in process.

// Bytes of the values 0 to values - 1, about equally often.
std::string RandomValues(std::size_t size, std::uint32_t values, std::uint64_t seed) {
  SplitMix64 random(seed);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t word = random.Next();
    for (std::size_t k = 0; k < 8 && i + k < size; ++k)
      bytes[i + k] = static_cast<char>((word >> (8 * k) & 0xFF) * values >> 8);
  }
  return bytes;
}

// The threads of the passes: one, and several.
std::vector<unsigned> PassThreads() {
  if (kThorough) return {1, 2, 3, 4, 8};
  return {1, 2};
}

// Sizes around the 4 MiB from which a file is counted and coded in slices of 1 MiB, and past
// the first round of slices.
std::vector<std::size_t> PassSizes(unsigned threads) {
  std::size_t round = 4 * threads * kMiB;
  std::vector<std::size_t> sizes = {4 * kMiB, 4 * kMiB + 1, 5 * kMiB + 3};
  if (kThorough) sizes.insert(sizes.end(), {4 * kMiB - 1, 6 * kMiB - 1, round + 1, round + 2 * kMiB + 5});
  return sizes;
}

TEST(ParallelPasses, CountSymbolsCountsEveryByte) {
  for (unsigned threads : PassThreads()) {
    for (std::size_t size : PassSizes(threads)) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(threads) + " threads");
      std::string input = RandomValues(size, 256, size);
      std::array<std::uint32_t, kSymbolCount> counts{};
      for (unsigned char c : input) ++counts[c];
      EncoderOnFile state(input, threads);
      ASSERT_TRUE(state.kipp->CountSymbols().ok());
      for (int v = 0; v < kSymbolCount; ++v) {
        ASSERT_EQ(state.code().SymTable[v].Count, counts[static_cast<std::size_t>(v)]) << "byte value " << v;
      }
      EXPECT_EQ(state.code().TotalCount, size);
    }
  }
}

TEST(ParallelPasses, WriteToFileWritesTheSequentialArchive) {
  for (unsigned threads : PassThreads()) {
    for (std::size_t size : PassSizes(threads)) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(threads) + " threads");
      std::string input = RandomValues(size, 100, size);
      SequentialArchive reference(input);
      EncoderOnFile state(input, threads);
      state.ThroughGenStats();
      ASSERT_TRUE(state.kipp->WriteToFile().ok());
      EXPECT_EQ(Difference(state.Output(), reference.archive), "");
    }
  }
}

// The meter's row after a pass that stopped at `count` of `size` bytes.
std::string EncodingRow(std::uint64_t count, std::uint64_t size) {
  return "\nEncoding file[" + std::string(kMeterCells, ' ') + "]\rEncoding file[" +
         std::string(static_cast<std::size_t>(MeterDots(count, size)), '.');
}

// The input changes between the passes: at `at`, `run` bytes of a value the first pass did not
// count. The file then holds the header and the complete blocks of 100 bytes among the bits
// coded before that byte, as sequential coding hands them over.
struct Change {
  std::size_t at;
  std::size_t run;
};

void ExpectTheBlocksBeforeTheChange(const std::vector<Change>& changes) {
  const std::size_t size = 5 * kMiB + 777;               // five slices of 1 MiB and one of 777 bytes
  const std::string input = RandomValues(size, 200, 5);  // values 0 to 199
  SequentialArchive reference(input);
  ASSERT_EQ(reference.length[250], 0);
  for (const Change& c : changes) {
    for (unsigned threads : PassThreads()) {
      SCOPED_TRACE("at " + std::to_string(c.at) + ", " + std::to_string(c.run) + " bytes, " + std::to_string(threads) +
                   " threads");
      EncoderOnFile state(input, threads);
      state.ThroughGenStats();
      std::string changed = input;
      for (std::size_t i = c.at; i < c.at + c.run && i < size; ++i) changed[i] = static_cast<char>(250);
      WriteFile(state.path(), changed);
      state.console.Clear();
      Status status = state.kipp->WriteToFile();
      EXPECT_FALSE(status.ok());
      EXPECT_EQ(status.message(), "\nLogical error");
      EXPECT_EQ(state.console.text(), EncodingRow(c.at, size));

      std::uint64_t bits = reference.table_bits;
      for (std::size_t i = 0; i < c.at; ++i)
        bits += static_cast<std::uint64_t>(reference.length[static_cast<unsigned char>(input[i])]);
      std::size_t blocks = static_cast<std::size_t>(bits / 8) / kEncoderBufferSize * kEncoderBufferSize;
      EXPECT_EQ(Difference(state.Output(), reference.archive.substr(0, kHeaderSize + blocks)), "");
    }
  }
}

TEST(ParallelPasses, AByteWithoutACodeLeavesTheCompleteBlocksCodedBeforeIt) {
  ExpectTheBlocksBeforeTheChange({{0, 1},
                                  {5, 1},
                                  {kMiB - 1, 1},
                                  {kMiB, 1},
                                  {kMiB + 1, 1},
                                  {5 * kMiB + 776, 1},
                                  {kMiB / 3, 2},
                                  {3 * kMiB + 3, 3},
                                  {5 * kMiB, 777}});
}

// Three such bytes where a slice begins, with no bits pending (see
// CodeTableSlices.ThreeBytesWithoutACodeWhereNoBitsArePending).
TEST(ParallelPasses, ThreeBytesWithoutACodeAtTheStartOfASlice) {
  ExpectTheBlocksBeforeTheChange({{kMiB, 3}, {4 * kMiB, 3}});
}

// The input is other bytes, or another length, in the second pass than in the first. Sequential
// coding codes what it reads, up to the length the first pass counted, and then ends (the
// input changed); the file holds the complete 100-byte blocks of those codes. On many
// processors the pass must end the same way.
void ExpectTheBlocksOfWhatWasRead(const std::string& input, const std::string& changed) {
  for (unsigned threads : PassThreads()) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    EncoderOnFile state(input, threads);
    state.ThroughGenStats();
    WriteFile(state.path(), changed);
    state.console.Clear();
    Status status = state.kipp->WriteToFile();
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.message(), "\n" + state.path() + " changed while it was being compressed");

    const std::string coded = changed.substr(0, input.size());
    EXPECT_EQ(state.console.text(), EncodingRow(coded.size(), changed.size()));
    SequentialArchive reference(input, coded);
    std::uint64_t bits = reference.table_bits;
    for (unsigned char c : coded) bits += static_cast<std::uint64_t>(reference.length[c]);
    std::size_t blocks = static_cast<std::size_t>(bits / 8) / kEncoderBufferSize * kEncoderBufferSize;
    EXPECT_EQ(Difference(state.Output(), reference.archive.substr(0, kHeaderSize + blocks)), "");
  }
}

TEST(ParallelPasses, AnInputThatGrowsEndsWhereOneProcessorEnds) {
  const std::string input = RandomValues(5 * kMiB + 5, 200, 6);
  ExpectTheBlocksOfWhatWasRead(input, input + RandomValues(1000, 200, 7));
  // By whole slices, from the end of the last one.
  const std::string whole = RandomValues(5 * kMiB, 200, 8);
  ExpectTheBlocksOfWhatWasRead(whole, whole + RandomValues(kMiB, 200, 9));
}

TEST(ParallelPasses, AnInputThatShrinksEndsWhereOneProcessorEnds) {
  const std::string input = RandomValues(5 * kMiB + 5, 200, 10);
  for (std::size_t size : {3 * kMiB + 10, 3 * kMiB, 5 * kMiB + 4, std::size_t{0}}) {
    SCOPED_TRACE(size);
    ExpectTheBlocksOfWhatWasRead(input, input.substr(0, size));
  }
}

// Bytes that all have codes, but codes of other lengths than those counted, in one slice.
TEST(ParallelPasses, OtherBytesWithCodesEndWhereOneProcessorEnds) {
  const std::string input = RandomValues(5 * kMiB + 5, 200, 11);
  SequentialArchive reference(input);
  int shortest = 0;
  for (int v = 0; v < 200; ++v) {
    if (reference.length[v] < reference.length[shortest]) shortest = v;
  }
  for (std::size_t at : {std::size_t{0}, 2 * kMiB + 100, 5 * kMiB - 100}) {
    SCOPED_TRACE(at);
    std::string changed = input;
    // Five bytes with longer codes become the value with the shortest.
    for (std::size_t i = at, n = 0; n < 5 && i < changed.size(); ++i) {
      if (reference.length[static_cast<unsigned char>(changed[i])] > reference.length[shortest]) {
        changed[i] = static_cast<char>(shortest);
        ++n;
      }
    }
    ExpectTheBlocksOfWhatWasRead(input, changed);
  }
}

}  // namespace
}  // namespace kipp::test

// SPDX-License-Identifier: MIT
// The encoder's fast paths against the bit stream whose bytes they must give:
//   - BitWriter (lib/encode/bit_writer.h) against BitIO<kEncoderBufferSize> on random fields: the
//     same bytes after End, and after Abandon exactly the complete 100-byte blocks that BitIO
//     would have handed to the FILE by then, also around the writer's ~1 MB buffer, with the
//     header given to the writer as its prefix, also before any field, and writing in the
//     memory that its sink fills (a place), within it;
//   - CodeTable::Encode (lib/encode/code_table.h) against one StreamOut per byte, each byte's record
//     found by the linear search of the table, on random tables and blocks that hold bytes
//     without a code, and on tables made for the edges of the coder's steps;
//   - Encoder::WriteToFile against a literal writer made of BitIO and the meter's rule, one byte
//     at a time, on generated inputs and on inputs that change between the two passes (a byte
//     without a code, more bytes, fewer bytes, other counts): the same console text and the
//     same archive, also what a failure leaves of it;
//   - Counts::Add and StreamCounts (lib/encode/counts.h) against one count per byte, on blocks of
//     every small size and offset.
//
// Seeded and deterministic; KIPP_TEST_SCALE multiplies the case counts (tests/support/scale.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/frame.h"
#include "lib/common/archive.h"
#include "lib/encode/bit_writer.h"
#include "lib/encode/code_table.h"
#include "lib/encode/counts.h"
#include "lib/encode/encoder.h"
#include "tests/reference/bitio.h"
#include "tests/support/coder_steps.h"
#include "tests/support/difference.h"
#include "tests/support/encoder_state.h"
#include "tests/support/files.h"
#include "tests/support/random.h"
#include "tests/support/run.h"
#include "tests/support/scale.h"
#include "tests/support/string_sink.h"

namespace kipp::test {
namespace {

using LiteralStream = BitIO<kEncoderBufferSize>;

std::uint64_t RandomBits(SplitMix64& random, int width) {
  return width == 0 ? 0 : random.Next() & (~std::uint64_t{0} >> (64 - width));
}

// ---------------------------------------------------------------------------------------------
// BitWriter against BitIO<100>

// One call on the writer: a single Put(value, width) of 0 to 16 bits, or a batch of fields of
// 1 to 56 bits put through one cursor between Begin and Commit.
struct Field {
  std::uint64_t value;
  int width;
};
struct Op {
  bool batch;
  std::uint32_t first;  // index of its first field
  std::uint32_t count;
};

struct Fields {
  // Written before the stream: with fwrite, or (`prefix`) given to the writer as its prefix, as
  // the encoder gives it the archive's header.
  std::string header;
  bool prefix = false;
  std::vector<Field> fields;
  std::vector<Op> ops;
  std::vector<std::uint64_t> bits;  // bits[n]: bits put by the first n ops

  void Add(bool batch, const std::vector<Field>& batch_fields) {
    ops.push_back({batch, static_cast<std::uint32_t>(fields.size()), static_cast<std::uint32_t>(batch_fields.size())});
    std::uint64_t total = bits.empty() ? 0 : bits.back();
    if (bits.empty()) bits.push_back(0);
    for (const Field& field : batch_fields) {
      fields.push_back(field);
      total += static_cast<std::uint64_t>(field.width);
    }
    bits.push_back(total);
  }
  std::uint64_t completed_bytes(std::size_t ops_done) const { return bits[ops_done] / 8; }
};

void Replay(BitWriter& writer, const Fields& f, std::size_t ops_done) {
  for (std::size_t i = 0; i < ops_done; ++i) {
    const Op& op = f.ops[i];
    if (!op.batch) {
      const Field& field = f.fields[op.first];
      writer.Put(static_cast<std::uint32_t>(field.value), field.width);
      continue;
    }
    BitWriter::Cursor cursor = writer.Begin();
    for (std::uint32_t k = 0; k < op.count; ++k) {
      const Field& field = f.fields[op.first + k];
      BitWriter::Put(cursor, field.value, field.width);
    }
    writer.Commit(cursor);
  }
}

enum class Finish { kEnd, kAbandon };

void Finished(BitWriter& writer, const Fields& f, std::size_t ops_done, Finish finish) {
  Replay(writer, f, ops_done);
  EXPECT_EQ(writer.bits(), f.bits[ops_done]);
  if (finish == Finish::kEnd) {
    EXPECT_TRUE(writer.End());
  } else {
    writer.Abandon();
  }
  EXPECT_FALSE(writer.failed());
}

// The file that a BitWriter leaves after the first `ops_done` ops and then End or Abandon.
// With a `place`, the bytes that a writer given a buffer of that many bytes to write in (the
// header's included) leaves there.
std::string WriterFile(const Fields& f, std::size_t ops_done, Finish finish, std::size_t place = 0) {
  std::span<const std::uint8_t> prefix;
  if (f.prefix) prefix = {reinterpret_cast<const std::uint8_t*>(f.header.data()), f.header.size()};
  if (place > 0) {
    MemoryOutput memory(place);
    if (!f.prefix)
      memory.used = static_cast<std::size_t>(std::copy(f.header.begin(), f.header.end(), memory.bytes.begin()) -
                                             memory.bytes.begin());
    BitWriter writer(Sink{&MemoryOutput::Take, &memory}, prefix,
                     std::span(memory.bytes).subspan(memory.used, place - memory.used));
    Finished(writer, f, ops_done, finish);
    EXPECT_TRUE(memory.GuardsKept()) << "bytes written past the place";
    return memory.Filled();
  }
  File file = TempFile();
  if (!f.prefix) std::fwrite(f.header.data(), 1, f.header.size(), file.get());
  BitWriter writer(SinkOf(file.get()), prefix);
  Finished(writer, f, ops_done, finish);
  return Contents(file.get());
}

// The literal stream over all the ops: every field one StreamOut, those wider than 16 bits (and
// now and then narrower ones) split into random pieces of 1 to 16 bits, highest first.
struct LiteralRun {
  std::vector<long> handed;  // file size after each op count in `marks`, header included
  std::string ended;         // the file after End
};

LiteralRun Literal(const Fields& f, const std::vector<std::size_t>& marks) {
  File file = TempFile();
  std::fwrite(f.header.data(), 1, f.header.size(), file.get());
  StringConsole console;
  LiteralStream stream(console);
  if (stream.Start(file.get(), true, true) != 0) throw std::runtime_error("Start");
  SplitMix64 pieces(f.fields.size());
  LiteralRun run;
  std::size_t m = 0;
  auto mark = [&](std::size_t ops_done) {
    for (; m < marks.size() && marks[m] == ops_done; ++m) run.handed.push_back(std::ftell(file.get()));
  };
  mark(0);
  for (std::size_t i = 0; i < f.ops.size(); ++i) {
    for (std::uint32_t k = 0; k < f.ops[i].count; ++k) {
      const Field& field = f.fields[f.ops[i].first + k];
      if (field.width <= 16 && !pieces.Chance(1, 8)) {
        stream.StreamOut(static_cast<std::uint16_t>(field.value), static_cast<std::int16_t>(field.width));
        continue;
      }
      for (int left = field.width; left > 0;) {
        int width = 1 + static_cast<int>(pieces.Below(static_cast<std::uint32_t>(std::min(left, 16))));
        left -= width;
        auto piece = static_cast<std::uint16_t>((field.value >> left) & ((1u << width) - 1));
        stream.StreamOut(piece, static_cast<std::int16_t>(width));
      }
    }
    mark(i + 1);
  }
  EXPECT_EQ(stream.End(), 0);
  EXPECT_EQ(console.text(), "");
  run.ended = Contents(file.get());
  return run;
}

// What End leaves after `bits` bits, taken from the file of the whole run: the bytes that hold
// them, the last one with its unused low bits 0.
std::string EndedAfter(const std::string& ended, std::size_t header, std::uint64_t bits) {
  std::string bytes = ended.substr(0, header + static_cast<std::size_t>((bits + 7) / 8));
  if (bits % 8 != 0) bytes.back() = static_cast<char>(bytes.back() & (0xFF00 >> (bits % 8)));
  return bytes;
}

std::string RandomHeader(SplitMix64& random) {
  std::string header(kHeaderSize, '\0');
  for (char& c : header) c = static_cast<char>(random.Below(256));
  return header;
}

// A small op: a single Put of 0 to 16 bits, or a batch of 1 to 5 fields of 1 to 56 bits.
void AddSmallOp(SplitMix64& random, Fields& f) {
  if (random.Chance(2, 3)) {
    int width = static_cast<int>(random.Below(17));
    f.Add(false, {{RandomBits(random, width), width}});
    return;
  }
  std::vector<Field> batch(1 + random.Below(5));
  for (Field& field : batch) {
    field.width = 1 + static_cast<int>(random.Below(56));
    field.value = RandomBits(random, field.width);
  }
  f.Add(true, batch);
}

// Compares End and Abandon of the writer after each op count in `marks` with the literal run.
void CompareAtMarks(const Fields& f, std::vector<std::size_t> marks, const std::string& label) {
  std::sort(marks.begin(), marks.end());
  marks.erase(std::unique(marks.begin(), marks.end()), marks.end());
  LiteralRun literal = Literal(f, marks);
  ASSERT_EQ(literal.handed.size(), marks.size());
  // The writer with a buffer of its own (0), and writing in a place: just large enough for the
  // whole stream, which it leaves for a buffer of its own near the end (or at once, when the
  // stream is too short for a place), and large enough to write the whole stream there.
  const std::size_t whole = literal.ended.size();
  const std::size_t places[] = {0, whole, whole + BitWriter::kMinRoom + BitWriter::kSlack};
  for (std::size_t k = 0; k < marks.size(); ++k) {
    std::size_t n = marks[k];
    for (std::size_t place : places) {
      const std::string in = label + (place == 0 ? "" : ", in a place of " + std::to_string(place) + " bytes");
      std::string abandoned = WriterFile(f, n, Finish::kAbandon, place);
      std::string expected = literal.ended.substr(0, static_cast<std::size_t>(literal.handed[k]));
      // The literal stream hands over complete 100-byte blocks only.
      ASSERT_EQ((expected.size() - f.header.size()) % kEncoderBufferSize, 0u);
      EXPECT_TRUE(abandoned == expected) << in << ": Abandon after " << n << " ops (" << f.completed_bytes(n)
                                         << " complete stream bytes): " << Difference(abandoned, expected);
      std::string ended = WriterFile(f, n, Finish::kEnd, place);
      std::string want = EndedAfter(literal.ended, f.header.size(), f.bits[n]);
      EXPECT_TRUE(ended == want) << in << ": End after " << n << " ops (" << f.bits[n]
                                 << " bits): " << Difference(ended, want);
    }
  }
}

TEST(BitWriterAgainstBitIO, ShortRandomSequences) {
  const int cases = Scaled(300);
  for (int i = 0; i < cases; ++i) {
    SplitMix64 random(0xB17 + static_cast<std::uint64_t>(i));
    Fields f;
    f.header = RandomHeader(random);
    f.prefix = i % 2 == 1;
    int ops = static_cast<int>(random.Below(i % 10 == 0 ? 2000 : 300));
    for (int k = 0; k < ops; ++k) AddSmallOp(random, f);
    if (f.bits.empty()) f.bits.push_back(0);
    // The whole sequence, no op at all, and a random count of ops.
    CompareAtMarks(f, {f.ops.size(), 0, random.Below(static_cast<std::uint32_t>(f.ops.size() + 1))},
                   "seed " + std::to_string(0xB17 + i));
    if (HasFailure()) return;
  }
}

// Ops on a sequence of about 2 MB of stream: small ops at the start and around the writer's
// first hand-over of its buffer; large batches between; and one batch that fills the buffer to
// exactly the room that is left (plus a few pending bits), so that the Commit after it hands
// over the whole buffer. Returns the op counts worth comparing at.
std::vector<std::size_t> LongSequence(SplitMix64& random, Fields& f) {
  f.header = RandomHeader(random);
  f.bits.push_back(0);
  // The writer itself, on a scratch file, tells where it hands blocks over and what room is left.
  File scratch = TempFile();
  BitWriter writer(SinkOf(scratch.get()));
  std::size_t drained_at_op = 0, fill_op = 0;
  auto written = [&] { return static_cast<std::uint64_t>(std::ftell(scratch.get())); };
  auto buffered = [&] { return writer.bits() / 8 - written(); };
  auto apply_last = [&] {
    std::uint64_t before = written();
    const Op& op = f.ops.back();
    BitWriter::Cursor cursor = writer.Begin();
    for (std::uint32_t k = 0; k < op.count; ++k) {
      const Field& field = f.fields[op.first + k];
      if (op.batch) {
        BitWriter::Put(cursor, field.value, field.width);
      } else {
        writer.Put(static_cast<std::uint32_t>(field.value), field.width);
      }
    }
    if (op.batch) writer.Commit(cursor);
    return written() != before;
  };
  // The writer hands blocks over at a Commit with more whole bytes buffered than this.
  const std::uint64_t drain = BitWriter::kBufferSize - BitWriter::kMinRoom;

  while (writer.bits() / 8 < 2500) {
    AddSmallOp(random, f);
    apply_last();
  }
  while (buffered() + 1500 < drain) {
    std::uint64_t budget = std::min<std::uint64_t>(8000, drain - 1500 - buffered());
    std::vector<Field> batch;
    for (std::uint64_t bits = 0; bits < 8 * budget;) {
      int width = 1 + static_cast<int>(random.Below(56));
      batch.push_back({RandomBits(random, width), width});
      bits += static_cast<std::uint64_t>(width);
    }
    f.Add(true, batch);
    apply_last();
  }
  while (drained_at_op == 0 || writer.bits() / 8 < f.completed_bytes(drained_at_op) + 400) {
    AddSmallOp(random, f);
    if (apply_last() && drained_at_op == 0) drained_at_op = f.ops.size();
  }
  {
    // Exactly the room that is left, and 0 to 7 pending bits beyond it.
    std::uint64_t target = 8 * writer.Room() - writer.bits() % 8 + random.Below(8);
    std::vector<Field> batch;
    while (target > 0) {
      int width = static_cast<int>(std::min<std::uint64_t>(target, 1 + random.Below(56)));
      batch.push_back({RandomBits(random, width), width});
      target -= static_cast<std::uint64_t>(width);
    }
    f.Add(true, batch);
    EXPECT_TRUE(apply_last()) << "the filling batch did not make the writer hand over its buffer";
    fill_op = f.ops.size();
  }
  for (int k = 0; k < 300; ++k) {
    AddSmallOp(random, f);
    apply_last();
  }
  EXPECT_NE(drained_at_op, 0u);

  std::vector<std::size_t> marks;
  for (std::size_t n = 0; n <= 40; ++n) marks.push_back(n);
  for (std::size_t n = 1; n <= f.ops.size(); ++n) {
    std::uint64_t before = f.completed_bytes(n - 1), after = f.completed_bytes(n);
    bool block_crossed = before / kEncoderBufferSize != after / kEncoderBufferSize;
    std::uint64_t drain_bytes = f.completed_bytes(drained_at_op);
    bool near_drain = after + 400 >= drain_bytes && after <= drain_bytes + 400;
    if (block_crossed && (after < 2500 || near_drain)) {
      for (std::size_t m : {n - 1, n, n + 1}) marks.push_back(std::min(m, f.ops.size()));
    }
  }
  for (std::size_t m = drained_at_op - 3; m <= drained_at_op + 3; ++m) marks.push_back(m);
  for (std::size_t m : {fill_op - 1, fill_op, fill_op + 1, f.ops.size()}) marks.push_back(m);
  return marks;
}

TEST(BitWriterAgainstBitIO, AroundTheBlocksAndTheBufferOfTheWriter) {
  const int sequences = Scaled(1);
  for (int i = 0; i < sequences; ++i) {
    SplitMix64 random(0x10B + static_cast<std::uint64_t>(i));
    Fields f;
    std::vector<std::size_t> marks = LongSequence(random, f);
    CompareAtMarks(f, marks, "long sequence, seed " + std::to_string(0x10B + i));
  }
}

// ---------------------------------------------------------------------------------------------
// CodeTable::Encode against one StreamOut per byte

// The record of the first `entries` whose Symbol is each byte value, as the writer's linear
// search from index 0 finds it; -1 for a value that none has.
std::array<int, 256> FirstRecords(const SYM_TABLE* table, int entries) {
  std::array<int, 256> first;
  for (int value = 0; value < 256; ++value) {
    first[static_cast<std::size_t>(value)] = -1;
    for (int i = 0; i < entries; ++i) {
      if (table[i].Symbol == value) {
        first[static_cast<std::size_t>(value)] = i;
        break;
      }
    }
  }
  return first;
}

struct CodingCase {
  SYM_TABLE table[kSymbolCount];
  int entries = 0;
  int lead_bits = 0;  // put before the blocks, so codes start anywhere in a byte
  std::vector<std::string> blocks;
};

// A random table: `entries` records, symbols now and then repeated, codes of 1 to a random
// longest length with random bits (the coder does not need a prefix code), and records behind
// the used ones whose symbols must not count.
void RandomTable(SplitMix64& random, CodingCase& c, int longest) {
  c.entries = 1 + static_cast<int>(random.Below(random.Chance(1, 3) ? 256 : 30));
  bool repeats = random.Chance(1, 4);
  for (int i = 0; i < kSymbolCount; ++i) {
    SYM_TABLE& record = c.table[i];
    record.Symbol = static_cast<std::uint16_t>(repeats || i >= c.entries ? random.Below(256) : (i * 167 + 13) % 256);
    record.CodeLen = static_cast<std::int16_t>(1 + random.Below(static_cast<std::uint32_t>(longest)));
    record.Code = static_cast<std::uint16_t>(RandomBits(random, record.CodeLen));
  }
}

std::size_t BlockSize(SplitMix64& random) {
  switch (random.Below(6)) {
    case 0:
      return random.Below(8);
    case 1:
      return random.Below(100);
    case 2:
      return random.Below(5000);
    case 3:
      return 32768 - 4 + random.Below(9);
    case 4:
      return kIoBlockSize;
    default:
      return random.Below(static_cast<std::uint32_t>(kIoBlockSize) + 1);
  }
}

// A block of coded bytes, skewed towards the first records, with 0 to 3 bytes that have no code
// (at the start, in the last three, or anywhere) when such byte values exist.
std::string RandomBlock(SplitMix64& random, const CodingCase& c, const std::array<int, 256>& first, std::size_t size) {
  std::string block(size, '\0');
  for (char& byte : block) {
    std::uint32_t i = std::min(random.Below(static_cast<std::uint32_t>(c.entries)),
                               random.Below(static_cast<std::uint32_t>(c.entries)));
    byte = static_cast<char>(c.table[i].Symbol);
  }
  std::vector<int> uncoded;
  for (int value = 0; value < 256; ++value) {
    if (first[static_cast<std::size_t>(value)] < 0) uncoded.push_back(value);
  }
  if (uncoded.empty() || size == 0) return block;
  for (std::uint32_t k = random.Below(4); k > 0; --k) {
    std::size_t at = 0;
    switch (random.Below(4)) {
      case 0:
        at = 0;
        break;
      case 1:
        at = size - 1 - std::min<std::size_t>(size - 1, random.Below(3));
        break;
      default:
        at = random.Below(static_cast<std::uint32_t>(size));
        break;
    }
    block[at] = static_cast<char>(uncoded[random.Below(static_cast<std::uint32_t>(uncoded.size()))]);
  }
  return block;
}

// Codes the blocks both ways. Where Encode stops at a byte without a code, the literal coder
// stops there too; both then go on behind that byte, so that the writer's state after the stop
// is checked by the codes that follow.
void CompareCodingWith(const CodingCase& c, const std::string& label, CodeTable::Lookup lookup) {
  std::array<int, 256> first = FirstRecords(c.table, c.entries);
  CodeTable codes(c.table, c.entries, lookup);
  File fast_file = TempFile(), literal_file = TempFile();
  BitWriter writer(SinkOf(fast_file.get()));
  StringConsole console;
  LiteralStream literal(console);
  ASSERT_EQ(literal.Start(literal_file.get(), true, true), 0);
  std::uint64_t literal_bits = 0;
  writer.Put(0x2D >> (8 - c.lead_bits), c.lead_bits);
  literal.StreamOut(static_cast<std::uint16_t>(0x2D >> (8 - c.lead_bits)), static_cast<std::int16_t>(c.lead_bits));
  literal_bits += static_cast<std::uint64_t>(c.lead_bits);

  for (std::size_t b = 0; b < c.blocks.size(); ++b) {
    const std::string& block = c.blocks[b];
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(block.data()), block.size());
    std::size_t at = 0;
    while (true) {
      std::size_t done = EncodeBlock(codes, bytes.subspan(at), writer);
      std::size_t stop = at;
      for (; stop < block.size(); ++stop) {
        int record = first[static_cast<unsigned char>(block[stop])];
        if (record < 0) break;
        literal.StreamOut(c.table[record].Code, c.table[record].CodeLen);
        literal_bits += static_cast<std::uint64_t>(c.table[record].CodeLen);
      }
      ASSERT_EQ(at + done, stop) << label << ": block " << b << " of " << block.size() << " bytes, coding from " << at;
      ASSERT_EQ(writer.bits(), literal_bits) << label << ": block " << b << ", stopped at " << stop;
      if (stop >= block.size()) break;
      at = stop + 1;
    }
  }
  ASSERT_FALSE(writer.failed());
  ASSERT_TRUE(writer.End());
  ASSERT_EQ(literal.End(), 0);
  std::string fast = Contents(fast_file.get()), slow = Contents(literal_file.get());
  EXPECT_TRUE(fast == slow) << label << ": " << Difference(fast, slow);
}

// With each lookup: two bytes at a time from the pairs, and one at a time.
void CompareCoding(const CodingCase& c, const std::string& label) {
  CompareCodingWith(c, label + ", pairs", CodeTable::Lookup::kPairs);
  CompareCodingWith(c, label + ", single bytes", CodeTable::Lookup::kSingle);
}

TEST(CodeTableAgainstBitIO, RandomTablesAndBlocks) {
  const int cases = Scaled(50);
  for (int i = 0; i < cases; ++i) {
    std::uint64_t seed = 0xC0DE + static_cast<std::uint64_t>(i);
    SplitMix64 random(seed);
    auto c = std::make_unique<CodingCase>();
    RandomTable(random, *c, 1 + static_cast<int>(random.Below(16)));
    std::array<int, 256> first = FirstRecords(c->table, c->entries);
    c->lead_bits = static_cast<int>(random.Below(8));
    for (std::uint32_t k = 1 + random.Below(4); k > 0; --k)
      c->blocks.push_back(RandomBlock(random, *c, first, BlockSize(random)));
    CompareCoding(*c, "seed " + std::to_string(seed));
    if (HasFailure()) return;
  }
}

// Blocks of 128 KiB with codes of 12 to 16 bits: some 2.7 MB of codes, so the writer hands over
// its buffer twice while it codes. When that buffer is nearly full, the coder takes a block in
// chunks of some 32 KiB; a byte without a code 70 KB into every block then lies in a later
// chunk now and then, whose coding starts again from that chunk's first byte.
TEST(CodeTableAgainstBitIO, ManyBlocksOfLongCodes) {
  SplitMix64 random(0xC0DE16);
  auto c = std::make_unique<CodingCase>();
  c->entries = 200;
  for (int i = 0; i < c->entries; ++i) {
    SYM_TABLE& record = c->table[i];
    record.Symbol = static_cast<std::uint16_t>(i);
    record.CodeLen = static_cast<std::int16_t>(12 + i % 5);
    record.Code = static_cast<std::uint16_t>(RandomBits(random, record.CodeLen));
  }
  std::array<int, 256> first = FirstRecords(c->table, c->entries);
  c->lead_bits = 5;
  for (int k = 0; k < 12; ++k) {
    std::string block = RandomBlock(random, *c, first, std::size_t{1} << 17);
    for (char& byte : block) {
      if (first[static_cast<unsigned char>(byte)] < 0) byte = 0;
    }
    for (std::size_t at : {std::size_t{70001}, std::size_t{110003} + static_cast<std::size_t>(k)})
      block[at] = static_cast<char>(250);
    c->blocks.push_back(block);
  }
  CompareCoding(*c, "long codes");
}

// Bytes without a code where the coder takes three bytes at a time, with the writer on a byte
// boundary or not: the three first bytes, three in the middle, the last of a block whose size
// is a multiple of 3, and a block of nothing but such bytes.
TEST(CodeTableAgainstBitIO, BytesWithoutACodeInAStepOfThree) {
  struct Case {
    const char* name;
    int lead_bits;
    std::string block;
  };
  const std::string uncoded(3, '\xFF');
  const Case cases[] = {
      {"FirstThreeOnAByteBoundary", 0, uncoded + "abcabc"},
      {"FirstThreeInsideAByte", 3, uncoded + "abcabc"},
      {"ThreeInTheMiddleOnAByteBoundary", 0, "abc" + uncoded + "abc"},
      {"LastOfASizeThatIsAMultipleOfThree", 0, "abcab\xFF"},
      {"OnlyBytesWithoutACode", 0, uncoded + uncoded},
      {"OneAfterAPartialTriple", 0, "ab\xFF"},
  };
  for (const Case& test : cases) {
    auto c = std::make_unique<CodingCase>();
    c->entries = 3;
    for (int i = 0; i < 3; ++i)
      c->table[i] = {static_cast<std::uint16_t>('a' + i), 8, static_cast<std::uint16_t>(0x41 + i), 0, 0};
    c->lead_bits = test.lead_bits;
    c->blocks = {test.block};
    CompareCoding(*c, test.name);
  }
}

// The coder's steps at their edges, for every lead of 0 to 7 pending bits: a table of one code
// length per byte value, and blocks that put the steps' choices to the test. The steps take six
// bytes when their codes fit beside the pending bits (at most 63 bits in all), four when two
// pairs fit, and otherwise go byte by byte, as they do for a pair with a byte without a code.
struct StepCase {
  const char* name;
  std::vector<int> lengths;  // of byte values 0, 1, ...; 0 for a value without a code
};

void StepTable(SplitMix64& random, const StepCase& step, CodingCase& c) {
  c.entries = 0;
  for (std::size_t v = 0; v < step.lengths.size(); ++v) {
    if (step.lengths[v] == 0) continue;
    SYM_TABLE& record = c.table[c.entries++];
    record.Symbol = static_cast<std::uint16_t>(v);
    record.CodeLen = static_cast<std::int16_t>(step.lengths[v]);
    record.Code = static_cast<std::uint16_t>(RandomBits(random, step.lengths[v]));
  }
}

// Blocks of every size from 0 to 20 bytes, and longer ones: random over the coded values, one
// value repeated, and with a byte without a code at each offset of the first steps.
std::vector<std::string> StepBlocks(SplitMix64& random, const StepCase& step) {
  std::vector<char> coded, uncoded;
  for (int v = 0; v < kSymbolCount; ++v) {
    bool has = static_cast<std::size_t>(v) < step.lengths.size() && step.lengths[static_cast<std::size_t>(v)] != 0;
    (has ? coded : uncoded).push_back(static_cast<char>(v));
  }
  auto random_block = [&](std::size_t size) {
    std::string block(size, '\0');
    for (char& byte : block) byte = coded[random.Below(static_cast<std::uint32_t>(coded.size()))];
    return block;
  };
  std::vector<std::string> blocks;
  for (std::size_t size = 0; size <= 20; ++size) blocks.push_back(random_block(size));
  blocks.push_back(random_block(5000));
  blocks.push_back(std::string(4099, coded[0]));
  for (std::size_t at = 0; at < 14 && !uncoded.empty(); ++at) {
    std::string block = random_block(at + 1 + random.Below(12));
    block[at] = uncoded[random.Below(static_cast<std::uint32_t>(uncoded.size()))];
    blocks.push_back(block);
  }
  return blocks;
}

TEST(CodeTableAgainstBitIO, StepsAtTheirEdges) {
  auto lengths = [](std::initializer_list<std::pair<int, int>> runs) {  // {count, length} ...
    std::vector<int> out;
    for (auto [count, length] : runs) out.insert(out.end(), static_cast<std::size_t>(count), length);
    return out;
  };
  const StepCase cases[] = {
      // One value of a 1-bit code, and two: 6 bits a step, many steps to a stored byte.
      {"OneBitCode", {1}},
      {"OneAndTwoBits", lengths({{1, 1}, {2, 2}})},
      // All 256 values of 8 bits: 48 bits a step, beside up to 7 pending.
      {"AllValuesEightBits", lengths({{256, 8}})},
      // 10 and 11 bits: three pairs of 60 to 66 bits, around the 63 that six bytes may take.
      {"TenAndElevenBits", lengths({{100, 10}, {100, 11}})},
      // 12 and 13 bits: three pairs never fit, two always.
      {"TwelveAndThirteenBits", lengths({{100, 12}, {100, 13}})},
      // 15 and 16 bits: two pairs of 60 to 64 bits, which fit beside few pending bits or none;
      // 16 bits alone: never, byte by byte.
      {"FifteenAndSixteenBits", lengths({{100, 15}, {100, 16}})},
      {"SixteenBits", lengths({{200, 16}})},
      {"OneToSixteenBits", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 16}},
      // Codes beside values without one, at every offset of a step.
      {"EveryOtherValueUncoded", {5, 0, 6, 0, 7, 0, 4, 0, 3}},
  };
  for (const StepCase& step : cases) {
    for (int lead = 0; lead < 8; ++lead) {
      SplitMix64 random(0x57E9 + static_cast<std::uint64_t>(lead));
      auto c = std::make_unique<CodingCase>();
      StepTable(random, step, *c);
      c->lead_bits = lead;
      c->blocks = StepBlocks(random, step);
      CompareCoding(*c, std::string(step.name) + ", lead " + std::to_string(lead));
      if (HasFailure()) return;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Counts::Add against one count per byte

// Blocks of 0 to 40 bytes and of one I/O block and around it, at every offset from an aligned
// start (the words are read unaligned): random over all 256 values, over few values, one value
// repeated, and the highest and lowest values, which the word's top and bottom bytes carry.
// Counts takes each block alone and then half of it again; StreamCounts takes them all, one
// after another, and is added up at its end, once with the table added up only then (and of
// pairs only after its first StreamCounts::kPairsFrom bytes, which the blocks pass) and once
// with pairs from the first byte, added up every 1000 bytes or so, as it is every 4 GiB of a
// long stream.
TEST(CountsAgainstOneCountPerByte, BlocksOfEverySizeAndOffset) {
  SplitMix64 random(0xC0075);
  std::vector<std::size_t> sizes;
  for (std::size_t size = 0; size <= 40; ++size) sizes.push_back(size);
  for (std::size_t size : {kIoBlockSize - 17, kIoBlockSize - 1, kIoBlockSize, kIoBlockSize + 15}) sizes.push_back(size);
  const std::uint32_t kinds[] = {256, 3, 1, 2};
  std::vector<std::uint8_t> bytes(kIoBlockSize + 64);
  for (std::uint32_t values : kinds) {
    StreamCounts stream, folding(1000, 0);
    Counts streamed;  // what the stream holds before its own counts are added
    streamed.Add(std::vector<std::uint8_t>{7, 7, 255});
    std::uint64_t stream_want[kSymbolCount] = {};
    stream_want[7] = 2;
    stream_want[255] = 1;
    for (std::size_t size : sizes) {
      for (std::size_t offset = 0; offset < 8; ++offset) {
        for (std::uint8_t& byte : bytes) {
          std::uint32_t v = random.Below(values);
          byte = static_cast<std::uint8_t>(values == 2 ? v * 255 : values == 1 ? 0x61 : v);
        }
        std::span<const std::uint8_t> block(bytes.data() + offset, size);
        std::uint64_t want[kSymbolCount] = {};
        for (std::uint8_t byte : block) ++want[byte];
        for (std::uint8_t byte : block) ++stream_want[byte];
        stream.Add(block);
        folding.Add(block);
        Counts counts;
        counts.Add(block);
        counts.Add(block.first(size / 2));  // and added to what it holds
        for (std::uint8_t byte : block.first(size / 2)) ++want[byte];
        for (int v = 0; v < kSymbolCount; ++v) {
          ASSERT_EQ(counts.Total(v), want[v])
              << "value " << v << ", " << values << " values, " << size << " bytes at offset " << offset;
        }
      }
    }
    Counts folded = streamed;
    stream.AddTo(streamed);
    folding.AddTo(folded);
    for (int v = 0; v < kSymbolCount; ++v) {
      ASSERT_EQ(streamed.Total(v), stream_want[v]) << "StreamCounts, value " << v << ", " << values << " values";
      ASSERT_EQ(folded.Total(v), stream_want[v])
          << "StreamCounts added up every 1000 bytes, value " << v << ", " << values << " values";
    }
  }
}

// ---------------------------------------------------------------------------------------------
// WriteToFile against a literal writer

// kipp's phases run in-process on `first_pass`; during WriteToFile the input file holds
// `second_pass` instead (the same bytes unless a test changes them).
struct EncoderRun {
  bool ok = false;
  std::string console;  // what WriteToFile wrote, and the failure's message
  std::string archive;
  std::unique_ptr<EncoderOnFile> state;
  const CodeBuilder& code() const { return state->code(); }
};

EncoderRun RunEncoder(const std::string& first_pass, const std::string& second_pass) {
  EncoderRun run;
  run.state = std::make_unique<EncoderOnFile>(first_pass);
  EncoderOnFile& state = *run.state;
  state.ThroughGenStats();
  if (second_pass != first_pass) WriteFile(state.path(), second_pass);
  state.console.Clear();
  Status status = state.kipp->WriteToFile();
  run.ok = status.ok();
  run.console = state.console.text() + status.message();
  run.archive = state.Output();
  return run;
}

struct LiteralArchive {
  bool ok = false;
  std::string console;
  std::string archive;
};

// WriteToFile as its steps read: the header with stdio calls, BitIO<100> for the table and one
// StreamOut per input byte after a linear search of the records, the meter's test after each
// byte, End. A byte that no record has ends the run at once with "\nLogical error"; the archive
// then holds what the stream had handed to the FILE.
//
// The program also ends the pass, with the same archive, when the input is not what the first
// pass counted: "\n<input> changed while it was being compressed" as soon as a byte follows the
// TotalCount bytes counted (a byte without a record is reported first), and at the end of the
// input when fewer bytes came or their codes do not add up to the data bit count.
LiteralArchive LiteralWriteToFile(const CodeBuilder& e, const std::string& input, const std::string& name) {
  File file = TempFile();
  LiteralArchive run;
  std::fputs("ZEPR", file.get());
  std::uint32_t compbitcount = e.compbitcount;
  unsigned char count[4];
  for (int k = 0; k < 4; ++k) count[k] = static_cast<unsigned char>(compbitcount >> (8 * k));
  std::fwrite(count, 1, 4, file.get());
  std::fputc((e.NoOfSymbols - 1) % 256, file.get());
  StringConsole console;
  const std::string changed = "\n" + name + " changed while it was being compressed";
  {
    LiteralStream outf(console);
    EXPECT_EQ(outf.Start(file.get(), true, true), 0);
    for (std::uint16_t i = 0; i < e.NoOfSymbols; ++i) {
      outf.StreamOut(e.SymTable[i].Symbol, 8);
      outf.StreamOut(static_cast<std::uint16_t>(e.SymTable[i].CodeLen), 8);
      outf.StreamOut(e.SymTable[i].Code, e.SymTable[i].CodeLen);
    }
    console.Write("\nEncoding file[                    ]\r");
    console.Write("Encoding file[");
    const std::int64_t filelen = static_cast<std::int64_t>(input.size());
    std::int64_t mult = 0, charsread = 0;
    std::uint64_t bits = 0;
    run.ok = true;
    for (char c : input) {
      int ibuff = static_cast<unsigned char>(c);
      std::uint16_t i = 0;
      while (i < e.NoOfSymbols && e.SymTable[i].Symbol != ibuff) ++i;
      if (i == e.NoOfSymbols || charsread == e.TotalCount) {
        console.Write(i == e.NoOfSymbols ? "\nLogical error" : changed);
        run.ok = false;
        break;
      }
      outf.StreamOut(e.SymTable[i].Code, e.SymTable[i].CodeLen);
      bits += static_cast<std::uint64_t>(e.SymTable[i].CodeLen);
      ++charsread;
      if (charsread > filelen * mult / 100) {
        mult += 5;
        console.Write(".");
      }
    }
    if (run.ok && (charsread != e.TotalCount || bits != e.compbitcount)) {
      console.Write(changed);
      run.ok = false;
    }
    if (run.ok) outf.End();
  }
  run.console = console.text();
  run.archive = Contents(file.get());
  return run;
}

std::string TextLike(SplitMix64& random, std::size_t size) {
  static const char kCommon[] = "etaoin shrdlu\n";
  std::string bytes(size, '\0');
  for (char& c : bytes)
    c = random.Chance(7, 8) ? kCommon[random.Below(sizeof kCommon - 1)] : static_cast<char>(random.Below(200));
  return bytes;
}

// How the input differs in the second pass.
enum class Change {
  kNone,
  kUncoded,    // `run` bytes from `at` on are a value without a code
  kGrown,      // `run` more bytes at the end, of values that have codes
  kShrunk,     // the last `run` bytes are gone
  kRecounted,  // the byte at `at` is another value with a code of another length
};

struct WriterCase {
  const char* name;
  std::string (*make)(SplitMix64&, std::size_t);
  std::size_t size;
  Change change = Change::kNone;
  // Where the change is, in thousandths of the size; from 1000 on, counted back from the end
  // (1000 is the last byte).
  long at = 0;
  std::size_t run = 1;
};

void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

std::string SecondPass(const WriterCase& c, const std::string& input, const CodeBuilder& e) {
  std::size_t at = c.at >= 1000 ? input.size() - 1 - static_cast<std::size_t>(c.at - 1000)
                                : input.size() * static_cast<std::size_t>(c.at) / 1000;
  std::string second = input;
  switch (c.change) {
    case Change::kNone:
      break;
    case Change::kUncoded:
      for (std::size_t k = 0; k < c.run; ++k) second[at + k] = static_cast<char>(0xFE);  // no generator writes it
      break;
    case Change::kGrown:
      for (std::size_t k = 0; k < c.run; ++k) second.push_back(input[k % input.size()]);
      break;
    case Change::kShrunk:
      second.resize(input.size() - c.run);
      break;
    case Change::kRecounted:
      for (std::uint16_t i = 0; i < e.NoOfSymbols; ++i) {
        if (e.SymTable[i].CodeLen != e.SymTable[0].CodeLen) {
          second[at] = static_cast<char>(input[at] == static_cast<char>(e.SymTable[0].Symbol) ? e.SymTable[i].Symbol
                                                                                              : e.SymTable[0].Symbol);
          break;
        }
      }
      break;
  }
  return second;
}

class WriteToFileAgainstLiteral : public testing::TestWithParam<WriterCase> {};

TEST_P(WriteToFileAgainstLiteral, SameArchiveAndConsole) {
  const WriterCase& c = GetParam();
  SplitMix64 random(c.size);
  std::string input = c.make(random, c.size);
  TempDir dir;
  // The codes come from the first pass; the second pass is made from them.
  EncoderRun probe = RunEncoder(input, input);
  std::string second = SecondPass(c, input, probe.code());
  EncoderRun fast = RunEncoder(input, second);
  LiteralArchive literal = LiteralWriteToFile(fast.code(), second, fast.state->path());
  EXPECT_EQ(fast.ok, literal.ok);
  EXPECT_EQ(fast.console, literal.console);
  EXPECT_TRUE(fast.archive == literal.archive) << Difference(fast.archive, literal.archive);
  if (!literal.ok) {
    EXPECT_EQ((literal.archive.size() - kHeaderSize) % kEncoderBufferSize, 0u);
  }
}

// 64 byte values at random: codes of 6 bits.
std::string SixtyFourValues(SplitMix64& random, std::size_t size) {
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random.Below(64));
  return bytes;
}

// a, b, c and d equally often: four codes of 2 bits, so the table takes 72 bits and the data
// begins on a byte boundary.
std::string FourValues(SplitMix64& random, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 4);
  for (std::size_t i = bytes.size(); i > 1; --i)
    std::swap(bytes[i - 1], bytes[random.Below(static_cast<std::uint32_t>(i))]);
  return bytes;
}

// One value: a code of 1 bit.
std::string OneValue(SplitMix64&, std::size_t size) { return std::string(size, 'k'); }

// Random bytes below 250: 0xFE, which the changes put in, has no code.
std::string RandomBelow250(SplitMix64& random, std::size_t size) { return RandomBytes(random, size, 250); }

// All 256 values, each about as often.
std::string AllValues(SplitMix64& random, std::size_t size) { return RandomBytes(random, size); }

INSTANTIATE_TEST_SUITE_P(
    Inputs, WriteToFileAgainstLiteral,
    testing::Values(WriterCase{"Text1000", TextLike, 1000}, WriterCase{"Text100001", TextLike, 100001},
                    WriterCase{"Random300000", RandomBelow250, 300000},
                    WriterCase{"Fibonacci200000", FibonacciCounts, 200000},
                    WriterCase{"OneValue200003", OneValue, 200003}, WriterCase{"AllValues300001", AllValues, 300001},
                    // The second pass meets a byte without a code: at the first byte, in the
                    // first 100-byte block, midway, on either side of the boundary between the
                    // first two 128 KiB blocks of input, past the writer's first hand-over of its
                    // buffer, at the last byte.
                    WriterCase{"UncodedFirstByte", TextLike, 5000, Change::kUncoded, 0},
                    WriterCase{"UncodedInTheFirstBlock", TextLike, 5000, Change::kUncoded, 10},
                    WriterCase{"UncodedMidway", TextLike, 100001, Change::kUncoded, 500},
                    WriterCase{"UncodedFirstOfTheSecondInputBlock", RandomBelow250, 131073, Change::kUncoded, 1000},
                    WriterCase{"UncodedLastOfTheFirstInputBlock", RandomBelow250, 131072 + 5000, Change::kUncoded,
                               1000 + 5000},
                    WriterCase{"UncodedPastTheWritersBuffer", SixtyFourValues, 1350000, Change::kUncoded, 990},
                    WriterCase{"UncodedLongCodesLate", FibonacciCounts, 600000, Change::kUncoded, 990},
                    WriterCase{"UncodedLastByte", TextLike, 7777, Change::kUncoded, 1000},
                    // Three in a row that the coder takes in one step, on a byte boundary.
                    WriterCase{"ThreeUncodedFirstOnAByteBoundary", FourValues, 4000, Change::kUncoded, 0, 3},
                    // Other changes between the passes.
                    WriterCase{"GrownByOneByte", TextLike, 5000, Change::kGrown, 0, 1},
                    WriterCase{"GrownInTheSecondInputBlock", TextLike, 131072 + 3000, Change::kGrown, 0, 2000},
                    WriterCase{"GrownIntoTheSecondInputBlock", TextLike, 131072 - 1000, Change::kGrown, 0, 2000},
                    WriterCase{"ShrunkByOneByte", TextLike, 5000, Change::kShrunk, 0, 1},
                    WriterCase{"ShrunkByABlock", RandomBelow250, 300000, Change::kShrunk, 0, 131072},
                    WriterCase{"RecountedMidway", TextLike, 100001, Change::kRecounted, 500}),
    [](const testing::TestParamInfo<WriterCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kipp::test

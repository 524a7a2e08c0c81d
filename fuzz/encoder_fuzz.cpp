// SPDX-License-Identifier: MIT
// The encoder's fast paths against their plain rules, on tables and bytes from the input:
// CodeTable::EncodeInto against one code after another, bit by bit, up to the first byte without
// a code, and Counts::Add and StreamCounts against one count per byte.
//
// Input: a byte of lead bits (its low 3 bits: 0 to 7 bits already pending, their values from
// its high bits), a byte for the number of records, 1 to 256, then three bytes per record (the
// symbol, the code length 1 to 16 as 1 + byte % 16, and a byte that seeds the code's bits), and
// the rest the block to code. A symbol that two records hold takes the first one's code, as the
// table says.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/check.h"
#include "lib/common/archive.h"
#include "lib/encode/bit_writer.h"
#include "lib/encode/code_table.h"
#include "lib/encode/counts.h"

namespace {

// Bits appended one at a time, most significant first, each byte filled from bit 7 down.
struct PlainBits {
  std::vector<std::uint8_t> bytes;
  std::uint64_t count = 0;

  void Put(std::uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) {
      if (count % 8 == 0) bytes.push_back(0);
      if ((code >> i) & 1) bytes.back() = static_cast<std::uint8_t>(bytes.back() | 0x80 >> (count % 8));
      ++count;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int lead = data[0] & 7;
  const std::uint32_t lead_value = static_cast<std::uint32_t>(data[0] >> 3) & ((1u << lead) - 1);
  const int entries = 1 + data[1];
  std::size_t at = 2;
  kipp::SYM_TABLE table[kipp::kSymbolCount];
  int made = 0;
  for (; made < entries && at + 3 <= size; ++made, at += 3) {
    kipp::SYM_TABLE& record = table[made];
    record.Symbol = data[at];
    record.CodeLen = static_cast<std::int16_t>(1 + data[at + 1] % 16);
    std::uint32_t seed = data[at + 2] * 0x9E3779B1u;
    record.Code = static_cast<std::uint16_t>((seed ^ seed >> 15) & ((1u << record.CodeLen) - 1));
  }
  if (made == 0) return 0;
  const std::span<const std::uint8_t> block(data + at, size - at);

  // The plain rules.
  int first[kipp::kSymbolCount];
  for (int& f : first) f = -1;
  for (int i = made - 1; i >= 0; --i) first[table[i].Symbol] = i;
  PlainBits plain;
  plain.Put(lead_value, lead);
  std::size_t coded = 0;
  for (; coded < block.size() && first[block[coded]] >= 0; ++coded) {
    const kipp::SYM_TABLE& record = table[first[block[coded]]];
    plain.Put(record.Code, record.CodeLen);
  }
  std::uint64_t counts[kipp::kSymbolCount] = {};
  for (std::uint8_t byte : block) ++counts[byte];

  // The fast paths.
  // Either lookup, as the block's first byte says.
  kipp::CodeTable codes(
      table, made, block.empty() || block[0] & 1 ? kipp::CodeTable::Lookup::kPairs : kipp::CodeTable::Lookup::kSingle);
  std::vector<std::uint8_t> out(2 * block.size() + 16, 0);
  kipp::BitWriter::Cursor c{out.data(), lead_value, lead};
  if (lead > 0) out[0] = static_cast<std::uint8_t>(lead_value << (8 - lead));
  FUZZ_CHECK(codes.EncodeInto(block, c) == coded);
  const std::uint64_t bits = static_cast<std::uint64_t>(c.out - out.data()) * 8 + static_cast<std::uint64_t>(c.pending);
  FUZZ_CHECK(bits == plain.count);
  FUZZ_CHECK(c.pending >= 0 && c.pending < 8);
  if (c.pending > 0) *c.out = static_cast<std::uint8_t>(c.accumulator << (8 - c.pending));
  for (std::size_t k = 0; k < plain.bytes.size(); ++k) FUZZ_CHECK(out[k] == plain.bytes[k]);

  kipp::Counts fast;
  fast.Add(block);
  for (int v = 0; v < kipp::kSymbolCount; ++v) FUZZ_CHECK(fast.Total(v) == counts[v]);
  // The stream's counts, the block in two parts, split where the lead byte says; pairs from
  // the first byte, or from the second part.
  const std::size_t split = std::min<std::size_t>(block.size(), data[0] * 3u);
  kipp::StreamCounts stream(data[0] & 1 ? 64 : std::uint64_t{1} << 32, data[0] & 2 ? 0 : split);
  stream.Add(block.first(split));
  stream.Add(block.subspan(split));
  kipp::Counts streamed;
  stream.AddTo(streamed);
  for (int v = 0; v < kipp::kSymbolCount; ++v) FUZZ_CHECK(streamed.Total(v) == counts[v]);
  return 0;
}

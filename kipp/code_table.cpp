#include "kipp/code_table.h"

#include <algorithm>

namespace kipp {

CodeTable::CodeTable(const SYM_TABLE* table, int entries) {
  std::fill(std::begin(codes_), std::end(codes_), kNoCode);
  for (int i = entries - 1; i >= 0; --i) {
    codes_[table[i].Symbol] = std::uint32_t{table[i].Code} << 8 | static_cast<std::uint32_t>(table[i].CodeLen);
  }
}

std::size_t CodeTable::Encode(std::span<const std::uint8_t> block, BitWriter& out) const {
  std::size_t i = 0;
  while (i < block.size()) {
    // A chunk whose codes surely fit the writer's room: at most 2 bytes per byte.
    std::size_t chunk = std::min(block.size() - i, (out.Room() - 8) / 2);
    BitWriter::Cursor c = out.Begin();
    std::size_t done = EncodeInto(block.subspan(i, chunk), c);
    i += done;
    if (!out.Commit(c) || done < chunk) break;
  }
  return i;
}

std::size_t CodeTable::EncodeInto(std::span<const std::uint8_t> block, BitWriter::Cursor& cursor) const {
  const std::uint8_t* p = block.data();
  const std::size_t n = block.size();
  // A local copy, which the stores of the bit writer cannot alias, so that its loads need
  // not wait for them.
  std::uint32_t codes[kSymbolCount];
  std::copy(std::begin(codes_), std::end(codes_), codes);
  const BitWriter::Cursor start = cursor;
  BitWriter::Cursor c = start;
  std::uint32_t seen = 0;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t a = codes[p[i]], b = codes[p[i + 1]], d = codes[p[i + 2]];
    seen |= a | b | d;
    int la = static_cast<int>(a & 31), lb = static_cast<int>(b & 31), ld = static_cast<int>(d & 31);
    std::uint64_t code = std::uint64_t{a >> 8} << (lb + ld) | std::uint64_t{b >> 8} << ld | (d >> 8);
    BitWriter::Put(c, code, la + lb + ld);
  }
  for (; i < n; ++i) {
    std::uint32_t a = codes[p[i]];
    seen |= a;
    if ((a & 31) != 0) BitWriter::Put(c, a >> 8, static_cast<int>(a & 31));
  }
  if (seen & kNoCode) {
    // A byte without a code: coded again, one byte at a time, up to it. A cursor taken back
    // rewrites the bytes it had stored.
    c = start;
    for (i = 0; (codes[p[i]] & kNoCode) == 0; ++i) {
      BitWriter::Put(c, codes[p[i]] >> 8, static_cast<int>(codes[p[i]] & 31));
    }
  }
  cursor = c;
  return i;
}

}  // namespace kipp

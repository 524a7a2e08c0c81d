// SPDX-License-Identifier: MIT
// The library's fast coders driven the simple way, for tests and fuzz targets: a stretch
// decoded by the parallel decoder with its bytes handed to a function, and a block coded by
// the code table into a bit writer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/decode/parallel_decoder.h"
#include "lib/encode/bit_writer.h"
#include "lib/encode/code_table.h"

namespace kipp::test {

// Decodes like plain.Decode(bits, t, stop, ...), through Prepare and Stitch, handing the bytes
// to `sink` in order. The sink returns false when they cannot be written; the run then ends
// with *sunk false.
template <class Sink>
PlainRun DecodeInParallel(ParallelDecoder& parallel, BitSpan bits, std::uint64_t t, std::uint64_t stop,
                          const Sink& sink, bool* sunk) {
  parallel.Prepare(bits, t, stop);
  std::vector<std::span<const std::uint8_t>> bytes;
  const PlainRun result = parallel.Stitch(bits, &bytes);
  *sunk = std::all_of(bytes.begin(), bytes.end(), [&](std::span<const std::uint8_t> part) { return sink(part); });
  return result;
}

// Appends the code of each byte of `block` to `out` through CodeTable::EncodeInto, up to the
// first byte that has no code. Returns the number of bytes coded: block.size() unless such a
// byte was met or a write failed (which out.failed() tells).
inline std::size_t EncodeBlock(const CodeTable& codes, std::span<const std::uint8_t> block, BitWriter& out) {
  std::size_t i = 0;
  while (i < block.size()) {
    // A chunk whose codes surely fit the writer's room: at most 2 bytes per byte.
    const std::size_t chunk = std::min(block.size() - i, (out.Room() - 8) / 2);
    BitWriter::Cursor c = out.Begin();
    const std::size_t done = codes.EncodeInto(block.subspan(i, chunk), c);
    i += done;
    if (!out.Commit(c) || done < chunk) break;
  }
  return i;
}

}  // namespace kipp::test

// SPDX-License-Identifier: MIT
// The multi-threaded decoder of plain stretches against the sequential one: a code table and a
// stretch of bits made from the input, decoded by PlainDecoder::Decode in one run and by
// ParallelDecoder on 1 to 16 threads with a slice step that may miss the true first bits. The
// two must agree in the bytes, the bit where the run ends, its last cycle and whether it failed.
//
// The input: threads, step (0 for the gcd of the lengths), the stretch in units of 4 KiB, the
// table's kind, then the table, then the bytes that fill the stretch, repeated.
//   kind even: a complete code, grown from one leaf by splitting the leaf each table byte picks
//              (up to 256 leaves of at most 16 bits), codes given in canonical order;
//   kind odd:  entries as they stand, three bytes each (length 0 to 16, code), as many as the
//              table's first byte says plus one; they may overlap, miss or be of length 0.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "lib/archive.h"
#include "fuzz/check.h"
#include "lib/bulk_decoder.h"
#include "lib/decoder.h"
#include "lib/parallel_decoder.h"
#include "lib/threads.h"

namespace {

// The threads of the decoders, started once.
kipp::WorkerPool& Pool() {
  static kipp::WorkerPool pool(7);
  return pool;
}

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  std::uint8_t Next() { return at < size ? data[at++] : 0; }
};

std::vector<kipp::SYM_TABLE> CompleteCode(Reader& in) {
  std::vector<int> lengths = {0};
  const int splits = in.Next();
  for (int s = 0; s < splits && lengths.size() < kipp::kSymbolCount; ++s) {
    std::size_t leaf = in.Next() % lengths.size();
    if (lengths[leaf] >= kipp::kMaxCodeLen) continue;
    ++lengths[leaf];
    lengths.push_back(lengths[leaf]);
  }
  if (lengths.size() == 1) lengths = {1, 1};
  // Canonical codes: by length, then by position.
  std::vector<std::size_t> order(lengths.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lengths[a] < lengths[b]; });
  std::vector<kipp::SYM_TABLE> table(lengths.size());
  std::uint32_t code = 0;
  int length = lengths[order[0]];
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::size_t i = order[k];
    code <<= lengths[i] - length;
    length = lengths[i];
    table[i].Symbol = static_cast<std::uint16_t>(i);
    table[i].CodeLen = static_cast<std::int16_t>(length);
    table[i].Code = static_cast<std::uint16_t>(code);
    ++code;
  }
  return table;
}

std::vector<kipp::SYM_TABLE> RawTable(Reader& in) {
  std::vector<kipp::SYM_TABLE> table(std::size_t{in.Next()} + 1);
  for (std::size_t i = 0; i < table.size(); ++i) {
    table[i].Symbol = static_cast<std::uint16_t>(i);
    table[i].CodeLen = static_cast<std::int16_t>(in.Next() % (kipp::kMaxCodeLen + 1));
    std::uint32_t code = std::uint32_t{in.Next()} << 8 | in.Next();
    table[i].Code = static_cast<std::uint16_t>(table[i].CodeLen == 0 ? 0 : code & ((1u << table[i].CodeLen) - 1));
  }
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  const unsigned threads = 1 + in.Next() % 16;
  const unsigned step_byte = in.Next() % 17;
  const std::size_t stretch = (1 + std::size_t{in.Next()} % 32) * 4096;
  const bool complete = in.Next() % 2 == 0;
  std::vector<kipp::SYM_TABLE> table = complete ? CompleteCode(in) : RawTable(in);

  int clm = 0;
  unsigned gcd = 0;
  for (const kipp::SYM_TABLE& record : table) {
    clm = std::max<int>(clm, record.CodeLen);
    if (record.CodeLen > 0) gcd = std::gcd(gcd, static_cast<unsigned>(record.CodeLen));
  }
  if (clm == 0) return 0;  // no bits to decode: the program never decodes in bulk then
  const unsigned step = step_byte == 0 ? gcd : step_byte;

  // The stretch, the rest of the input repeated, and the zero bytes a decode may look at.
  std::vector<std::uint8_t> bits(stretch + 64, 0);
  if (in.at < size) {
    for (std::size_t i = 0; i < stretch; ++i) bits[i] = data[in.at + i % (size - in.at)];
  }
  const int entries = static_cast<int>(table.size());
  kipp::DecodeTable lookup;
  lookup.Build(table.data(), entries, clm);
  kipp::BulkTable bulk;
  bulk.Build(table.data(), clm, lookup);
  kipp::PlainDecoder plain(bulk, lookup, table.data(), clm);
  const kipp::BitSpan span{bits.data(), 0};
  const std::uint64_t stop = 8 * std::uint64_t{stretch};

  std::vector<std::uint8_t> expected(stretch * 8 + 64);
  const kipp::PlainRun sequential = plain.Decode(span, 0, stop, expected.data(), expected.size());
  expected.resize(static_cast<std::size_t>(sequential.cycles));

  kipp::ParallelDecoder parallel(plain, &Pool(), threads, step);
  std::vector<std::uint8_t> got;
  bool sunk = false;
  const kipp::PlainRun run = parallel.Decode(
      span, 0, stop,
      [&](std::span<const std::uint8_t> part) {
        got.insert(got.end(), part.begin(), part.end());
        return true;
      },
      &sunk);
  FUZZ_CHECK(sunk);
  FUZZ_CHECK(run.end == sequential.end);
  FUZZ_CHECK(run.cycles == sequential.cycles);
  FUZZ_CHECK(run.error == sequential.error);
  FUZZ_CHECK(run.cycles == 0 || run.last_start == sequential.last_start);
  FUZZ_CHECK(got == expected);
  return 0;
}

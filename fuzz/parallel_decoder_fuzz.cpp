// SPDX-License-Identifier: MIT
// The decoders of plain stretches in lanes and on several threads against the sequential one: a
// code table and a stretch of bits made from the input, decoded by PlainDecoder::Decode in one
// run, by PlainDecoder::DecodeLanes with 1 to kMaxLanes lanes, and by ParallelDecoder on 1 to 16
// threads, both with a step that may miss the true first bits. All must agree in the bytes, the
// bit where the run ends, its last cycle and whether it failed. DecodeLanes with less room than
// it asks for must give a beginning of the same run.
// Now and then the parallel decoder takes the stretch in two runs, in the buffers it allocated
// for the first, as the library's decoder reuses it from stretch to stretch.
//
// For a quarter of the inputs the bits are also the data of an archive with that table, 36 to
// 64 KiB long, which the library restores on 4 to 16 threads, reading it through a callback
// and whole in memory, and on one thread: the same bytes, status and progress calls of the
// decoding meter. Only archives this long are decoded in parallel stretches.
//
// The input: threads, step (its remainder by 17; 0 for the gcd of the lengths, and its quotient
// odd for a bulk table whose first level has 14 bits, else 12), the stretch in units of 4 KiB, the
// table's kind and the runs, then the table, then the bytes that fill the stretch, repeated.
//   kind bit 0 clear: a complete code, grown from one leaf by splitting the leaf each table byte
//              picks (up to 256 leaves of at most 16 bits), codes given in canonical order;
//   kind bit 0 set: entries as they stand, three bytes each (length 0 to 16, code), as many as
//              the table's first byte says plus one; they may overlap, miss or be of length 0;
//   kind bit 1: the stretch in two runs, the first ending at (kind >> 4) + 1 seventeenths;
//   kind bits 2 and 3 set: the archive too.
#include <kipp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "lib/common/archive.h"
#include "lib/common/callbacks.h"
#include "lib/common/threads.h"
#include "lib/decode/bulk_decoder.h"
#include "lib/decode/decoder.h"
#include "lib/decode/parallel_decoder.h"
#include "tests/support/coder_steps.h"
#include "tests/support/meter_rule.h"
#include "tests/support/string_sink.h"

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

// Appends fields of up to 32 bits, highest bit first.
class Packer {
 public:
  void Put(std::uint32_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
      if (bits_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1u) bytes_.back() = static_cast<std::uint8_t>(bytes_.back() | 0x80 >> (bits_ % 8));
      ++bits_;
    }
  }
  // Whole bytes, after the bits so far.
  void PutBytes(const std::uint8_t* data, std::size_t n) {
    const int shift = static_cast<int>(bits_ % 8);
    if (shift == 0) {
      bytes_.insert(bytes_.end(), data, data + n);
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        bytes_.back() = static_cast<std::uint8_t>(bytes_.back() | data[i] >> shift);
        bytes_.push_back(static_cast<std::uint8_t>(data[i] << (8 - shift)));
      }
    }
    bits_ += 8 * std::uint64_t{n};
  }
  std::string Bytes() const { return std::string(bytes_.begin(), bytes_.end()); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t bits_ = 0;
};

// The archive of a table and its data bits.
std::string Archive(const std::vector<kipp::SYM_TABLE>& table, const std::uint8_t* bits, std::size_t bytes) {
  Packer stream;
  for (const kipp::SYM_TABLE& record : table) {
    stream.Put(record.Symbol, kipp::kEntryFieldBits);
    stream.Put(static_cast<std::uint32_t>(record.CodeLen), kipp::kEntryFieldBits);
    stream.Put(record.Code, record.CodeLen);
  }
  stream.PutBytes(bits, bytes);
  std::string archive(kipp::kMagic, kipp::kMagicSize);
  const std::uint32_t data_bits = static_cast<std::uint32_t>(8 * bytes);
  for (int k = 0; k < 4; ++k) archive.push_back(static_cast<char>(data_bits >> (8 * k)));
  archive.push_back(static_cast<char>(table.size() - 1));
  return archive + stream.Bytes();
}

// One run of the library's decoder, with the calls of a progress callback that keeps the
// decoding meter's rule over the archive's size.
struct Run {
  std::string bytes;
  kipp_status status = KIPP_OK;
  kipp::test::MeterRecorder meter;

  static std::size_t Append(void* opaque, const void* data, std::size_t n) {
    static_cast<Run*>(opaque)->bytes.append(static_cast<const char*>(data), n);
    return n;
  }
};

Run FromCallback(const std::string& archive, unsigned threads) {
  Run run;
  run.meter.reference = archive.size();
  kipp_decoder* decoder = kipp_decoder_create(threads);
  FUZZ_CHECK(decoder != nullptr);
  kipp_decoder_set_sink(decoder, &Run::Append, &run);
  kipp_decoder_set_progress(decoder, &kipp::test::MeterRecorder::Progress, &run.meter);
  run.status = kipp_decoder_run_from(decoder, &kipp::test::ReadFromString, const_cast<std::string*>(&archive));
  kipp_decoder_free(decoder);
  return run;
}

Run InMemory(const std::string& archive, unsigned threads) {
  Run run;
  run.meter.reference = archive.size();
  kipp::Decoder decoder(kipp::Decoder::Options{threads, false});
  decoder.SetProgress(&kipp::test::MeterRecorder::Progress, &run.meter);
  std::vector<std::uint8_t> out(8 * archive.size());
  decoder.SetMemoryOutput(out.data(), out.size());
  kipp::MemorySource source(reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size());
  run.status = decoder.RunFrom(source);
  run.bytes.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(decoder.Info().restored));
  return run;
}

void CheckSame(const Run& got, const Run& want) {
  FUZZ_CHECK(got.status == want.status);
  FUZZ_CHECK(got.bytes == want.bytes);
  FUZZ_CHECK(got.meter == want.meter);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  const unsigned threads = 1 + in.Next() % 16;
  const std::uint8_t step_raw = in.Next();
  const unsigned step_byte = step_raw % 17;
  // The width of the bulk table's first level.
  const int index_bits = (step_raw / 17) % 2 == 1 ? kipp::BulkTable::kWideIndexBits : kipp::BulkTable::kNarrowIndexBits;
  const std::uint8_t units = in.Next();
  const std::uint8_t kind = in.Next();
  const bool complete = kind % 2 == 0;
  const bool split = (kind >> 1) % 2 == 1;
  const bool archive = (kind >> 2) % 4 == 3;
  const std::size_t stretch = (archive ? 9 + units % 8 : 1 + units % 32) * std::size_t{4096};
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
  bulk.Build(table.data(), clm, lookup, 0, index_bits);
  kipp::PlainDecoder plain(bulk, lookup, table.data(), clm);
  const kipp::BitSpan span{bits.data(), 0};
  const std::uint64_t stop = 8 * std::uint64_t{stretch};

  std::vector<std::uint8_t> expected(stretch * 8 + 64);
  const kipp::PlainRun sequential = plain.Decode(span, 0, stop, expected.data(), expected.size());
  expected.resize(static_cast<std::size_t>(sequential.cycles));

  // The lanes of one thread: the same run for every lane count.
  auto same_run = [&](const kipp::PlainRun& run) {
    FUZZ_CHECK(run.end == sequential.end);
    FUZZ_CHECK(run.cycles == sequential.cycles);
    FUZZ_CHECK(run.error == sequential.error);
    FUZZ_CHECK(run.cycles == 0 || run.last_start == sequential.last_start);
  };
  std::vector<std::uint8_t> lanes_out(kipp::PlainDecoder::LanesRoom(stop, kipp::PlainDecoder::kMaxLanes));
  for (unsigned lanes = 1; lanes <= kipp::PlainDecoder::kMaxLanes; ++lanes) {
    const kipp::PlainRun run = plain.DecodeLanes(span, 0, stop, lanes_out.data(), lanes_out.size(), lanes, step);
    same_run(run);
    FUZZ_CHECK(std::equal(expected.begin(), expected.end(), lanes_out.begin()));
    // In pieces: the same run, and the same bytes in order, inside the room.
    kipp::PlainDecoder::Pieces pieces;
    std::fill(lanes_out.begin(), lanes_out.end(), std::uint8_t{0});
    same_run(plain.DecodeLanesInPieces(span, 0, stop, lanes_out.data(), lanes_out.size(), &pieces, lanes, step));
    std::vector<std::uint8_t> joined;
    const std::uint8_t* after = lanes_out.data();
    for (unsigned k = 0; k < pieces.count; ++k) {
      FUZZ_CHECK(pieces.part[k].data() >= after &&
                 pieces.part[k].data() + pieces.part[k].size() <= lanes_out.data() + lanes_out.size());
      after = pieces.part[k].data() + pieces.part[k].size();
      joined.insert(joined.end(), pieces.part[k].begin(), pieces.part[k].end());
    }
    FUZZ_CHECK(joined == expected);
  }
  // Less room: the run ends where the sequential one is after as many cycles.
  {
    const std::size_t room = 16 + (std::size_t{data[0]} << 8 | (size > 1 ? data[1] : 0)) * 16 % (lanes_out.size() - 16);
    const unsigned lanes = 1 + (size > 2 ? data[2] : 0) % kipp::PlainDecoder::kMaxLanes;
    const kipp::PlainRun run = plain.DecodeLanes(span, 0, stop, lanes_out.data(), room, lanes, step);
    FUZZ_CHECK(run.cycles <= sequential.cycles && run.cycles + 16 <= room);
    FUZZ_CHECK(
        std::equal(lanes_out.begin(), lanes_out.begin() + static_cast<std::ptrdiff_t>(run.cycles), expected.begin()));
    std::vector<std::uint8_t> again(static_cast<std::size_t>(run.end) + 64);
    const kipp::PlainRun prefix = plain.Decode(span, 0, run.end, again.data(), again.size());
    if (!run.error) {
      FUZZ_CHECK(prefix.end == run.end && prefix.cycles == run.cycles && !prefix.error);
      FUZZ_CHECK(run.cycles == 0 || run.last_start == prefix.last_start);
    } else {
      same_run(run);
    }
  }

  kipp::ParallelDecoder parallel(plain, &Pool(), threads, step, split ? stop : 0);
  std::vector<std::uint8_t> got;
  auto sink = [&](std::span<const std::uint8_t> part) {
    got.insert(got.end(), part.begin(), part.end());
    return true;
  };
  bool sunk = false;
  kipp::PlainRun run;
  if (split) {
    // Up to the first cycle at or after the cut, then on from there.
    const std::uint64_t cut = stop * ((kind >> 4) + 1u) / 17;
    const kipp::PlainRun first = kipp::test::DecodeInParallel(parallel, span, 0, cut, sink, &sunk);
    FUZZ_CHECK(sunk);
    FUZZ_CHECK(first.cycles == 0 || first.end >= cut || first.error);
    run = first;
    if (!first.error && first.end < stop) {
      const kipp::PlainRun rest = kipp::test::DecodeInParallel(parallel, span, first.end, stop, sink, &sunk);
      run.cycles += rest.cycles;
      run.end = rest.end;
      run.error = rest.error;
      if (rest.cycles > 0) run.last_start = rest.last_start;
    }
  } else {
    run = kipp::test::DecodeInParallel(parallel, span, 0, stop, sink, &sunk);
  }
  FUZZ_CHECK(sunk);
  same_run(run);
  FUZZ_CHECK(got == expected);

  if (archive) {
    // The library's decoders over the archive, on several threads and on one.
    const std::string bytes = Archive(table, bits.data(), stretch);
    const unsigned several = std::max(threads, 2u);
    const Run one = FromCallback(bytes, 1);
    CheckSame(FromCallback(bytes, several), one);
    CheckSame(InMemory(bytes, several), one);
    // The cycles whose window lies in the data are those of the sequential decoder; the last
    // ones see the end of the data, not the zero bytes after it.
    std::vector<std::uint8_t> inside(stretch * 8 + 64);
    const kipp::PlainRun within =
        plain.Decode(span, 0, stop - static_cast<std::uint64_t>(clm) + 1, inside.data(), inside.size());
    const std::size_t k = static_cast<std::size_t>(within.cycles);
    FUZZ_CHECK(one.bytes.size() >= k && std::memcmp(one.bytes.data(), inside.data(), k) == 0);
    if (within.error) FUZZ_CHECK(one.status == KIPP_ERROR_NO_MATCH && one.bytes.size() == k);
  }
  return 0;
}

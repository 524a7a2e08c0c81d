// SPDX-License-Identifier: MIT
// The decoding kernel in memory on one thread: PlainDecoder::Decode (one lane) and
// PlainDecoder::DecodeLanes with 2 to kMaxLanes lanes over the whole data section of each
// archive named on the command line, in stretches of 256 KiB of the archive, as the decoder on
// one processor reads them, with bulk tables of either first-level width (index:12, index:14;
// a star marks the one the decoder takes for the archive), and the build of that table.
// Throughput is in restored bytes; no file is read or written in the timed part.
//
//   build/release/bench/kipp_kernel_bench [benchmark flags] ARCHIVE...
//
// e.g. on the archives of bench/run.sh's inputs (kipp IN IN.kipp). The usual Google Benchmark
// flags apply: --benchmark_filter=lanes:4, --benchmark_repetitions=5.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/common/archive.h"
#include "lib/decode/bulk_decoder.h"
#include "lib/decode/lookup_table.h"

namespace {

constexpr std::uint64_t kStretchBits = std::uint64_t{8} << 18;

// An archive's data section and the decoder's tables for it.
struct Archive {
  std::string name;
  std::vector<std::uint8_t> bytes;  // the whole file, and 64 zero bytes
  std::uint64_t data_begin = 0;     // bit of the file where the data bits begin
  std::uint64_t data_bits = 0;
  std::vector<kipp::SYM_TABLE> table;
  int clm = 0;
  kipp::DecodeTable lookup;
  kipp::BulkTable bulk[2];  // first levels of 12 and 14 bits
  int chosen = 0;           // the width the decoder takes
};

std::uint32_t Field(const std::vector<std::uint8_t>& bytes, std::uint64_t& bit, int width) {
  std::uint32_t value = 0;
  for (int i = 0; i < width; ++i, ++bit) value = value << 1 | ((bytes[bit / 8] >> (7 - bit % 8)) & 1u);
  return value;
}

std::unique_ptr<Archive> Load(const std::string& path) {
  auto archive = std::make_unique<Archive>();
  archive->name = std::filesystem::path(path).filename().string();
  std::ifstream in(path, std::ios::binary);
  archive->bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::vector<std::uint8_t>& bytes = archive->bytes;
  if (bytes.size() < kipp::kHeaderSize || std::memcmp(bytes.data(), kipp::kMagic, kipp::kMagicSize) != 0) {
    throw std::runtime_error(path + " is not an archive");
  }
  const std::size_t size = bytes.size();
  bytes.resize(size + 64, 0);
  archive->data_bits = std::uint64_t{bytes[4]} | std::uint64_t{bytes[5]} << 8 | std::uint64_t{bytes[6]} << 16 |
                       std::uint64_t{bytes[7]} << 24;
  std::uint64_t bit = 8 * kipp::kHeaderSize;
  archive->table.resize(std::size_t{bytes[8]} + 1);
  for (kipp::SYM_TABLE& record : archive->table) {
    record.Symbol = static_cast<std::uint16_t>(Field(bytes, bit, 8));
    record.CodeLen = static_cast<std::int16_t>(Field(bytes, bit, 8));
    if (record.CodeLen > kipp::kMaxCodeLen) throw std::runtime_error(path + ": a code longer than 16 bits");
    record.Code = static_cast<std::uint16_t>(Field(bytes, bit, record.CodeLen));
    archive->clm = std::max<int>(archive->clm, record.CodeLen);
  }
  archive->data_begin = bit;
  if (archive->data_begin + archive->data_bits > 8 * size || archive->clm == 0) {
    throw std::runtime_error(path + ": the data bits do not fit the file");
  }
  archive->lookup.Build(archive->table.data(), static_cast<int>(archive->table.size()), archive->clm);
  archive->bulk[0].Build(archive->table.data(), archive->clm, archive->lookup, 0, kipp::BulkTable::kNarrowIndexBits);
  archive->bulk[1].Build(archive->table.data(), archive->clm, archive->lookup, 0, kipp::BulkTable::kWideIndexBits);
  kipp::BulkTable chosen;
  chosen.Build(archive->table.data(), archive->clm, archive->lookup, archive->data_bits);
  archive->chosen = chosen.index_bits();
  return archive;
}

// Decodes the data section's plain cycles in stretches; returns the bytes restored.
std::uint64_t DecodeAll(const Archive& archive, const kipp::BulkTable& bulk, unsigned lanes,
                        std::vector<std::uint8_t>& out) {
  const kipp::PlainDecoder plain(bulk, archive.lookup, archive.table.data(), archive.clm);
  const kipp::BitSpan bits{archive.bytes.data(), archive.data_begin};
  const std::uint64_t limit = archive.data_bits - static_cast<std::uint64_t>(archive.clm) + 1;
  std::uint64_t t = 0;
  std::uint64_t restored = 0;
  while (t < limit) {
    const std::uint64_t stop = std::min(limit, t + kStretchBits);
    kipp::PlainRun run = lanes == 1 ? plain.Decode(bits, t, stop, out.data(), out.size())
                                    : plain.DecodeLanes(bits, t, stop, out.data(), out.size(), lanes);
    restored += run.cycles;
    benchmark::DoNotOptimize(out.data());
    if (run.error || run.end == t) break;
    t = run.end;
  }
  return restored;
}

void BM_Kernel(benchmark::State& state, const Archive* archive, const kipp::BulkTable* bulk, unsigned lanes) {
  std::vector<std::uint8_t> out(kipp::PlainDecoder::LanesRoom(kStretchBits, kipp::PlainDecoder::kMaxLanes));
  std::uint64_t restored = 0;
  for (auto _ : state) restored = DecodeAll(*archive, *bulk, lanes, out);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * restored));
}

// Builds the bulk table of the width the decoder takes, as every decode of the archive does
// before its first cycle: on small inputs a share of the whole.
void BM_TableBuild(benchmark::State& state, const Archive* archive) {
  kipp::BulkTable bulk;
  for (auto _ : state) {
    bulk.Build(archive->table.data(), archive->clm, archive->lookup, archive->data_bits);
    benchmark::DoNotOptimize(bulk.step());
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc < 2) {
    std::cerr << "usage: kipp_kernel_bench [benchmark flags] ARCHIVE...\n";
    return 2;
  }
  std::vector<std::unique_ptr<Archive>> archives;
  try {
    for (int i = 1; i < argc; ++i) archives.push_back(Load(argv[i]));
  } catch (const std::exception& error) {
    std::cerr << "kipp_kernel_bench: " << error.what() << "\n";
    return 1;
  }
  for (const auto& archive : archives) {
    std::string build = archive->name + "/table_build/index:" + std::to_string(archive->chosen);
    benchmark::RegisterBenchmark(build.c_str(), BM_TableBuild, archive.get())->Unit(benchmark::kMicrosecond);
    for (const kipp::BulkTable& bulk : archive->bulk) {
      const int width = bulk.index_bits();
      for (unsigned lanes = 1; lanes <= kipp::PlainDecoder::kMaxLanes; ++lanes) {
        std::string name = archive->name + "/index:" + std::to_string(width) + (width == archive->chosen ? "*" : "") +
                           "/lanes:" + std::to_string(lanes);
        benchmark::RegisterBenchmark(name.c_str(), BM_Kernel, archive.get(), &bulk, lanes)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

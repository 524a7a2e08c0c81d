// SPDX-License-Identifier: MIT
// The library's one-shot calls beside the peers, in memory, on the same buffers: for each input
// kipp_compress and kipp_decompress on one thread and on all the processors (threads:0), the
// streaming encoder with and without the check trailer and kipp_decompress of the checked
// archives, the CRC-32C of the input on one thread (each of its ways),
// ZSTD_compress at level 1 and ZSTD_decompress, libdeflate's raw deflate at level 1 and its
// decompressor, and memcpy of the input as the limit. The inputs are bench/run.sh's: the two
// corpus tarballs as tar streams, 64 MiB of seeded random bytes, 64 MiB of one byte value and
// 160 MiB of this machine's files.
//
// Build and run (the bench preset is the release build directory with the benchmarks on):
//   cmake --preset bench && cmake --build --preset bench && build/release/bench/kipp_library_bench
// Without libzstd-dev or libdeflate-dev the build says which package to install and leaves
// that peer's rows out. The usual Google Benchmark flags apply, e.g. --benchmark_filter=mix/
// or --benchmark_repetitions=5.
//
// Every row's throughput (bytes_per_second) is in bytes of the original input per second of
// wall time, in both directions; ratio is the archive's size / the input's size. The output
// buffers, the same for every row of an input, are allocated and touched once before the timed
// loops, and every codec's archive is checked to restore its input first. ZSTD_compress and
// kipp_compress set up their state in each call, as one-shot calls do; libdeflate's compressor
// and decompressor are allocated once, as its interface has it.
//
// Debian's libbenchmark prints "Library was built as DEBUG": that is about the library's own
// build, not this program's, which is built with the preset's optimisation.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/inputs.h"
#include "kipp.h"
#include "lib/common/crc32c.h"

#ifdef KIPP_BENCH_ZSTD
#include <zstd.h>
#endif
#ifdef KIPP_BENCH_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace {

using kipp::bench::Bytes;
using kipp::bench::Input;

// A codec as the table times it: compress `n` bytes into `capacity`, returning the archive's
// size, and decompress an archive into `capacity`, returning the restored size; 0 after a failure.
struct Codec {
  std::string compress_name;
  std::string decompress_name;
  std::function<std::size_t(std::size_t n)> bound;
  std::function<std::size_t(const std::uint8_t* src, std::size_t n, std::uint8_t* dst, std::size_t capacity)> compress;
  std::function<std::size_t(const std::uint8_t* src, std::size_t n, std::uint8_t* dst, std::size_t capacity)>
      decompress;
};

Codec Kipp(unsigned threads) {
  const std::string suffix = "/threads:" + std::to_string(threads);
  return {"kipp_compress" + suffix, "kipp_decompress" + suffix, kipp_compress_bound,
          [threads](const std::uint8_t* src, std::size_t n, std::uint8_t* dst, std::size_t capacity) {
            std::size_t written = 0;
            return kipp_compress(src, n, dst, capacity, &written, threads) == KIPP_OK ? written : 0;
          },
          [threads](const std::uint8_t* src, std::size_t n, std::uint8_t* dst, std::size_t capacity) {
            std::size_t written = 0;
            return kipp_decompress(src, n, dst, capacity, &written, threads) == KIPP_OK ? written : 0;
          }};
}

// The streaming encoder as the programs drive it, reading its input through the callback (in
// slices on its threads where it is large), with or without the check trailer; its archives'
// decompression rows are kipp_decompress's, those without the trailer the same as the one-shot
// calls' and so not repeated.
struct Memory {
  const std::uint8_t* src;
  std::size_t n;
  std::uint8_t* dst;
  std::size_t capacity;
  std::size_t used = 0;

  static std::int64_t Read(void* opaque, void* buffer, std::size_t size, std::uint64_t offset) {
    const auto* m = static_cast<const Memory*>(opaque);
    if (offset >= m->n) return 0;
    const std::size_t got = std::min<std::size_t>(size, m->n - static_cast<std::size_t>(offset));
    std::memcpy(buffer, m->src + offset, got);
    return static_cast<std::int64_t>(got);
  }
  static std::size_t Write(void* opaque, const void* data, std::size_t size) {
    auto* m = static_cast<Memory*>(opaque);
    const std::size_t fit = std::min(size, m->capacity - m->used);
    std::memcpy(m->dst + m->used, data, fit);
    m->used += fit;
    return fit;
  }
};

Codec KippEncoder(unsigned threads, bool check) {
  const std::string suffix = std::string(check ? "/check" : "") + "/threads:" + std::to_string(threads);
  return {"kipp_encoder" + suffix, check ? "kipp_decompress" + suffix : "", kipp_compress_bound,
          [threads, check](const std::uint8_t* src, std::size_t n, std::uint8_t* dst, std::size_t capacity) {
            std::unique_ptr<kipp_encoder, void (*)(kipp_encoder*)> encoder(kipp_encoder_create(threads),
                                                                           kipp_encoder_free);
            Memory memory{src, n, dst, capacity};
            kipp_encoder_set_sink(encoder.get(), &Memory::Write, &memory);
            kipp_encoder_set_check(encoder.get(), check);
            kipp_status status = kipp_encoder_count_from(encoder.get(), &Memory::Read, &memory);
            if (status == KIPP_OK) status = kipp_encoder_build(encoder.get());
            if (status == KIPP_OK) status = kipp_encoder_code_from(encoder.get(), &Memory::Read, &memory);
            return status == KIPP_OK ? memory.used : 0;
          },
          [threads](const std::uint8_t* src, std::size_t n, std::uint8_t* dst, std::size_t capacity) {
            std::size_t written = 0;
            return kipp_decompress(src, n, dst, capacity, &written, threads) == KIPP_OK ? written : 0;
          }};
}

#ifdef KIPP_BENCH_ZSTD
Codec Zstd() {
  return {"ZSTD_compress/level:1", "ZSTD_decompress", ZSTD_compressBound,
          [](const std::uint8_t* src, std::size_t n, std::uint8_t* dst, std::size_t capacity) {
            const std::size_t size = ZSTD_compress(dst, capacity, src, n, 1);
            return ZSTD_isError(size) ? 0 : size;
          },
          [](const std::uint8_t* src, std::size_t n, std::uint8_t* dst, std::size_t capacity) {
            const std::size_t size = ZSTD_decompress(dst, capacity, src, n);
            return ZSTD_isError(size) ? 0 : size;
          }};
}
#endif

#ifdef KIPP_BENCH_LIBDEFLATE
Codec Libdeflate() {
  std::shared_ptr<libdeflate_compressor> compressor(libdeflate_alloc_compressor(1), libdeflate_free_compressor);
  std::shared_ptr<libdeflate_decompressor> decompressor(libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  if (!compressor || !decompressor) throw std::bad_alloc();
  return {"libdeflate_deflate_compress/level:1", "libdeflate_deflate_decompress",
          [compressor](std::size_t n) { return libdeflate_deflate_compress_bound(compressor.get(), n); },
          [compressor](const std::uint8_t* src, std::size_t n, std::uint8_t* dst, std::size_t capacity) {
            return libdeflate_deflate_compress(compressor.get(), src, n, dst, capacity);
          },
          [decompressor](const std::uint8_t* src, std::size_t n, std::uint8_t* dst, std::size_t capacity) {
            std::size_t restored = 0;
            return libdeflate_deflate_decompress(decompressor.get(), src, n, dst, capacity, &restored) ==
                           LIBDEFLATE_SUCCESS
                       ? restored
                       : 0;
          }};
}
#endif

// The buffers that every row of one input writes into, allocated and touched once.
struct Buffers {
  Bytes compressed;  // compress's output, of the largest bound of the codecs
  Bytes restored;    // decompress's and memcpy's output, of the input's size
};

// One codec on one input: its archive, made and checked before anything is timed.
struct Case {
  const Input* input;
  const Codec* codec;
  Buffers* buffers;
  Bytes archive;
};

Case MakeCase(const Input& input, const Codec& codec, Buffers& buffers) {
  Case c{&input, &codec, &buffers, {}};
  const std::size_t capacity = codec.bound(input.bytes.size());
  const std::size_t size = codec.compress(input.bytes.data(), input.bytes.size(), buffers.compressed.data(), capacity);
  if (size == 0) throw std::runtime_error(input.name + ": " + codec.compress_name + " failed");
  c.archive.assign(buffers.compressed.begin(), buffers.compressed.begin() + static_cast<std::ptrdiff_t>(size));
  const std::size_t restored =
      codec.decompress(c.archive.data(), c.archive.size(), buffers.restored.data(), buffers.restored.size());
  if (restored != input.bytes.size() || buffers.restored != input.bytes) {
    throw std::runtime_error(input.name + ": " + codec.decompress_name + " does not restore the input");
  }
  return c;
}

void Finish(benchmark::State& state, const Input& input, std::size_t archive) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(input.bytes.size()));
  state.counters["ratio"] = static_cast<double>(archive) / static_cast<double>(input.bytes.size());
}

void BM_Compress(benchmark::State& state, Case* c) {
  const Bytes& in = c->input->bytes;
  const std::size_t capacity = c->codec->bound(in.size());
  for (auto _ : state) {
    const std::size_t size = c->codec->compress(in.data(), in.size(), c->buffers->compressed.data(), capacity);
    if (size != c->archive.size()) {
      state.SkipWithError("the archive differs from the one checked");
      break;
    }
    benchmark::ClobberMemory();
  }
  Finish(state, *c->input, c->archive.size());
}

void BM_Decompress(benchmark::State& state, Case* c) {
  for (auto _ : state) {
    Bytes& out = c->buffers->restored;
    const std::size_t size = c->codec->decompress(c->archive.data(), c->archive.size(), out.data(), out.size());
    if (size != c->input->bytes.size()) {
      state.SkipWithError("the archive did not restore");
      break;
    }
    benchmark::ClobberMemory();
  }
  Finish(state, *c->input, c->archive.size());
}

// The check trailer's CRC-32C over the input, one thread, in each of its ways: folding with the
// 512-bit carry-less multiplication and the crc32 instruction where the machine has them, and
// the table-driven loop of the others.
struct CrcWay {
  const char* name;
  std::uint32_t (*crc)(std::uint32_t, const std::uint8_t*, std::size_t);
  bool (*available)();
};
constexpr CrcWay kCrcWays[] = {
    {"crc32c/folding", kipp::Crc32cFolding, kipp::HasCrc32cFolding},
    {"crc32c/instruction", kipp::Crc32cInstruction, kipp::HasCrc32cInstruction},
    {"crc32c/table", kipp::Crc32cTable, [] { return true; }},
};

void BM_Crc32c(benchmark::State& state, Case* c, const CrcWay* way) {
  const Bytes& in = c->input->bytes;
  if (!way->available()) {
    state.SkipWithError("this machine cannot compute it this way");
    return;
  }
  for (auto _ : state) {
    std::uint32_t crc = way->crc(0, in.data(), in.size());
    benchmark::DoNotOptimize(crc);
  }
  Finish(state, *c->input, in.size());
}

void BM_Memcpy(benchmark::State& state, Case* c) {
  const Bytes& in = c->input->bytes;
  for (auto _ : state) {
    std::memcpy(c->buffers->restored.data(), in.data(), in.size());
    benchmark::ClobberMemory();
  }
  Finish(state, *c->input, in.size());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::vector<Input> inputs;
  std::vector<Codec> codecs;
  std::vector<Buffers> buffers;
  std::vector<Case> cases;  // per input: memcpy's (no codec), then one per codec
  try {
    inputs = kipp::bench::MakeInputs(false);
    codecs.push_back(Kipp(1));
    codecs.push_back(Kipp(0));
    for (unsigned threads : {1u, 0u}) {
      codecs.push_back(KippEncoder(threads, false));
      codecs.push_back(KippEncoder(threads, true));
    }
#ifdef KIPP_BENCH_ZSTD
    codecs.push_back(Zstd());
#endif
#ifdef KIPP_BENCH_LIBDEFLATE
    codecs.push_back(Libdeflate());
#endif
    buffers.reserve(inputs.size());
    cases.reserve(inputs.size() * (codecs.size() + 1));
    for (const Input& input : inputs) {
      std::size_t bound = 0;
      for (const Codec& codec : codecs) bound = std::max(bound, codec.bound(input.bytes.size()));
      Buffers& b = buffers.emplace_back(Buffers{Bytes(bound, 1), Bytes(input.bytes.size(), 1)});
      cases.push_back({&input, nullptr, &b, {}});
      for (const Codec& codec : codecs) cases.push_back(MakeCase(input, codec, b));
    }
  } catch (const std::exception& error) {
    std::cerr << "kipp_library_bench: " << error.what() << "\n";
    return 1;
  }
  // Per input: memcpy, then the codecs' compression, then their decompression.
  auto add = [](Case& c, const std::string& name, void (*run)(benchmark::State&, Case*)) {
    benchmark::RegisterBenchmark((c.input->name + "/" + name).c_str(), run, &c)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  };
  const std::size_t per_input = codecs.size() + 1;
  for (std::size_t first = 0; first < cases.size(); first += per_input) {
    add(cases[first], "memcpy", BM_Memcpy);
    for (const CrcWay& way : kCrcWays) {
      benchmark::RegisterBenchmark((cases[first].input->name + "/" + way.name).c_str(), BM_Crc32c, &cases[first], &way)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
    for (std::size_t i = 1; i < per_input; ++i)
      add(cases[first + i], cases[first + i].codec->compress_name, BM_Compress);
    for (std::size_t i = 1; i < per_input; ++i) {
      if (!cases[first + i].codec->decompress_name.empty()) {
        add(cases[first + i], cases[first + i].codec->decompress_name, BM_Decompress);
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

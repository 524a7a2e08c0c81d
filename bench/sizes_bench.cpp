// SPDX-License-Identifier: MIT
// The library on blocks of one size, from 256 B to 16 MiB, beside the peers, in memory on one
// thread: for each block size, blocks spread evenly over the mix of bench/run.sh (16 MiB of
// them in all, or one block), each compressed and restored by
//   - kipp_compress / kipp_decompress (one-shot: a new coder each call), and
//     kipp_encoder_compress / kipp_decoder_decompress on a kept coder;
//   - ZSTD_compress at level 1 / ZSTD_decompress, and ZSTD_compressCCtx / ZSTD_decompressDCtx
//     with a kept context;
//   - zlib's raw deflate with Z_HUFFMAN_ONLY (the Huffman-only coder of a peer library), with a
//     new stream each call (deflateInit2 ... deflateEnd) and with a kept one (deflateReset), and
//     inflate the same two ways (inflateReset).
//
// Build and run:
//   cmake --preset bench && cmake --build --preset bench && build/release/bench/kipp_sizes_bench
// Every row's bytes_per_second is bytes of the blocks' input per second of wall time, in both
// directions; ratio is the archives' bytes / the input's. The archives are made and checked to
// restore their blocks before anything is timed. bench/sizes_table.py makes the table and the
// plot of bench/README.md from the JSON output (--benchmark_out).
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

#ifdef KIPP_BENCH_ZSTD
#include <zstd.h>
#endif
#ifdef KIPP_BENCH_ZLIB
#include <zlib.h>
#endif

namespace {

using kipp::bench::Bytes;
using kipp::bench::kMiB;

// A codec's two calls on one block: the size written, or 0 after a failure.
using Call =
    std::function<std::size_t(const std::uint8_t* src, std::size_t n, std::uint8_t* dst, std::size_t capacity)>;

struct Codec {
  std::string compress_name;
  std::string decompress_name;
  std::function<std::size_t(std::size_t n)> bound;
  Call compress;
  Call decompress;
};

std::vector<Codec> Codecs() {
  std::vector<Codec> codecs;
  codecs.push_back({"kipp_compress", "kipp_decompress", kipp_compress_bound,
                    [](const std::uint8_t* src, std::size_t n, std::uint8_t* dst, std::size_t capacity) {
                      std::size_t written = 0;
                      return kipp_compress(src, n, dst, capacity, &written, 1) == KIPP_OK ? written : 0;
                    },
                    [](const std::uint8_t* src, std::size_t n, std::uint8_t* dst, std::size_t capacity) {
                      std::size_t written = 0;
                      return kipp_decompress(src, n, dst, capacity, &written, 1) == KIPP_OK ? written : 0;
                    }});
  std::shared_ptr<kipp_encoder> encoder(kipp_encoder_create(1), kipp_encoder_free);
  std::shared_ptr<kipp_decoder> decoder(kipp_decoder_create(1), kipp_decoder_free);
  if (!encoder || !decoder) throw std::bad_alloc();
  codecs.push_back(
      {"kipp_encoder_compress", "kipp_decoder_decompress", kipp_compress_bound,
       [encoder](const std::uint8_t* src, std::size_t n, std::uint8_t* dst, std::size_t capacity) {
         std::size_t written = 0;
         return kipp_encoder_compress(encoder.get(), src, n, dst, capacity, &written) == KIPP_OK ? written : 0;
       },
       [decoder](const std::uint8_t* src, std::size_t n, std::uint8_t* dst, std::size_t capacity) {
         std::size_t written = 0;
         return kipp_decoder_decompress(decoder.get(), src, n, dst, capacity, &written) == KIPP_OK ? written : 0;
       }});
#ifdef KIPP_BENCH_ZSTD
  codecs.push_back({"ZSTD_compress/level:1", "ZSTD_decompress", ZSTD_compressBound,
                    [](const std::uint8_t* src, std::size_t n, std::uint8_t* dst, std::size_t capacity) {
                      const std::size_t size = ZSTD_compress(dst, capacity, src, n, 1);
                      return ZSTD_isError(size) ? 0 : size;
                    },
                    [](const std::uint8_t* src, std::size_t n, std::uint8_t* dst, std::size_t capacity) {
                      const std::size_t size = ZSTD_decompress(dst, capacity, src, n);
                      return ZSTD_isError(size) ? 0 : size;
                    }});
  std::shared_ptr<ZSTD_CCtx> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  std::shared_ptr<ZSTD_DCtx> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!cctx || !dctx) throw std::bad_alloc();
  codecs.push_back({"ZSTD_compressCCtx/level:1", "ZSTD_decompressDCtx", ZSTD_compressBound,
                    [cctx](const std::uint8_t* src, std::size_t n, std::uint8_t* dst, std::size_t capacity) {
                      const std::size_t size = ZSTD_compressCCtx(cctx.get(), dst, capacity, src, n, 1);
                      return ZSTD_isError(size) ? 0 : size;
                    },
                    [dctx](const std::uint8_t* src, std::size_t n, std::uint8_t* dst, std::size_t capacity) {
                      const std::size_t size = ZSTD_decompressDCtx(dctx.get(), dst, capacity, src, n);
                      return ZSTD_isError(size) ? 0 : size;
                    }});
#endif
#ifdef KIPP_BENCH_ZLIB
  // Raw deflate (no header, no checksum), as kipp's archive has none either.
  auto deflate_into = [](z_stream& s, const std::uint8_t* src, std::size_t n, std::uint8_t* dst,
                         std::size_t capacity) -> std::size_t {
    s.next_in = const_cast<Bytef*>(src);
    s.avail_in = static_cast<uInt>(n);
    s.next_out = dst;
    s.avail_out = static_cast<uInt>(capacity);
    return deflate(&s, Z_FINISH) == Z_STREAM_END ? capacity - s.avail_out : 0;
  };
  auto inflate_into = [](z_stream& s, const std::uint8_t* src, std::size_t n, std::uint8_t* dst,
                         std::size_t capacity) -> std::size_t {
    s.next_in = const_cast<Bytef*>(src);
    s.avail_in = static_cast<uInt>(n);
    s.next_out = dst;
    s.avail_out = static_cast<uInt>(capacity);
    return inflate(&s, Z_FINISH) == Z_STREAM_END ? capacity - s.avail_out : 0;
  };
  auto deflate_init = [](z_stream& s) { return deflateInit2(&s, 1, Z_DEFLATED, -15, 8, Z_HUFFMAN_ONLY) == Z_OK; };
  auto inflate_init = [](z_stream& s) { return inflateInit2(&s, -15) == Z_OK; };
  // A bound of the raw stream of n bytes: deflateBound of a stream of these parameters.
  auto bound = [deflate_init](std::size_t n) {
    z_stream s{};
    if (!deflate_init(s)) throw std::bad_alloc();
    const std::size_t b = deflateBound(&s, static_cast<uLong>(n));
    deflateEnd(&s);
    return b;
  };
  codecs.push_back(
      {"deflate/Z_HUFFMAN_ONLY", "inflate", bound,
       [=](const std::uint8_t* src, std::size_t n, std::uint8_t* dst, std::size_t capacity) -> std::size_t {
         z_stream s{};
         if (!deflate_init(s)) return 0;
         const std::size_t size = deflate_into(s, src, n, dst, capacity);
         deflateEnd(&s);
         return size;
       },
       [=](const std::uint8_t* src, std::size_t n, std::uint8_t* dst, std::size_t capacity) -> std::size_t {
         z_stream s{};
         if (!inflate_init(s)) return 0;
         const std::size_t size = inflate_into(s, src, n, dst, capacity);
         inflateEnd(&s);
         return size;
       }});
  std::shared_ptr<z_stream> deflater(new z_stream{}, [](z_stream* s) {
    deflateEnd(s);
    delete s;
  });
  std::shared_ptr<z_stream> inflater(new z_stream{}, [](z_stream* s) {
    inflateEnd(s);
    delete s;
  });
  if (!deflate_init(*deflater) || !inflate_init(*inflater)) throw std::bad_alloc();
  codecs.push_back(
      {"deflateReset/Z_HUFFMAN_ONLY", "inflateReset", bound,
       [=](const std::uint8_t* src, std::size_t n, std::uint8_t* dst, std::size_t capacity) -> std::size_t {
         deflateReset(deflater.get());
         return deflate_into(*deflater, src, n, dst, capacity);
       },
       [=](const std::uint8_t* src, std::size_t n, std::uint8_t* dst, std::size_t capacity) -> std::size_t {
         inflateReset(inflater.get());
         return inflate_into(*inflater, src, n, dst, capacity);
       }});
#endif
  return codecs;
}

// The blocks of one size: views of the mix, spread evenly over it.
struct Blocks {
  std::string name;
  std::size_t size;
  std::vector<const std::uint8_t*> starts;
  std::uint64_t bytes() const { return std::uint64_t{size} * starts.size(); }
};

Blocks MakeBlocks(const Bytes& mix, std::size_t size, std::size_t total) {
  Blocks b;
  b.size = size;
  b.name = size >= kMiB   ? std::to_string(size / kMiB) + "MiB"
           : size >= 1024 ? std::to_string(size / 1024) + "KiB"
                          : std::to_string(size) + "B";
  const std::size_t count = std::max<std::size_t>(1, std::min(total, mix.size()) / size);
  const std::size_t stride = mix.size() / count;
  for (std::size_t k = 0; k < count; ++k) b.starts.push_back(mix.data() + k * stride);
  return b;
}

// One codec on the blocks of one size: their archives, made and checked before anything is timed.
struct Case {
  const Blocks* blocks;
  const Codec* codec;
  std::vector<Bytes> archives;
  std::uint64_t archive_bytes = 0;
  Bytes out;  // the output buffer of every call, touched once
};

Case MakeCase(const Blocks& blocks, const Codec& codec) {
  Case c{&blocks, &codec, {}, 0, Bytes(std::max(codec.bound(blocks.size), blocks.size), 1)};
  for (const std::uint8_t* start : blocks.starts) {
    const std::size_t size = codec.compress(start, blocks.size, c.out.data(), codec.bound(blocks.size));
    if (size == 0) throw std::runtime_error(blocks.name + ": " + codec.compress_name + " failed");
    c.archives.emplace_back(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(size));
    c.archive_bytes += size;
    if (codec.decompress(c.archives.back().data(), size, c.out.data(), blocks.size) != blocks.size ||
        !std::equal(start, start + blocks.size, c.out.data())) {
      throw std::runtime_error(blocks.name + ": " + codec.decompress_name + " does not restore its block");
    }
  }
  return c;
}

void Finish(benchmark::State& state, const Case& c) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(c.blocks->bytes()));
  state.counters["ratio"] = static_cast<double>(c.archive_bytes) / static_cast<double>(c.blocks->bytes());
  state.counters["blocks"] = static_cast<double>(c.blocks->starts.size());
}

void BM_Compress(benchmark::State& state, Case* c) {
  const std::size_t n = c->blocks->size, capacity = c->codec->bound(n);
  for (auto _ : state) {
    for (std::size_t k = 0; k < c->archives.size(); ++k) {
      if (c->codec->compress(c->blocks->starts[k], n, c->out.data(), capacity) != c->archives[k].size()) {
        state.SkipWithError("an archive differs from the one checked");
        return;
      }
    }
    benchmark::ClobberMemory();
  }
  Finish(state, *c);
}

void BM_Decompress(benchmark::State& state, Case* c) {
  const std::size_t n = c->blocks->size;
  for (auto _ : state) {
    for (const Bytes& archive : c->archives) {
      if (c->codec->decompress(archive.data(), archive.size(), c->out.data(), n) != n) {
        state.SkipWithError("an archive did not restore");
        return;
      }
    }
    benchmark::ClobberMemory();
  }
  Finish(state, *c);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::vector<Codec> codecs;
  Bytes mix;
  std::vector<Blocks> sizes;
  std::vector<Case> cases;
  try {
    codecs = Codecs();
    mix = kipp::bench::Mix(kipp::bench::kMixSize);
    if (mix.empty()) {
      std::cerr << "kipp_sizes_bench: this machine's files give too few bytes for the mix\n";
      return 1;
    }
    for (std::size_t size = 256; size <= 16 * kMiB; size *= 4) sizes.push_back(MakeBlocks(mix, size, 16 * kMiB));
    cases.reserve(sizes.size() * codecs.size());
    for (const Blocks& blocks : sizes) {
      for (const Codec& codec : codecs) cases.push_back(MakeCase(blocks, codec));
    }
  } catch (const std::exception& error) {
    std::cerr << "kipp_sizes_bench: " << error.what() << "\n";
    return 1;
  }
  // Per block size: the codecs' compression, then their decompression.
  auto add = [](Case& c, const std::string& name, void (*run)(benchmark::State&, Case*)) {
    benchmark::RegisterBenchmark((c.blocks->name + "/" + name).c_str(), run, &c)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  };
  for (std::size_t first = 0; first < cases.size(); first += codecs.size()) {
    for (std::size_t i = 0; i < codecs.size(); ++i) add(cases[first + i], codecs[i].compress_name, BM_Compress);
    for (std::size_t i = 0; i < codecs.size(); ++i) add(cases[first + i], codecs[i].decompress_name, BM_Decompress);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

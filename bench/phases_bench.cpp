// SPDX-License-Identifier: MIT
// The coder's passes, timed in process over inputs in memory: the encoder's counting pass
// (Encoder::CountFrom), its coding pass (Encoder::CodeFrom, after CountFrom and Build) and the
// decoder's run over a whole archive (Decoder::RunFrom), each on one thread and on all the
// processors (threads:0), on four inputs: the corpus files one after another ("text"), seeded
// random bytes, one repeated byte, and a mix of this machine's files as bench/run.sh makes it.
//
// Build and run (the bench preset is the release build directory with the benchmarks on):
//   cmake --preset bench && cmake --build --preset bench && build/release/bench/kipp_phases_bench
// The usual Google Benchmark flags apply, e.g. --benchmark_filter='Decode/mix' or
// --benchmark_repetitions=5.
//
// The passes read their input through a MemorySource and hand their output to no sink (it is
// thrown away), so the figures are the coder's own work, as the programs run it but without
// their files (bench/run.sh times the whole programs; kipp_library_bench the one-shot calls
// into buffers). Every pass gets a new coder, as a program run does: the count pass's figure
// includes starting the coder's threads; the coding pass's coder is counted and built outside
// the timed part. Throughput is in bytes of the original input for all three, in wall time.
//
// Debian's libbenchmark prints "Library was built as DEBUG": that is about the library's own
// build, not this program's, which is built with the preset's optimisation.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/inputs.h"
#include "kipp.h"
#include "lib/common/callbacks.h"
#include "lib/decode/decoder.h"
#include "lib/encode/encoder.h"

namespace {

using kipp::bench::Bytes;
using kipp::bench::Input;

struct Case {
  Input input;
  Bytes archive;
};

void Check(kipp_status status, const std::string& what) {
  if (status != KIPP_OK) throw std::runtime_error(what + ": " + kipp_status_string(status));
}

// The archive of an input, checked to restore to it before anything is timed.
Bytes Archive(const Input& input) {
  Bytes archive(kipp_compress_bound(input.bytes.size()));
  std::size_t written = 0;
  Check(kipp_compress(input.bytes.data(), input.bytes.size(), archive.data(), archive.size(), &written, 0),
        input.name + ": kipp_compress");
  archive.resize(written);
  Bytes restored(input.bytes.size());
  Check(kipp_decompress(archive.data(), archive.size(), restored.data(), restored.size(), &written, 0),
        input.name + ": kipp_decompress");
  if (written != input.bytes.size() || restored != input.bytes) {
    throw std::runtime_error(input.name + ": the archive does not restore its input");
  }
  return archive;
}

void Finish(benchmark::State& state, const Case& c) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(c.input.bytes.size()));
  state.counters["ratio"] = static_cast<double>(c.archive.size()) / static_cast<double>(c.input.bytes.size());
}

void BM_Count(benchmark::State& state, const Case* c, unsigned threads) {
  for (auto _ : state) {
    kipp::Encoder encoder(kipp::Encoder::Options{threads, false});
    kipp::MemorySource source(c->input.bytes.data(), c->input.bytes.size());
    if (kipp_status status = encoder.CountFrom(source); status != KIPP_OK) {
      state.SkipWithError(kipp_status_string(status));
      break;
    }
    benchmark::ClobberMemory();
  }
  Finish(state, *c);
}

void BM_Code(benchmark::State& state, const Case* c, unsigned threads) {
  kipp::MemorySource source(c->input.bytes.data(), c->input.bytes.size());
  for (auto _ : state) {
    state.PauseTiming();
    kipp::Encoder encoder(kipp::Encoder::Options{threads, false});
    kipp_status status = encoder.CountFrom(source);
    if (status == KIPP_OK) status = encoder.Build();
    state.ResumeTiming();
    if (status == KIPP_OK) status = encoder.CodeFrom(source);
    if (status != KIPP_OK) {
      state.SkipWithError(kipp_status_string(status));
      break;
    }
  }
  Finish(state, *c);
}

void BM_Decode(benchmark::State& state, const Case* c, unsigned threads) {
  for (auto _ : state) {
    kipp::Decoder decoder(kipp::Decoder::Options{threads, false});
    kipp::MemorySource source(c->archive.data(), c->archive.size());
    if (kipp_status status = decoder.RunFrom(source); status != KIPP_OK) {
      state.SkipWithError(kipp_status_string(status));
      break;
    }
  }
  Finish(state, *c);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::vector<Case> cases;
  try {
    for (Input& input : kipp::bench::MakeInputs(true)) {
      Bytes archive = Archive(input);
      cases.push_back({std::move(input), std::move(archive)});
    }
  } catch (const std::exception& error) {
    std::cerr << "kipp_phases_bench: " << error.what() << "\n";
    return 1;
  }
  struct Phase {
    const char* name;
    void (*run)(benchmark::State&, const Case*, unsigned);
  };
  for (const Phase& phase : {Phase{"Count", BM_Count}, Phase{"Code", BM_Code}, Phase{"Decode", BM_Decode}}) {
    for (const Case& c : cases) {
      for (unsigned threads : {1u, 2u, 4u, 0u}) {
        const std::string name = std::string(phase.name) + "/" + c.input.name + "/threads:" + std::to_string(threads);
        benchmark::RegisterBenchmark(name.c_str(), phase.run, &c, threads)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// SPDX-License-Identifier: MIT
// The hot phases of kipp and unkipp, timed in process: Encoder::CountSymbols,
// Encoder::WriteToFile (after the phases before it) and Decoder::DecodeFile (after VerifyHeader
// and CreateDecodeTable), each on three inputs: text-like (the corpus files one after another),
// seeded random bytes and one repeated byte.
//
// Build and run (the bench preset is the same build directory with the benchmarks on):
//   cmake --preset release -DKIPP_BUILD_BENCHMARKS=ON && cmake --build --preset release &&
//   build/release/bench/kipp_phases_bench
// The usual Google Benchmark flags apply, e.g. --benchmark_filter=DecodeFile/text or
// --benchmark_repetitions=5.
//
// Each input is written to a file in a temporary directory first, so the phases read it from
// the page cache through the FILE the frame would have opened. The console is a StringConsole
// and the output /dev/null, so the figures are the phases' own work with their reads, without
// the cost of the output file (bench/run.sh times the whole programs). The throughput is in
// bytes of the original file for all three phases. WriteToFile and DecodeFile run on state
// made once before the timed loop; DecodeFile gets a new Decoder for each iteration, with its
// header and code table read outside the timed part.
//
// Debian's libbenchmark prints "Library was built as DEBUG": that is about the library's own
// build, not this program's, which is built with the preset's optimisation.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "common/console.h"
#include "common/frame.h"
#include "common/status.h"
#include "lib/encoder.h"
#include "lib/decoder.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kGeneratedSize = std::size_t{8} << 20;
constexpr const char* kNull = "/dev/null";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The files of the unpacked corpus in the order of their paths; empty without the corpus.
std::string CorpusText() {
  std::vector<fs::path> paths;
  std::error_code error;
  for (fs::recursive_directory_iterator it(KIPP_BENCH_CORPUS_DIR, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file()) paths.push_back(it->path());
  }
  std::sort(paths.begin(), paths.end());
  std::string text;
  for (const fs::path& path : paths) text += ReadFile(path);
  return text;
}

std::string RandomBytes(std::size_t size) {
  std::mt19937_64 generator(1);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() >> 56);
  return bytes;
}

// The two files of a phase, opened as the frame opens them and closed at the end.
class OpenFiles {
 public:
  OpenFiles(const fs::path& input, const fs::path& output)
      : input_(input.string()), output_(output.string()) {
    files_.Input = input_.c_str();
    files_.Output = output_.c_str();
    files_.hfInput = std::fopen(files_.Input, "rb");
    files_.hfOutput = std::fopen(files_.Output, "w+b");
    if (files_.hfInput == nullptr || files_.hfOutput == nullptr) {
      Close();
      throw std::runtime_error("cannot open " + input_ + " or " + output_);
    }
  }
  ~OpenFiles() { Close(); }
  OpenFiles(const OpenFiles&) = delete;
  OpenFiles& operator=(const OpenFiles&) = delete;

  kipp::Files& files() { return files_; }

 private:
  void Close() {
    if (files_.hfInput != nullptr) std::fclose(files_.hfInput);
    if (files_.hfOutput != nullptr) std::fclose(files_.hfOutput);
    files_.hfInput = files_.hfOutput = nullptr;
  }

  std::string input_;
  std::string output_;
  kipp::Files files_;
};

void Check(const kipp::Status& status, const char* what) {
  if (!status.ok()) throw std::runtime_error(std::string(what) + " failed:" + status.message());
}

// Runs the encoder's phases up to, not including, WriteToFile.
void PrepareEncoder(kipp::Encoder& encoder) {
  Check(encoder.CountSymbols(), "CountSymbols");
  encoder.SortSymTable();
  encoder.GenFreqs();
  encoder.CreateLeaves();
  encoder.CreateTree();
  encoder.GenerateCode();
  Check(encoder.GenStats(), "GenStats");
}

struct Input {
  std::string name;
  fs::path path;
  fs::path archive;
  std::int64_t size = 0;
  double ratio = 0;  // archive size / input size
};

// The inputs and their archives in a temporary directory, removed at the end. Each archive is
// made by the encoder's phases and checked to decode to its input before anything is timed.
class Workspace {
 public:
  Workspace()
      : dir_(fs::temp_directory_path() / ("kipp_phases_bench." + std::to_string(getpid()))) {
    fs::create_directories(dir_);
    std::string text = CorpusText();
    if (text.empty()) {
      std::cerr << "no corpus in " << KIPP_BENCH_CORPUS_DIR << ": the text input is left out\n";
    } else {
      Add("text", text);
    }
    Add("random", RandomBytes(kGeneratedSize));
    Add("repeat", std::string(kGeneratedSize, 'a'));
  }
  ~Workspace() {
    std::error_code error;
    fs::remove_all(dir_, error);
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  const std::vector<Input>& inputs() const { return inputs_; }

 private:
  void Add(const std::string& name, const std::string& bytes) {
    Input input{name, dir_ / (name + ".in"), dir_ / (name + ".kipp"),
                static_cast<std::int64_t>(bytes.size())};
    WriteFile(input.path, bytes);
    {
      OpenFiles io(input.path, input.archive);
      kipp::StringConsole console;
      kipp::Encoder encoder(console, io.files());
      PrepareEncoder(encoder);
      Check(encoder.WriteToFile(), "WriteToFile");
    }
    const fs::path restored = dir_ / (name + ".out");
    {
      OpenFiles io(input.archive, restored);
      kipp::StringConsole console;
      kipp::Decoder decoder(console, io.files());
      Check(decoder.VerifyHeader(), "VerifyHeader");
      Check(decoder.CreateDecodeTable(), "CreateDecodeTable");
      Check(decoder.DecodeFile(), "DecodeFile");
    }
    if (ReadFile(restored) != bytes) throw std::runtime_error(name + ": the archive does not decode to its input");
    fs::remove(restored);
    input.ratio = static_cast<double>(fs::file_size(input.archive)) / static_cast<double>(bytes.size());
    inputs_.push_back(input);
  }

  fs::path dir_;
  std::vector<Input> inputs_;
};

void Finish(benchmark::State& state, const Input& input) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * input.size);
  state.counters["ratio"] = input.ratio;
}

void BM_CountSymbols(benchmark::State& state, const Input* input) {
  OpenFiles io(input->path, kNull);
  kipp::StringConsole console;
  kipp::Encoder encoder(console, io.files());
  for (auto _ : state) {
    console.Clear();
    if (kipp::Status status = encoder.CountSymbols(); !status.ok()) {
      state.SkipWithError(status.message().c_str());
      break;
    }
    benchmark::DoNotOptimize(encoder.SymTable);
  }
  Finish(state, *input);
}

void BM_WriteToFile(benchmark::State& state, const Input* input) {
  OpenFiles io(input->path, kNull);
  kipp::StringConsole console;
  kipp::Encoder encoder(console, io.files());
  PrepareEncoder(encoder);
  for (auto _ : state) {
    console.Clear();
    if (kipp::Status status = encoder.WriteToFile(); !status.ok()) {
      state.SkipWithError(status.message().c_str());
      break;
    }
  }
  Finish(state, *input);
}

void BM_DecodeFile(benchmark::State& state, const Input* input) {
  OpenFiles io(input->archive, kNull);
  kipp::StringConsole console;
  std::unique_ptr<kipp::Decoder> decoder;
  for (auto _ : state) {
    state.PauseTiming();
    console.Clear();
    std::fseek(io.files().hfInput, 0, SEEK_SET);
    decoder = std::make_unique<kipp::Decoder>(console, io.files());
    kipp::Status ready = decoder->VerifyHeader();
    if (ready.ok()) ready = decoder->CreateDecodeTable();
    state.ResumeTiming();
    if (!ready.ok()) {
      state.SkipWithError(ready.message().c_str());
      break;
    }
    if (kipp::Status status = decoder->DecodeFile(); !status.ok()) {
      state.SkipWithError(status.message().c_str());
      break;
    }
  }
  Finish(state, *input);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    Workspace workspace;
    for (const Input& input : workspace.inputs()) {
      benchmark::RegisterBenchmark(("CountSymbols/" + input.name).c_str(), BM_CountSymbols, &input)
          ->Unit(benchmark::kMillisecond);
    }
    for (const Input& input : workspace.inputs()) {
      benchmark::RegisterBenchmark(("WriteToFile/" + input.name).c_str(), BM_WriteToFile, &input)
          ->Unit(benchmark::kMillisecond);
    }
    for (const Input& input : workspace.inputs()) {
      benchmark::RegisterBenchmark(("DecodeFile/" + input.name).c_str(), BM_DecodeFile, &input)
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& error) {
    std::cerr << "kipp_phases_bench: " << error.what() << "\n";
    return 1;
  }
  benchmark::Shutdown();
  return 0;
}

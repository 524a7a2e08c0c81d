// SPDX-License-Identifier: MIT
// The encoder and the decoder together: arbitrary input through the phases of kipp and the
// archive through the phases of unkipp, both in-process on files of a temporary directory.
//
// The restored bytes must be the input. The encoder's table must be an archive's table: every
// code of 1 to 16 bits, no code the beginning of another, the counts those of the input; the
// header's data bit count the sum of Count x CodeLen; and the archive 9 + ceil((T + D) / 8) bytes
// long, where T is the sum of 16 + CodeLen over the entries and D the data bit count.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "common/archive.h"
#include "common/console.h"
#include "common/frame.h"
#include "fuzz/check.h"
#include "kipp/encoder.h"
#include "unkipp/decoder.h"

namespace {

namespace fs = std::filesystem;

// The three files of a run, in a directory made once and removed at exit.
struct Scratch {
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "kipp-roundtrip-XXXXXX").string();
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    dir = pattern;
    input = (dir / "input").string();
    archive = (dir / "archive").string();
    restored = (dir / "restored").string();
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  fs::path dir;
  std::string input, archive, restored;
};

std::string ReadAll(const std::string& path) {
  std::string bytes;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  FUZZ_CHECK(file != nullptr);
  char block[65536];
  std::size_t n;
  while ((n = std::fread(block, 1, sizeof block, file)) > 0) bytes.append(block, n);
  std::fclose(file);
  return bytes;
}

kipp::Files Open(const std::string& input, const std::string& output) {
  kipp::Files files;
  files.Input = input.c_str();
  files.Output = output.c_str();
  files.hfInput = std::fopen(files.Input, "rb");
  files.hfOutput = std::fopen(files.Output, "w+b");
  FUZZ_CHECK(files.hfInput != nullptr && files.hfOutput != nullptr);
  return files;
}

void Close(kipp::Files& files) {
  std::fclose(files.hfInput);
  FUZZ_CHECK(std::fclose(files.hfOutput) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch scratch;
  const std::string input(reinterpret_cast<const char*>(data), size);
  {
    std::FILE* file = std::fopen(scratch.input.c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, file) == size);
    FUZZ_CHECK(std::fclose(file) == 0);
  }

  // kipp's phases, in the order of its main.
  kipp::Files files = Open(scratch.input, scratch.archive);
  kipp::StringConsole console;
  auto encoder = std::make_unique<kipp::Encoder>(console, files);
  FUZZ_CHECK(encoder->CountSymbols().ok());
  encoder->SortSymTable();
  encoder->GenFreqs();
  encoder->CreateLeaves();
  encoder->CreateTree();
  encoder->GenerateCode();
  FUZZ_CHECK(encoder->GenStats().ok());
  FUZZ_CHECK(encoder->WriteToFile().ok());
  Close(files);

  // The table.
  const kipp::SYM_TABLE* table = encoder->SymTable;
  const int entries = encoder->NoOfSymbols;
  FUZZ_CHECK(entries >= 1 && entries <= kipp::kSymbolCount);
  std::uint64_t counted = 0, data_bits = 0, table_bits = 0;
  bool seen[kipp::kSymbolCount] = {};
  for (int i = 0; i < entries; ++i) {
    const kipp::SYM_TABLE& record = table[i];
    FUZZ_CHECK(record.CodeLen >= 1 && record.CodeLen <= kipp::kMaxCodeLen);
    FUZZ_CHECK(record.Symbol < kipp::kSymbolCount && !seen[record.Symbol]);
    seen[record.Symbol] = true;
    FUZZ_CHECK(record.Code >> record.CodeLen == 0);
    counted += record.Count;
    data_bits += std::uint64_t{record.Count} * static_cast<std::uint64_t>(record.CodeLen);
    table_bits += 16 + static_cast<std::uint64_t>(record.CodeLen);
    for (int j = 0; j < entries; ++j) {
      const kipp::SYM_TABLE& other = table[j];
      if (j == i || other.CodeLen < record.CodeLen) continue;
      FUZZ_CHECK(other.Code >> (other.CodeLen - record.CodeLen) != record.Code);
    }
  }
  FUZZ_CHECK(counted == size);
  std::size_t occurring = 0;
  for (std::size_t k = 0; k < size; ++k) FUZZ_CHECK(seen[data[k]]);
  for (bool s : seen) occurring += s ? 1 : 0;
  FUZZ_CHECK(occurring == static_cast<std::size_t>(entries) || (size == 0 && entries == 1));
  FUZZ_CHECK(encoder->compbitcount == data_bits);

  // The archive.
  const std::string archive = ReadAll(scratch.archive);
  FUZZ_CHECK(archive.size() == kipp::kHeaderSize + (table_bits + data_bits + 7) / 8);
  FUZZ_CHECK(archive.compare(0, kipp::kMagicSize, kipp::kMagic) == 0);
  std::uint32_t header_bits = 0;
  for (int k = 0; k < 4; ++k) header_bits |= std::uint32_t{static_cast<unsigned char>(archive[4 + k])} << (8 * k);
  FUZZ_CHECK(header_bits == data_bits);
  FUZZ_CHECK(static_cast<unsigned char>(archive[8]) == entries - 1);

  // unkipp's phases.
  kipp::Files back = Open(scratch.archive, scratch.restored);
  kipp::StringConsole decoder_console;
  auto decoder = std::make_unique<kipp::Decoder>(decoder_console, back);
  FUZZ_CHECK(decoder->VerifyHeader().ok());
  FUZZ_CHECK(decoder->CreateDecodeTable().ok());
  FUZZ_CHECK(decoder->DecodeFile().ok());
  Close(back);
  FUZZ_CHECK(ReadAll(scratch.restored) == input);
  return 0;
}

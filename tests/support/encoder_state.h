// SPDX-License-Identifier: MIT
// A fresh encoder whose statistics a test sets directly, and readers of the codes it gives.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/console.h"
#include "common/frame.h"
#include "kipp/encoder.h"
#include "tests/support/files.h"
#include "tests/support/run.h"

namespace kipp::test {

struct EncoderState {
  StringConsole console;
  Files files;
  Encoder encoder{console, files};

  // Sets the records as CountSymbols leaves them: record i holds byte value i and its count.
  void SetCounts(const std::array<std::uint32_t, kSymbolCount>& counts) {
    encoder.TotalCount = 0;
    encoder.NoOfSymbols = 0;
    for (int i = 0; i < kSymbolCount; ++i) {
      encoder.SymTable[i] = SYM_TABLE{};
      encoder.SymTable[i].Symbol = static_cast<std::uint16_t>(i);
      encoder.SymTable[i].Count = counts[static_cast<std::size_t>(i)];
      encoder.TotalCount += counts[static_cast<std::size_t>(i)];
      if (counts[static_cast<std::size_t>(i)] != 0) ++encoder.NoOfSymbols;
    }
  }

  // The counts of the bytes of `text`.
  void SetText(const std::string& text) {
    std::array<std::uint32_t, kSymbolCount> counts{};
    for (unsigned char c : text) ++counts[c];
    SetCounts(counts);
  }

  // The phases from the sort to the codes.
  void BuildCodes() {
    encoder.SortSymTable();
    encoder.GenFreqs();
    encoder.CreateLeaves();
    encoder.CreateTree();
    encoder.GenerateCode();
  }
};

// An encoder over an input file in a temporary directory, opened as the frame opens it, with
// an anonymous output file.
class EncoderOnFile : public EncoderState {
 public:
  explicit EncoderOnFile(const std::string& content) : path_(dir_.Write("input", content)) {
    files.Input = path_.c_str();
    files.hfInput = std::fopen(path_.c_str(), "rb");
    files.Output = "archive";
    files.hfOutput = std::tmpfile();
  }
  ~EncoderOnFile() {
    if (files.hfInput != nullptr) std::fclose(files.hfInput);
    if (files.hfOutput != nullptr) std::fclose(files.hfOutput);
  }
  EncoderOnFile(const EncoderOnFile&) = delete;
  EncoderOnFile& operator=(const EncoderOnFile&) = delete;

  const std::string& path() const { return path_; }
  std::string Output() { return Contents(files.hfOutput); }

 private:
  TempDir dir_;
  std::string path_;
};

// The code of a record as its bits, first bit first ("01").
inline std::string CodeBits(const SYM_TABLE& record) {
  std::string bits;
  for (int b = record.CodeLen - 1; b >= 0; --b) bits += ((record.Code >> b) & 1) ? '1' : '0';
  return bits;
}

}  // namespace kipp::test

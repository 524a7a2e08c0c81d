// SPDX-License-Identifier: MIT
// A fresh code builder whose counts a test sets directly; kipp's phases over a file; and
// readers of the codes they give.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "common/console.h"
#include "common/frame.h"
#include "kipp/phases.h"
#include "lib/api.h"
#include "lib/encode/code_tree.h"
#include "lib/encode/encoder.h"
#include "tests/support/files.h"
#include "tests/support/run.h"

namespace kipp::test {

struct EncoderState {
  CodeBuilder code;

  // Sets the records as the counting pass leaves them: record i holds byte value i and its count.
  void SetCounts(const std::array<std::uint32_t, kSymbolCount>& counts) {
    std::array<std::uint64_t, kSymbolCount> wide;
    for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = counts[i];
    code.SetCounts(wide);
  }

  // The counts of the bytes of `text`.
  void SetText(const std::string& text) {
    std::array<std::uint32_t, kSymbolCount> counts{};
    for (unsigned char c : text) ++counts[c];
    SetCounts(counts);
  }

  // The statistics that the encoder reports with this code.
  kipp_encoder_stats Stats() const {
    kipp_encoder_stats stats{};
    stats.input_bytes = code.TotalCount;
    for (const SYM_TABLE& record : code.SymTable) stats.symbols += record.Count != 0;
    stats.entries = std::max(stats.symbols, 1u);
    stats.table_bits = code.codetablesize;
    stats.data_bits = code.databits;
    return stats;
  }

  // The phases from the sort to the codes.
  void BuildCodes() {
    code.SortSymTable();
    code.GenFreqs();
    code.CreateLeaves();
    code.CreateTree();
    code.GenerateCode();
  }
};

// kipp's phases over an input file in a temporary directory, opened as the frame opens it,
// with an anonymous output file, on `threads` threads (1 unless given).
class EncoderOnFile {
 public:
  explicit EncoderOnFile(const std::string& content, unsigned threads = 1) : path_(dir_.Write("input", content)) {
    files.Input = path_.c_str();
    files.hfInput = std::fopen(path_.c_str(), "rb");
    files.Output = "archive";
    files.hfOutput = std::tmpfile();
    kipp = std::make_unique<Compressor>(console, files, threads);
  }
  ~EncoderOnFile() {
    kipp.reset();
    if (files.hfInput != nullptr) std::fclose(files.hfInput);
    if (files.hfOutput != nullptr) std::fclose(files.hfOutput);
  }
  EncoderOnFile(const EncoderOnFile&) = delete;
  EncoderOnFile& operator=(const EncoderOnFile&) = delete;

  // The code that the library's encoder inside the phases has built.
  const CodeBuilder& code() { return kipp->encoder()->encoder.code(); }
  const std::string& path() const { return path_; }
  std::string Output() { return Contents(files.hfOutput); }

  // The phases from the counting pass to the estimate.
  void ThroughGenStats() {
    if (!kipp->CountSymbols().ok() || !kipp->GenFreqs().ok() || !kipp->GenStats().ok()) {
      throw std::runtime_error("the first phases failed");
    }
  }

  StringConsole console;
  Files files;
  std::unique_ptr<Compressor> kipp;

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

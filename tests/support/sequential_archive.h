// SPDX-License-Identifier: MIT
// The archive that sequential coding writes for an input, made without the encoder's passes
// over the file: the bytes are counted here, the code is built from those counts by the
// encoder's tree phases, and the header, the table and the data are written with the bit
// stream BitIO<kEncoderBufferSize>, one field at a time. Given a second text, the data is its
// codes under the code of the first, as when the input changes between the passes.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "common/console.h"
#include "lib/common/archive.h"
#include "tests/reference/bitio.h"
#include "tests/support/encoder_state.h"

namespace kipp::test {

struct SequentialArchive {
  bool ok = false;  // GenStats found the data bits fit an archive
  std::string archive;
  std::string estimate;     // the console text of GenFreqs and GenStats
  std::uint32_t total = 0;  // TotalCount
  int entries = 0;          // NoOfSymbols
  std::uint32_t data_bits = 0;
  std::uint64_t table_bits = 0;
  std::array<int, kSymbolCount> length{};  // CodeLen by byte value, 0 for a value without a code

  explicit SequentialArchive(const std::string& input) : SequentialArchive(input, input) {}

  SequentialArchive(const std::string& input, const std::string& coded) {
    EncoderState state;
    std::array<std::uint32_t, kSymbolCount> counts{};
    for (unsigned char c : input) ++counts[c];
    state.SetCounts(counts);
    state.BuildCodes();
    ok = state.code.GenStats() == KIPP_OK;
    const CodeBuilder& e = state.code;
    StringConsole text;
    text.Write("\nGenerating freq...Done");
    if (ok) PrintEstimate(text, state.Stats());
    estimate = text.text();
    total = e.TotalCount;
    entries = e.NoOfSymbols;
    data_bits = e.compbitcount;

    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
    std::uint8_t header[kHeaderSize] = {'Z', 'E', 'P', 'R'};
    for (int k = 0; k < 4; ++k) header[4 + k] = static_cast<std::uint8_t>(e.compbitcount >> (8 * k));
    header[8] = static_cast<std::uint8_t>(e.NoOfSymbols - 1);
    std::fwrite(header, 1, sizeof header, file.get());
    StringConsole console;
    BitIO<kEncoderBufferSize> stream(console);
    stream.Start(file.get(), true, false);
    std::array<std::uint16_t, kSymbolCount> code{};
    for (int i = 0; i < e.NoOfSymbols; ++i) {
      const SYM_TABLE& record = e.SymTable[i];
      stream.StreamOut(record.Symbol, kEntryFieldBits);
      stream.StreamOut(static_cast<std::uint16_t>(record.CodeLen), kEntryFieldBits);
      stream.StreamOut(record.Code, record.CodeLen);
      table_bits += static_cast<std::uint64_t>(2 * kEntryFieldBits + record.CodeLen);
      code[record.Symbol] = record.Code;
      length[record.Symbol] = record.CodeLen;
    }
    for (unsigned char c : coded) stream.StreamOut(code[c], static_cast<std::int16_t>(length[c]));
    stream.End();

    std::fflush(file.get());
    std::rewind(file.get());
    char block[65536];
    std::size_t n;
    while ((n = std::fread(block, 1, sizeof block, file.get())) > 0) archive.append(block, n);
  }
};

}  // namespace kipp::test

// SPDX-License-Identifier: MIT
// The encoder and the decoder together, in memory: arbitrary input through the library's
// encoder and the archive back through its decoder.
//
// The restored bytes must be the input. The encoder's table must be an archive's table: every
// code of 1 to 16 bits, no code the beginning of another, the counts those of the input; the
// header's data bit count the sum of Count x CodeLen; and the archive 9 + ceil((T + D) / 8) bytes
// long, where T is the sum of 16 + CodeLen over the entries and D the data bit count. The
// one-shot calls, the encoder fed in pieces and the decoder fed in pieces must all give the
// same archive and the same bytes back.
#include <kipp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "lib/callbacks.h"
#include "lib/encoder.h"

namespace {

std::size_t Append(void* opaque, const void* data, std::size_t n) {
  static_cast<std::string*>(opaque)->append(static_cast<const char*>(data), n);
  return n;
}

// Piece sizes from the input's own bytes: 1 to 4096.
std::size_t PieceSize(const std::uint8_t* data, std::size_t size, std::size_t k) {
  if (size == 0) return 1;
  return 1 + (static_cast<std::size_t>(data[k % size]) * 16 + k) % 4096;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  // The encoder over the input in memory, as the programs run it over a file.
  kipp::Encoder encoder(kipp::Encoder::Options{1, false});
  std::string archive;
  encoder.SetSink({&Append, &archive});
  kipp::MemorySource source(data, size);
  FUZZ_CHECK(encoder.CountFrom(source) == KIPP_OK);
  FUZZ_CHECK(encoder.Build() == KIPP_OK);
  FUZZ_CHECK(encoder.CodeFrom(source) == KIPP_OK);

  // The table.
  const kipp::SYM_TABLE* table = encoder.SymTable;
  const int entries = encoder.NoOfSymbols;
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
  FUZZ_CHECK(encoder.compbitcount == data_bits);

  // The archive.
  FUZZ_CHECK(archive.size() == kipp::kHeaderSize + (table_bits + data_bits + 7) / 8);
  FUZZ_CHECK(archive.compare(0, kipp::kMagicSize, kipp::kMagic) == 0);
  std::uint32_t header_bits = 0;
  for (int k = 0; k < 4; ++k) header_bits |= std::uint32_t{static_cast<unsigned char>(archive[4 + k])} << (8 * k);
  FUZZ_CHECK(header_bits == data_bits);
  FUZZ_CHECK(static_cast<unsigned char>(archive[8]) == entries - 1);

  // The one-shot call, and the encoder fed in pieces, write the same archive.
  std::vector<char> buffer(kipp_compress_bound(size));
  std::size_t written = 0;
  FUZZ_CHECK(kipp_compress(data, size, buffer.data(), buffer.size(), &written, 1) == KIPP_OK);
  FUZZ_CHECK(std::string(buffer.data(), written) == archive);
  kipp::Encoder pieces(kipp::Encoder::Options{1, false});
  std::string in_pieces;
  pieces.SetSink({&Append, &in_pieces});
  for (std::size_t at = 0, k = 0; at < size; ++k) {
    const std::size_t n = std::min(PieceSize(data, size, k), size - at);
    FUZZ_CHECK(pieces.Count({data + at, n}) == KIPP_OK);
    at += n;
  }
  FUZZ_CHECK(pieces.Build() == KIPP_OK);
  for (std::size_t at = 0, k = 7; at < size; ++k) {
    const std::size_t n = std::min(PieceSize(data, size, k), size - at);
    FUZZ_CHECK(pieces.Code({data + at, n}) == KIPP_OK);
    at += n;
  }
  FUZZ_CHECK(pieces.Finish() == KIPP_OK);
  FUZZ_CHECK(in_pieces == archive);

  // The decoder restores the input: whole in memory, and fed in pieces.
  std::uint64_t bound = 0;
  FUZZ_CHECK(kipp_decompress_bound(archive.data(), archive.size(), &bound) == KIPP_OK);
  FUZZ_CHECK(bound >= size);
  std::vector<char> restored(size + 1);
  FUZZ_CHECK(kipp_decompress(archive.data(), archive.size(), restored.data(), restored.size(), &written, 1) == KIPP_OK);
  FUZZ_CHECK(written == size && std::string(restored.data(), written) == input);
  kipp_decoder* decoder = kipp_decoder_create(1);
  FUZZ_CHECK(decoder != nullptr);
  std::string back;
  kipp_decoder_set_sink(decoder, &Append, &back);
  for (std::size_t at = 0, k = 3; at < archive.size(); ++k) {
    const std::size_t n = std::min(PieceSize(data, size, k), archive.size() - at);
    FUZZ_CHECK(kipp_decoder_update(decoder, archive.data() + at, n) == KIPP_OK);
    at += n;
  }
  FUZZ_CHECK(kipp_decoder_finish(decoder) == KIPP_OK);
  kipp_decoder_free(decoder);
  FUZZ_CHECK(back == input);
  return 0;
}

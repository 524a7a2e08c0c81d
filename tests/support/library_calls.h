// SPDX-License-Identifier: MIT
// The library's one-shot calls and its streaming decoder as the tests make them: an input
// into its archive, and an archive restored whole or in pieces, with the status and the bytes.
#pragma once

#include <kipp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "tests/support/string_sink.h"

namespace kipp::test {

// The archive of `input` from kipp_compress on `threads` threads; its status in *status.
inline std::string Compress(const std::string& input, unsigned threads = 1, kipp_status* status = nullptr) {
  std::string archive(kipp_compress_bound(input.size()), '\0');
  std::size_t written = 0;
  const kipp_status s = kipp_compress(input.data(), input.size(), archive.data(), archive.size(), &written, threads);
  if (status != nullptr) *status = s;
  archive.resize(written);
  return archive;
}

struct Restored {
  kipp_status status;
  std::string bytes;
};

// kipp_decompress into a buffer of the bound, or of `capacity` bytes where that is less.
inline Restored Decompress(const std::string& archive, unsigned threads = 1,
                           std::size_t capacity = std::numeric_limits<std::size_t>::max()) {
  std::uint64_t bound = 0;
  kipp_decompress_bound(archive.data(), archive.size(), &bound);
  std::string out(std::min<std::uint64_t>(capacity, bound), '\0');
  std::size_t written = 0;
  const kipp_status status = kipp_decompress(archive.data(), archive.size(), out.data(), out.size(), &written, threads);
  out.resize(written);
  return {status, out};
}

// The streaming decoder fed the archive in pieces of `piece` bytes, then finished; a failed
// piece ends the feeding.
inline Restored DecompressInPieces(const std::string& archive, std::size_t piece, unsigned threads = 1) {
  kipp_decoder* decoder = kipp_decoder_create(threads);
  Restored restored{decoder != nullptr ? KIPP_OK : KIPP_ERROR_OUT_OF_MEMORY, {}};
  if (decoder == nullptr) return restored;
  kipp_decoder_set_sink(decoder, &AppendToString, &restored.bytes);
  for (std::size_t at = 0; at < archive.size() && restored.status == KIPP_OK; at += piece) {
    restored.status = kipp_decoder_update(decoder, archive.data() + at, std::min(piece, archive.size() - at));
  }
  if (restored.status == KIPP_OK) restored.status = kipp_decoder_finish(decoder);
  kipp_decoder_free(decoder);
  return restored;
}

}  // namespace kipp::test

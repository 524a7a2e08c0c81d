// SPDX-License-Identifier: MIT
// The ways of the round-trip fuzz targets through the library's encoder and decoder, and the
// checks they share: roundtrip_fuzz runs them all on each input, roundtrip_way_fuzz one
// encoding and one decoding.
#pragma once

#include <kipp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "lib/common/callbacks.h"
#include "lib/common/crc32c.h"
#include "lib/common/trailer.h"
#include "lib/decode/decoder.h"
#include "lib/encode/encoder.h"
#include "tests/support/failing_allocator.h"
#include "tests/support/meter_rule.h"
#include "tests/support/random.h"
#include "tests/support/string_sink.h"

namespace kipp::fuzz {

// Encodes one input by different routes, decodes the archives again, and compares results with
// FUZZ_CHECK. A Plan, seeded from the input, picks threads, piece sizes and optional paths.
// FromSource yields the reference archive, CheckTable tests it against the input and the encoder's
// code table, and the other helpers must reproduce it or restore the input from it. The Plan's
// generator is shared and moves on with each draw, so the order in which a target calls the
// helpers decides the choices a given input leads to.
constexpr std::size_t kMaxPlainOutput = 256;

// One generator makes all the choices, so the same bytes replay the same run. Adding, dropping or
// reordering a draw changes what existing corpus inputs exercise.
struct Plan {
  Plan(const std::uint8_t* data, std::size_t size) : random(kipp::test::SeedFromTail(data, size)) {
    // The second draw happens only in the one case out of four, where it gives 4 to 8 threads.
    threads = random.Chance(1, 4) ? 4 + random.Below(5) : 1;
    static constexpr std::uint32_t kPieceLimits[] = {1, 16, 256, 4096};
    piece_limit = kPieceLimits[random.Below(std::size(kPieceLimits))];
    plain = random.Chance(1, 4);
    check = random.Chance(1, 2);
  }

  // At least 1, so the loops that feed pieces move forward each time; a limit of 1 feeds single
  // bytes.
  std::size_t Piece() { return 1 + random.Below(piece_limit); }

  kipp::test::SplitMix64 random;
  unsigned threads;
  std::uint32_t piece_limit;
  bool plain;  // the plain paths run too
  bool check;  // the archive with the check trailer too
};

struct Encoded {
  std::string archive;
  kipp::test::MeterRecorder meter;
};

// The coder over the input from a source in memory.
inline Encoded FromSource(const std::uint8_t* data, std::size_t size, unsigned threads, bool plain,
                          kipp::Encoder* encoder_out = nullptr) {
  Encoded e;
  // The reference is the input's size. The callback writes to this local, which is copied into the
  // result once coding is done.
  kipp::test::MeterRecorder meter{size};
  kipp::Encoder local(kipp::Encoder::Options{threads, plain});
  // With an encoder passed in, its own options hold and `threads` and `plain` have no effect. It
  // is left with a sink and a progress callback set to this call's locals, so afterwards read its
  // code table but set both anew before running it again.
  kipp::Encoder& encoder = encoder_out != nullptr ? *encoder_out : local;
  encoder.SetSink({&kipp::test::AppendToString, &e.archive});
  encoder.SetProgress(&kipp::test::MeterRecorder::Progress, &meter);
  kipp::MemorySource source(data, size);
  // Two passes over the same source: the code is built from the counts of the first, so the order
  // is fixed.
  FUZZ_CHECK(encoder.CountFrom(source) == KIPP_OK);
  FUZZ_CHECK(encoder.Build() == KIPP_OK);
  FUZZ_CHECK(encoder.CodeFrom(source) == KIPP_OK);
  e.meter = meter;
  return e;
}

// The C encoder reading through a callback, as kipp does; with `check`, as kipp -C does.
inline Encoded ThroughCallback(const std::string& input, unsigned threads, bool check = false) {
  Encoded e;
  kipp::test::MeterRecorder meter{input.size()};
  kipp_encoder* encoder = kipp_encoder_create(threads);
  FUZZ_CHECK(encoder != nullptr);
  kipp_encoder_set_sink(encoder, &kipp::test::AppendToString, &e.archive);
  kipp_encoder_set_progress(encoder, &kipp::test::MeterRecorder::Progress, &meter);
  FUZZ_CHECK(kipp_encoder_set_check(encoder, check) == KIPP_OK);
  // The callback takes its string as an opaque non-const pointer, hence the cast; both passes get
  // the same string.
  FUZZ_CHECK(kipp_encoder_count_from(encoder, &kipp::test::ReadFromString, const_cast<std::string*>(&input)) ==
             KIPP_OK);
  FUZZ_CHECK(kipp_encoder_build(encoder) == KIPP_OK);
  FUZZ_CHECK(kipp_encoder_code_from(encoder, &kipp::test::ReadFromString, const_cast<std::string*>(&input)) == KIPP_OK);
  kipp_encoder_free(encoder);
  e.meter = meter;
  return e;
}

// The C encoder fed both passes in pieces.
inline Encoded InPieces(const std::string& input, Plan& plan) {
  Encoded e;
  kipp::test::MeterRecorder meter{input.size()};
  kipp_encoder* encoder = kipp_encoder_create(plan.threads);
  FUZZ_CHECK(encoder != nullptr);
  kipp_encoder_set_sink(encoder, &kipp::test::AppendToString, &e.archive);
  kipp_encoder_set_progress(encoder, &kipp::test::MeterRecorder::Progress, &meter);
  // For an empty input neither loop runs, and build and finish must still succeed.
  for (std::size_t at = 0; at < input.size();) {
    const std::size_t n = std::min(plan.Piece(), input.size() - at);
    FUZZ_CHECK(kipp_encoder_count(encoder, input.data() + at, n) == KIPP_OK);
    at += n;
  }
  FUZZ_CHECK(kipp_encoder_build(encoder) == KIPP_OK);
  // The same bytes again, but cut at other places, since each piece size is a new draw.
  for (std::size_t at = 0; at < input.size();) {
    const std::size_t n = std::min(plan.Piece(), input.size() - at);
    FUZZ_CHECK(kipp_encoder_code(encoder, input.data() + at, n) == KIPP_OK);
    at += n;
  }
  // Pieces don't say which is the last, so the end has to be announced; the callback route has no
  // such call.
  FUZZ_CHECK(kipp_encoder_finish(encoder) == KIPP_OK);
  kipp_encoder_free(encoder);
  e.meter = meter;
  return e;
}

// Derives the header and the archive size from the table alone. For "aab" with two 1-bit codes,
// the table takes 17 + 17 = 34 bits and the data 2 + 1 = 3, so (37 + 7) / 8 = 5 bytes follow the
// header.
inline void CheckTable(const kipp::Encoder& encoder, const std::uint8_t* data, std::size_t size,
                       const std::string& archive) {
  const kipp::SYM_TABLE* table = encoder.code().SymTable;
  const int entries = encoder.code().NoOfSymbols;
  FUZZ_CHECK(entries >= 1 && entries <= kipp::kSymbolCount);
  std::uint64_t counted = 0, data_bits = 0, table_bits = 0;
  bool seen[kipp::kSymbolCount] = {};
  for (int i = 0; i < entries; ++i) {
    const kipp::SYM_TABLE& record = table[i];
    // Checked first, because the shifts below need a length in this range.
    FUZZ_CHECK(record.CodeLen >= 1 && record.CodeLen <= kipp::kMaxCodeLen);
    FUZZ_CHECK(record.Symbol < kipp::kSymbolCount && !seen[record.Symbol]);
    seen[record.Symbol] = true;
    // No bits above the length: code 101 passes with length 3, but with length 2 the shift leaves
    // 1.
    FUZZ_CHECK(record.Code >> record.CodeLen == 0);
    counted += record.Count;
    // Widened before multiplying, so that the product can't wrap at 32 bits.
    data_bits += std::uint64_t{record.Count} * static_cast<std::uint64_t>(record.CodeLen);
    table_bits += 16 + static_cast<std::uint64_t>(record.CodeLen);
    for (int j = 0; j < entries; ++j) {
      const kipp::SYM_TABLE& other = table[j];
      // Shorter codes are skipped because that pair is tested when the roles are swapped. Equal
      // lengths shift by 0, which catches duplicates; 101 shifted by 1 gives 10 and so clashes
      // with a code 10.
      if (j == i || other.CodeLen < record.CodeLen) continue;
      FUZZ_CHECK(other.Code >> (other.CodeLen - record.CodeLen) != record.Code);
    }
  }
  FUZZ_CHECK(counted == size);
  std::size_t occurring = 0;
  for (std::size_t k = 0; k < size; ++k) FUZZ_CHECK(seen[data[k]]);
  for (bool s : seen) occurring += s ? 1 : 0;
  FUZZ_CHECK(occurring == static_cast<std::size_t>(entries) || (size == 0 && entries == 1));
  FUZZ_CHECK(encoder.code().compbitcount == data_bits);

  FUZZ_CHECK(archive.size() == kipp::kHeaderSize + (table_bits + data_bits + 7) / 8);
  FUZZ_CHECK(archive.compare(0, kipp::kMagicSize, kipp::kMagic) == 0);
  std::uint32_t header_bits = 0;
  // Lowest byte first. The cast to unsigned char keeps bytes from 0x80 up from being sign-extended
  // into the higher bits.
  for (int k = 0; k < 4; ++k) header_bits |= std::uint32_t{static_cast<unsigned char>(archive[4 + k])} << (8 * k);
  FUZZ_CHECK(header_bits == data_bits);
  // Stored less one, so that 1 to 256 entries fit in a byte.
  FUZZ_CHECK(static_cast<unsigned char>(archive[8]) == entries - 1);
}

// The C decoder reading through a callback, or fed in pieces.
inline std::string Decode(const std::string& archive, Plan& plan, bool in_pieces) {
  std::string back;
  kipp_decoder* decoder = kipp_decoder_create(plan.threads);
  FUZZ_CHECK(decoder != nullptr);
  kipp_decoder_set_sink(decoder, &kipp::test::AppendToString, &back);
  if (in_pieces) {
    // Cuts fall anywhere, inside the header and table too, and each update must still report
    // success.
    for (std::size_t at = 0; at < archive.size();) {
      const std::size_t n = std::min(plan.Piece(), archive.size() - at);
      FUZZ_CHECK(kipp_decoder_update(decoder, archive.data() + at, n) == KIPP_OK);
      at += n;
    }
    FUZZ_CHECK(kipp_decoder_finish(decoder) == KIPP_OK);
  } else {
    FUZZ_CHECK(kipp_decoder_run_from(decoder, &kipp::test::ReadFromString, const_cast<std::string*>(&archive)) ==
               KIPP_OK);
  }
  kipp_decoder_free(decoder);
  return back;
}

// kipp_compress writes the archive.
inline void CheckCompress(const std::string& input, Plan& plan, const std::string& archive) {
  std::vector<char> buffer(kipp_compress_bound(input.size()));
  std::size_t written = 0;
  FUZZ_CHECK(kipp_compress(input.data(), input.size(), buffer.data(), buffer.size(), &written, plan.threads) ==
             KIPP_OK);
  FUZZ_CHECK(std::string(buffer.data(), written) == archive);
}

// kipp_compress while its Nth allocation (1 to 60) fails: the archive, or
// KIPP_ERROR_OUT_OF_MEMORY.
inline void CheckCompressFailing(const std::string& input, Plan& plan, const std::string& archive) {
  // Allocated before the failure is armed, and the string compared below is made after its scope
  // ends, so that only kipp_compress meets the failing allocation.
  std::vector<char> buffer(kipp_compress_bound(input.size()));
  std::size_t written = 0;
  kipp_status status;
  {
    kipp::test::FailingAllocation failing(1 + static_cast<long>(plan.random.Below(60)));
    status = kipp_compress(input.data(), input.size(), buffer.data(), buffer.size(), &written, plan.threads);
  }
  if (status == KIPP_ERROR_OUT_OF_MEMORY) {
    FUZZ_CHECK(written == 0);
  } else {
    // Also the result when the call makes fewer allocations than the number drawn.
    FUZZ_CHECK(status == KIPP_OK && std::string(buffer.data(), written) == archive);
  }
}

// kipp_decompress restores the input, whose size the header's bound covers.
inline void CheckDecompress(const std::string& archive, const std::string& input, Plan& plan) {
  std::uint64_t bound = 0;
  FUZZ_CHECK(kipp_decompress_bound(archive.data(), archive.size(), &bound) == KIPP_OK);
  FUZZ_CHECK(bound >= input.size());
  // One byte more than needed, so that an empty input still has a real buffer to point to.
  std::vector<char> restored(input.size() + 1);
  std::size_t written = 0;
  FUZZ_CHECK(kipp_decompress(archive.data(), archive.size(), restored.data(), restored.size(), &written,
                             plan.threads) == KIPP_OK);
  FUZZ_CHECK(std::string(restored.data(), written) == input);
}

// The plain decoder, which is slow, restores the input's first kMaxPlainOutput bytes into a
// buffer of that size.
inline void CheckPlainDecode(const std::string& archive, const std::string& input, Plan& plan) {
  kipp::Decoder slow(kipp::Decoder::Options{plan.threads, true});
  const std::size_t first = std::min(input.size(), kMaxPlainOutput);
  std::vector<char> restored(first + 1);
  // The limit is `first`, without the spare byte, so a longer input must run out of room.
  slow.SetMemoryOutput(reinterpret_cast<std::uint8_t*>(restored.data()), first);
  kipp::MemorySource source(reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size());
  const kipp_status status = slow.RunFrom(source);
  // An input of 300 bytes stops with 256 restored and the too-small status; one of exactly 256
  // ends with KIPP_OK.
  FUZZ_CHECK(status == (input.size() > first ? KIPP_ERROR_DST_TOO_SMALL : KIPP_OK));
  FUZZ_CHECK(slow.Info().restored == first && input.compare(0, first, restored.data(), first) == 0);
}

// With the check trailer: the archive, then the input's size and CRC-32C; every way of
// decoding checks it, and finds a changed CRC.
inline void CheckTrailer(const std::string& input, Plan& plan, const std::string& archive) {
  const std::string checked = ThroughCallback(input, plan.threads, true).archive;
  std::uint8_t trailer[kipp::kTrailerSize];
  // Computed here from the input, independently of the encoder's passes.
  kipp::WriteTrailer({input.size(), kipp::Crc32c(0, reinterpret_cast<const std::uint8_t*>(input.data()), input.size())},
                     trailer);
  FUZZ_CHECK(checked == archive + std::string(reinterpret_cast<const char*>(trailer), sizeof trailer));
  std::uint64_t bound = 0;
  // Equal here, where CheckDecompress accepts a larger bound: the trailer records the exact size.
  FUZZ_CHECK(kipp_decompress_bound(checked.data(), checked.size(), &bound) == KIPP_OK && bound == input.size());
  std::vector<char> restored(input.size() + 1);
  std::size_t written = 0;
  // The room given is exactly the input's size, which must be enough.
  FUZZ_CHECK(kipp_decompress(checked.data(), checked.size(), restored.data(), input.size(), &written, plan.threads) ==
             KIPP_OK);
  FUZZ_CHECK(std::string(restored.data(), written) == input);
  FUZZ_CHECK(Decode(checked, plan, false) == input);
  FUZZ_CHECK(Decode(checked, plan, true) == input);
  std::string damaged = checked;
  // Flips one bit in the trailer's last byte; table and data stay intact, so the check has to be
  // what fails.
  damaged.back() = static_cast<char>(damaged.back() ^ 1);
  FUZZ_CHECK(kipp_decompress(damaged.data(), damaged.size(), restored.data(), input.size(), &written, plan.threads) ==
             KIPP_ERROR_CHECK);
}

}  // namespace kipp::fuzz

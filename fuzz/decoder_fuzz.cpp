// SPDX-License-Identifier: MIT
// The decoder against its literal reference: arbitrary archive bytes through every way the
// library takes an archive, and through the slow reference decoder of the tests.
//
//   - read through a callback, as unkipp reads it (ProductionDecode: unkipp's phases over
//     kipp_decoder_run_from): the same console text, restored bytes (also those written before
//     a failure), note for standard error and outcome as the reference;
//   - fed in pieces (kipp_decoder_update, kipp_decoder_finish);
//   - whole in memory (kipp_decompress): the bytes the reference restores and the status its
//     ending stands for; into a buffer too small for them, the bytes that fit and
//     KIPP_ERROR_DST_TOO_SMALL;
//   - with the coder's plain path forced (Decoder::Options::plain), read one of the three ways;
//     as slow as the reference, it restores kMaxPlainOutput bytes at most: beyond, it and the
//     fast path restore into a buffer of that size, and must stop alike;
//   - through a source that shrinks, grows or changes after its first reads;
//   - whole in memory while the Nth allocation fails.
// The library's ways must agree among themselves in the bytes, the status and the calls of a
// progress callback that is the decoding meter with the archive's size as its reference.
//
// The archive is the whole input. What else a run needs comes from the input's size and last
// bytes, which decide little of the decoding (they are mostly past the data bits): the threads
// (1, or 4 to 8 for a quarter of the inputs, the same for every way), the sizes of the pieces,
// the way of the plain run and the small buffer's size.
//
// Every code takes at least one bit, so no archive restores more bytes than it has bits; the
// reference is still bounded to kMaxOutput bytes so that each run stays fast. Where it stops
// there, what it has written must begin what the decoder writes, and the library's ways are
// compared with each other only.
#include "fuzz/decoder_ways.h"

using namespace kipp::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string archive(reinterpret_cast<const char*>(data), size);
  Plan plan(data, size);

  // Read through a callback, against the reference.
  const DecodeOutcome expected = kipp::reference::ReferenceDecode(archive, kMaxOutput);
  const Run from_source = ThroughThePrograms(archive, plan, expected);

  const Run pieces = InPieces(archive, plan);
  CheckSame(pieces, from_source);
  CheckSameProgress(pieces, from_source);

  const std::size_t capacity = Capacity(archive, from_source);
  CheckSame(Decompress(archive, plan.threads, capacity), from_source);
  CheckChangingSource(archive, plan, from_source);
  CheckFailingAllocation(archive, plan, from_source, capacity);

  // The plain path against the fast ones. It is as slow as the reference: an archive that
  // restores more than kMaxPlainOutput bytes is restored into a buffer of that size by both,
  // which must then stop alike, with the bytes that fit and the calls of their cycles.
  if (from_source.bytes.size() <= kMaxPlainOutput) {
    const Run plain = Plain(archive, plan, capacity);
    CheckSame(plain, from_source);
    CheckSameProgress(plain, from_source);
    if (!from_source.bytes.empty() && plan.random.Chance(1, 4)) {
      const std::size_t small = plan.random.Below(static_cast<std::uint32_t>(from_source.bytes.size()));
      const Run cut = Decompress(archive, plan.threads, small);
      FUZZ_CHECK(cut.status == KIPP_ERROR_DST_TOO_SMALL);
      FUZZ_CHECK(cut.bytes.size() == small && from_source.bytes.compare(0, small, cut.bytes) == 0);
    }
  } else {
    const Run plain = InMemory(archive, plan.threads, true, kMaxPlainOutput);
    FUZZ_CHECK(plain.status == KIPP_ERROR_DST_TOO_SMALL);
    FUZZ_CHECK(plain.bytes.size() == kMaxPlainOutput &&
               from_source.bytes.compare(0, kMaxPlainOutput, plain.bytes) == 0);
    FUZZ_CHECK(plain.progress.size() <= from_source.progress.size() &&
               std::equal(plain.progress.begin(), plain.progress.end(), from_source.progress.begin()));
    const Run fast = InMemory(archive, plan.threads, false, kMaxPlainOutput);
    CheckSame(fast, plain);
    CheckSameProgress(fast, plain);
  }
  return 0;
}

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
//     fast path restore into a buffer of that size, and must stop alike.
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
#include <kipp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/console.h"
#include "fuzz/check.h"
#include "lib/common/callbacks.h"
#include "lib/decode/decoder.h"
#include "tests/reference/literal_decoder.h"
#include "tests/support/changing_source.h"
#include "tests/support/failing_allocator.h"
#include "tests/support/random.h"
#include "tests/support/string_sink.h"
#include "unkipp/phases.h"

namespace {

constexpr std::uint64_t kMaxOutput = 1024;
constexpr std::size_t kMaxPlainOutput = 256;

using kipp::reference::DecodeOutcome;
using kipp::reference::LibraryRun;

// One run of the library's decoder: what it restored, its status and its progress calls.
struct Run {
  std::string bytes;
  kipp_status status = KIPP_OK;
  std::vector<std::uint64_t> progress;
  std::uint64_t expected = 0;
};

// The decoding meter, drawn on a console of its own, its calls noted in a Run.
struct Meter {
  explicit Meter(std::size_t archive_size)
      : meter{console, kipp::MeterReference{nullptr, -1, 0, static_cast<std::int64_t>(archive_size)}, std::nullopt} {}

  static std::uint64_t Progress(void* opaque, std::uint64_t done, std::uint64_t expected) {
    auto* self = static_cast<Meter*>(opaque);
    self->run->progress.push_back(done);
    self->run->expected = expected;
    return kipp::DecodingMeter::Progress(&self->meter, done, expected);
  }

  kipp::StringConsole console;
  kipp::DecodingMeter meter;
  Run* run = nullptr;
};

// The choices of a run, from the input's size and its last 8 bytes.
struct Plan {
  explicit Plan(const std::uint8_t* data, std::size_t size) : random(kipp::test::SeedFromTail(data, size)) {
    threads = random.Chance(1, 4) ? 4 + random.Below(5) : 1;
    static constexpr std::uint32_t kPieceLimits[] = {1, 4, 16, 64, 512, 4096, 65536};
    piece_limit = kPieceLimits[random.Below(std::size(kPieceLimits))];
    plain_way = random.Below(3);
  }

  std::size_t Piece() { return 1 + random.Below(piece_limit); }

  kipp::test::SplitMix64 random;
  unsigned threads;
  std::uint32_t piece_limit;
  unsigned plain_way;  // 0: from a source, 1: in pieces, 2: whole in memory
};

// The status that the reference's ending stands for.
kipp_status ReferenceStatus(const DecodeOutcome& reference, std::size_t size) {
  if (reference.ok) return KIPP_OK;
  // The bit stream ran dry: inside the table or before the data bits end.
  if (!reference.note.empty()) return KIPP_ERROR_TRUNCATED;
  const std::string& text = reference.console;
  auto ends_with = [&](const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  };
  // Bits that begin no code, or the last bits of an archive cut short.
  if (ends_with("\nLogical Error")) return reference.ran_short ? KIPP_ERROR_TRUNCATED : KIPP_ERROR_NO_MATCH;
  if (ends_with(" , Cannot write")) return KIPP_ERROR_BAD_TABLE;
  if (ends_with("\nNot ZEPR archive") || ends_with("\nUnable to read header")) return KIPP_ERROR_NOT_ARCHIVE;
  // The bit stream had no byte to start with: a header cut short, or nothing behind it.
  FUZZ_CHECK(ends_with("\nError reading from input stream"));
  return size < kipp::kHeaderSize ? KIPP_ERROR_NOT_ARCHIVE : KIPP_ERROR_TRUNCATED;
}

Run InPieces(const std::string& archive, Plan& plan) {
  Run run;
  Meter meter(archive.size());
  meter.run = &run;
  kipp_decoder* decoder = kipp_decoder_create(plan.threads);
  FUZZ_CHECK(decoder != nullptr);
  kipp_decoder_set_sink(decoder, &kipp::test::AppendToString, &run.bytes);
  kipp_decoder_set_progress(decoder, &Meter::Progress, &meter);
  for (std::size_t at = 0; at < archive.size() && run.status == KIPP_OK;) {
    const std::size_t n = std::min(plan.Piece(), archive.size() - at);
    run.status = kipp_decoder_update(decoder, archive.data() + at, n);
    at += n;
  }
  // A run that has ended keeps its status.
  const kipp_status finished = kipp_decoder_finish(decoder);
  FUZZ_CHECK(run.status == KIPP_OK || finished == run.status);
  run.status = finished;
  kipp_decoder_free(decoder);
  return run;
}

// The coder object (the plain path or the fast ones) over the archive whole in memory, into
// `capacity` bytes.
Run InMemory(const std::string& archive, unsigned threads, bool plain, std::size_t capacity) {
  Run run;
  Meter meter(archive.size());
  meter.run = &run;
  kipp::Decoder decoder(kipp::Decoder::Options{threads, plain});
  decoder.SetProgress(&Meter::Progress, &meter);
  std::vector<std::uint8_t> out(capacity + 1);
  decoder.SetMemoryOutput(out.data(), capacity);
  kipp::MemorySource source(reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size());
  run.status = decoder.RunFrom(source);
  run.bytes.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(decoder.Info().restored));
  return run;
}

// The plain path, the archive read the plan's way.
Run Plain(const std::string& archive, Plan& plan, std::size_t capacity) {
  if (plan.plain_way == 2) return InMemory(archive, plan.threads, true, capacity);
  Run run;
  Meter meter(archive.size());
  meter.run = &run;
  kipp::Decoder decoder(kipp::Decoder::Options{plan.threads, true});
  decoder.SetProgress(&Meter::Progress, &meter);
  decoder.SetSink({&kipp::test::AppendToString, &run.bytes});
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(archive.data());
  if (plan.plain_way == 0) {
    kipp::MemorySource source(bytes, archive.size());
    run.status = decoder.RunFrom(source);
    return run;
  }
  for (std::size_t at = 0; at < archive.size() && run.status == KIPP_OK;) {
    const std::size_t n = std::min(plan.Piece(), archive.size() - at);
    run.status = decoder.Update({bytes + at, n});
    at += n;
  }
  run.status = decoder.Finish();
  return run;
}

// kipp_decompress into `capacity` bytes.
Run Decompress(const std::string& archive, unsigned threads, std::size_t capacity) {
  std::vector<char> out(capacity + 1);
  std::size_t written = 0;
  Run run;
  run.status = kipp_decompress(archive.data(), archive.size(), capacity == 0 ? nullptr : out.data(), capacity,
                               &written, threads);
  FUZZ_CHECK(written <= capacity);
  run.bytes.assign(out.data(), written);
  return run;
}

// The archive read through a source that changes after its first reads (0 to 5 of them): cut
// to a prefix, grown from a prefix to the whole, or rewritten from some byte on. Read on the
// plan's threads, in stretches and slices however small the archive. Nothing is read past the
// bytes that the reads return: a cut or grown archive restores the bytes of the whole, or the
// first of them, with the whole's status or KIPP_ERROR_TRUNCATED (KIPP_ERROR_NOT_ARCHIVE when
// what was there of the header was cut); a rewritten one restores at most a byte a bit.
void CheckChangingSource(const std::string& archive, Plan& plan, const Run& whole) {
  const unsigned shape = plan.random.Below(3);
  const std::size_t at = plan.random.Below(static_cast<std::uint32_t>(archive.size() + 1));
  kipp::test::ChangingSource source;
  source.calls = static_cast<int>(plan.random.Below(6));
  source.first = shape == 1 ? archive.substr(0, at) : archive;
  source.then = shape == 0 ? archive.substr(0, at) : archive;
  if (shape == 2) {
    for (std::size_t k = at; k < archive.size(); k += 1 + plan.random.Below(8)) {
      source.then[k] = static_cast<char>(source.then[k] ^ (1 + plan.random.Below(255)));
    }
  }
  kipp::Decoder::Options options{plan.threads, false};
  options.split_from_bits = 0;
  kipp::Decoder decoder(options);
  Run run;
  decoder.SetSink({&kipp::test::AppendToString, &run.bytes});
  kipp::CallbackSource callback(&kipp::test::ChangingSource::Read, &source);
  run.status = decoder.RunFrom(callback);
  FUZZ_CHECK(run.bytes.size() <= 8 * archive.size());
  if (shape == 2) return;
  FUZZ_CHECK(run.bytes.size() <= whole.bytes.size() && whole.bytes.compare(0, run.bytes.size(), run.bytes) == 0);
  FUZZ_CHECK(run.status == whole.status || run.status == KIPP_ERROR_TRUNCATED || run.status == KIPP_ERROR_NOT_ARCHIVE);
  if (run.status == KIPP_OK) FUZZ_CHECK(run.bytes == whole.bytes);
}

// kipp_decompress while the Nth allocation (1 to 40) fails: the whole run's result, or
// KIPP_ERROR_OUT_OF_MEMORY with the first of its bytes.
void CheckFailingAllocation(const std::string& archive, Plan& plan, const Run& whole, std::size_t capacity) {
  const long n = 1 + static_cast<long>(plan.random.Below(40));
  std::vector<char> out(capacity + 1);
  std::size_t written = 0;
  kipp_status status;
  {
    kipp::test::FailingAllocation failing(n);
    status = kipp_decompress(archive.data(), archive.size(), capacity == 0 ? nullptr : out.data(), capacity, &written,
                             plan.threads);
  }
  FUZZ_CHECK(written <= whole.bytes.size() && whole.bytes.compare(0, written, out.data(), written) == 0);
  if (status != KIPP_ERROR_OUT_OF_MEMORY) FUZZ_CHECK(status == whole.status && written == whole.bytes.size());
}

void CheckSame(const Run& got, const Run& want) {
  FUZZ_CHECK(got.status == want.status);
  FUZZ_CHECK(got.bytes == want.bytes);
}

void CheckSameProgress(const Run& got, const Run& want) {
  FUZZ_CHECK(got.progress == want.progress);
  FUZZ_CHECK(got.expected == want.expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string archive(reinterpret_cast<const char*>(data), size);
  Plan plan(data, size);

  // Read through a callback, against the reference.
  const DecodeOutcome expected = kipp::reference::ReferenceDecode(archive, kMaxOutput);
  LibraryRun library;
  const DecodeOutcome got = kipp::reference::ProductionDecode(archive, plan.threads, &library);
  FUZZ_CHECK(got.output.size() <= size * 8);
  if (expected.capped) {
    FUZZ_CHECK(got.output.size() >= kMaxOutput);
    FUZZ_CHECK(got.output.compare(0, expected.output.size(), expected.output) == 0);
    FUZZ_CHECK(got.console.compare(0, expected.console.size(), expected.console) == 0);
  } else {
    FUZZ_CHECK(got.ok == expected.ok);
    FUZZ_CHECK(got.note == expected.note);
    FUZZ_CHECK(got.console == expected.console);
    FUZZ_CHECK(got.output == expected.output);
    // A note stands for a bit stream that ran dry, which a complete run never meets.
    FUZZ_CHECK(!(got.ok && !got.note.empty()));
  }

  // The library's other ways, against that run. When the program's header check refused the
  // archive, the library was not run; it must refuse it too, before any progress.
  Run from_source;
  from_source.bytes = got.output;
  from_source.progress = library.progress;
  from_source.expected = library.expected;
  if (library.ran) {
    from_source.status = static_cast<kipp_status>(library.status);
  } else {
    FUZZ_CHECK(!expected.capped);
    from_source.status = ReferenceStatus(expected, size);
    FUZZ_CHECK(from_source.status == KIPP_ERROR_NOT_ARCHIVE);
  }
  if (!expected.capped) FUZZ_CHECK(from_source.status == ReferenceStatus(expected, size));

  const Run pieces = InPieces(archive, plan);
  CheckSame(pieces, from_source);
  CheckSameProgress(pieces, from_source);

  // Every restored byte takes a data bit and a bit of the archive.
  std::uint64_t bound = 0;
  const kipp_status bounded = kipp_decompress_bound(archive.data(), archive.size(), &bound);
  FUZZ_CHECK(bounded == KIPP_OK || (bounded == KIPP_ERROR_NOT_ARCHIVE && from_source.status == KIPP_ERROR_NOT_ARCHIVE));
  const std::size_t capacity = static_cast<std::size_t>(std::min<std::uint64_t>(bound, 8 * std::uint64_t{size}));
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
    FUZZ_CHECK(plain.bytes.size() == kMaxPlainOutput && from_source.bytes.compare(0, kMaxPlainOutput, plain.bytes) == 0);
    FUZZ_CHECK(plain.progress.size() <= from_source.progress.size() &&
               std::equal(plain.progress.begin(), plain.progress.end(), from_source.progress.begin()));
    const Run fast = InMemory(archive, plan.threads, false, kMaxPlainOutput);
    CheckSame(fast, plain);
    CheckSameProgress(fast, plain);
  }
  return 0;
}

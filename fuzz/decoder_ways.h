// SPDX-License-Identifier: MIT
// The ways of the decoder fuzz targets into the library's decoder, and the checks they share:
// decoder_fuzz runs them all on each archive, decoder_way_fuzz one of them.
#pragma once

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

namespace kipp::fuzz {

constexpr std::uint64_t kMaxOutput = 1024;
constexpr std::size_t kMaxPlainOutput = 256;

using reference::DecodeOutcome;
using reference::LibraryRun;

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
inline kipp_status ReferenceStatus(const DecodeOutcome& reference, std::size_t size) {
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

inline Run InPieces(const std::string& archive, Plan& plan) {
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
inline Run InMemory(const std::string& archive, unsigned threads, bool plain, std::size_t capacity) {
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
inline Run Plain(const std::string& archive, Plan& plan, std::size_t capacity) {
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
inline Run Decompress(const std::string& archive, unsigned threads, std::size_t capacity) {
  std::vector<char> out(capacity + 1);
  std::size_t written = 0;
  Run run;
  run.status = kipp_decompress(archive.data(), archive.size(), capacity == 0 ? nullptr : out.data(), capacity, &written,
                               threads);
  FUZZ_CHECK(written <= capacity);
  run.bytes.assign(out.data(), written);
  return run;
}

// The archive read through a source that changes after its first reads (0 to 5 of them): cut
// to a prefix, grown from a prefix to the whole, or rewritten from some byte on. Read on the
// plan's threads, in stretches and slices however small the archive. Nothing is read past the
// bytes that the reads return, and no bytes are decoded from bits that a read has not given
// or that a later read no longer gives: a cut or grown archive restores the first bytes of the
// whole's or of the prefix's restoring (which differ where the prefix's last windows are
// short), with the status of one of them or KIPP_ERROR_TRUNCATED; a rewritten one restores at
// most a byte a bit.
inline void CheckChangingSource(const std::string& archive, Plan& plan, const Run& whole) {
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
  const std::string prefix = archive.substr(0, at);
  const Run cut = Decompress(prefix, plan.threads, 8 * prefix.size());
  auto begins = [&](const Run& other) {
    return run.bytes.size() <= other.bytes.size() && other.bytes.compare(0, run.bytes.size(), run.bytes) == 0;
  };
  FUZZ_CHECK(begins(whole) || begins(cut));
  FUZZ_CHECK(run.status == whole.status || run.status == cut.status || run.status == KIPP_ERROR_TRUNCATED);
  if (run.status == KIPP_OK) FUZZ_CHECK(run.bytes == whole.bytes || run.bytes == cut.bytes);
}

// kipp_decompress while the Nth allocation (1 to 40) fails: the whole run's result, or
// KIPP_ERROR_OUT_OF_MEMORY with the first of its bytes.
inline void CheckFailingAllocation(const std::string& archive, Plan& plan, const Run& whole, std::size_t capacity) {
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

// The archive read through a callback as unkipp reads it (unkipp's phases over
// kipp_decoder_run_from), against the reference's outcome `expected`: the same console text,
// restored bytes, note and outcome (the reference stops at kMaxOutput bytes: past them, it must
// begin what the library restores). Returns the library's run, for the other ways.
inline Run ThroughThePrograms(const std::string& archive, const Plan& plan, const DecodeOutcome& expected) {
  const std::size_t size = archive.size();
  LibraryRun library;
  const DecodeOutcome got = reference::ProductionDecode(archive, plan.threads, &library);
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
  // When the program's header check refused the archive, the library was not run; it must
  // refuse it too, before any progress.
  Run run;
  run.bytes = got.output;
  run.progress = library.progress;
  run.expected = library.expected;
  if (library.ran) {
    run.status = static_cast<kipp_status>(library.status);
  } else {
    FUZZ_CHECK(!expected.capped);
    run.status = ReferenceStatus(expected, size);
    FUZZ_CHECK(run.status == KIPP_ERROR_NOT_ARCHIVE);
  }
  if (!expected.capped) FUZZ_CHECK(run.status == ReferenceStatus(expected, size));
  return run;
}

// Room for every byte an archive can restore: each takes a data bit and a bit of the archive.
inline std::size_t Capacity(const std::string& archive, const Run& run) {
  std::uint64_t bound = 0;
  const kipp_status bounded = kipp_decompress_bound(archive.data(), archive.size(), &bound);
  FUZZ_CHECK(bounded == KIPP_OK || (bounded == KIPP_ERROR_NOT_ARCHIVE && run.status == KIPP_ERROR_NOT_ARCHIVE));
  return static_cast<std::size_t>(std::min<std::uint64_t>(bound, 8 * std::uint64_t{archive.size()}));
}

inline void CheckSame(const Run& got, const Run& want) {
  FUZZ_CHECK(got.status == want.status);
  FUZZ_CHECK(got.bytes == want.bytes);
}

inline void CheckSameProgress(const Run& got, const Run& want) {
  FUZZ_CHECK(got.progress == want.progress);
  FUZZ_CHECK(got.expected == want.expected);
}

}  // namespace kipp::fuzz

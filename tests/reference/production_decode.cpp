// SPDX-License-Identifier: MIT
// ProductionDecode: unkipp's phases run in memory over the library, reported like ReferenceDecode.
#include <kipp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/console.h"
#include "tests/reference/literal_decoder.h"
#include "tests/support/string_sink.h"
#include "unkipp/phases.h"

namespace kipp::reference {

namespace {

// The name of the archive in the messages.
constexpr char kArchiveName[] = "archive";

// The decoding meter, its calls noted.
struct NotedMeter {
  DecodingMeter meter;
  LibraryRun* run;

  // `opaque` must point to a NotedMeter. The call is recorded first, then handed to the wrapped
  // meter, whose return value goes back to the library unchanged.
  static std::uint64_t Progress(void* opaque, std::uint64_t done, std::uint64_t expected) {
    auto* self = static_cast<NotedMeter*>(opaque);
    if (self->run != nullptr) {
      self->run->progress.push_back(done);
      self->run->expected = expected;
    }
    return DecodingMeter::Progress(&self->meter, done, expected);
  }
};

}  // namespace

DecodeOutcome ProductionDecode(const std::string& archive_bytes, unsigned threads, LibraryRun* run) {
  // Clears what an earlier run left in a reused object; `ran` stays false if the header check
  // fails.
  if (run != nullptr) *run = LibraryRun{};
  StringConsole console;
  DecodeOutcome outcome;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(archive_bytes.data());
  // This decoder serves the header check only; a second one decodes, reading the archive from its
  // source.
  std::unique_ptr<kipp_decoder, void (*)(kipp_decoder*)> probe(kipp_decoder_create(1), &kipp_decoder_free);
  if (!probe) throw std::bad_alloc();
  // The length is capped by the archive's own size, so a 5-byte archive passes 5 bytes and nothing
  // past its end is read.
  Status status = VerifyHeader(console, probe.get(), bytes, std::min<std::size_t>(archive_bytes.size(), kHeaderBytes));
  if (status.ok()) {
    std::unique_ptr<kipp_decoder, void (*)(kipp_decoder*)> decoder(kipp_decoder_create(threads), &kipp_decoder_free);
    if (!decoder) throw std::bad_alloc();
    kipp_decoder_set_sink(decoder.get(), &kipp::test::AppendToString, &outcome.output);
    // The decoder gets this object's address, so it must stay alive until the run returns.
    NotedMeter meter{
        {console, MeterReference{nullptr, -1, 0, static_cast<std::int64_t>(archive_bytes.size())}, std::nullopt}, run};
    kipp_decoder_set_progress(decoder.get(), &NotedMeter::Progress, &meter);
    const kipp_status result =
        kipp_decoder_run_from(decoder.get(), &kipp::test::ReadFromString, const_cast<std::string*>(&archive_bytes));
    if (run != nullptr) {
      run->ran = true;
      run->status = result;
    }
    kipp_decoder_info info;
    kipp_decoder_get_info(decoder.get(), &info);
    // The qualified name is needed: inside kipp::reference, plain DecodeOutcome is the struct
    // returned here.
    status =
        kipp::DecodeOutcome(result, info, kipp_decoder_unmatched(decoder.get()) != 0, kArchiveName, "restored", 0, 0);
  }
  outcome.ok = status.ok();
  const std::string named = std::string(kArchiveName) + ": ";
  // Strips the leading "archive: " (9 characters); a note without it, or an empty one, is kept as
  // it is.
  outcome.note = status.note().starts_with(named) ? status.note().substr(named.size()) : status.note();
  outcome.console = console.text() + status.message();
  return outcome;
}

}  // namespace kipp::reference

// SPDX-License-Identifier: MIT
// The decoder against its literal reference: arbitrary archive bytes through the phases of unkipp
// in-process and through the slow reference decoder of the tests, which must agree in the console
// text, the restored bytes (also those written before a failure), the note for standard error and
// whether the run completes.
//
// Every code takes at least one bit, so no archive restores more bytes than it has bits; the
// reference is still bounded to kMaxOutput bytes so that each run stays fast. Where it stops
// there, what it has written must begin what the decoder writes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "tests/reference/literal_decoder.h"

namespace {

constexpr std::uint64_t kMaxOutput = 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string archive(reinterpret_cast<const char*>(data), size);
  const kipp::reference::DecodeOutcome expected = kipp::reference::ReferenceDecode(archive, kMaxOutput);
  const kipp::reference::DecodeOutcome got = kipp::reference::ProductionDecode(archive);
  FUZZ_CHECK(got.output.size() <= size * 8);
  if (expected.capped) {
    FUZZ_CHECK(got.output.size() >= kMaxOutput);
    FUZZ_CHECK(got.output.compare(0, expected.output.size(), expected.output) == 0);
    FUZZ_CHECK(got.console.compare(0, expected.console.size(), expected.console) == 0);
    return 0;
  }
  FUZZ_CHECK(got.ok == expected.ok);
  FUZZ_CHECK(got.note == expected.note);
  FUZZ_CHECK(got.console == expected.console);
  FUZZ_CHECK(got.output == expected.output);
  // A note stands for a bit stream that ran dry, which a complete run never meets.
  FUZZ_CHECK(!(got.ok && !got.note.empty()));
  return 0;
}

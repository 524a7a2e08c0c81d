// SPDX-License-Identifier: MIT
// The decoder against its literal reference, one way a run: decoder_fuzz's ways in turn, the
// way chosen from the input's size and last bytes, each against the reference's outcome alone
// (the bytes it restores and the status its ending stands for; the ways' progress calls are
// compared with each other by decoder_fuzz only). A run then costs the reference and one
// decoding, where decoder_fuzz pays for six, with the tables each builds: about six times as
// many inputs a second reach the library's paths.
#include "fuzz/decoder_ways.h"

using namespace kipp::fuzz;

namespace {

// A run of one way against the reference: the same bytes and status; where the reference
// stopped at kMaxOutput bytes, what it restored begins the run's bytes.
void CheckAgainst(const Run& run, const DecodeOutcome& expected, std::size_t size) {
  if (expected.capped) {
    FUZZ_CHECK(run.bytes.size() >= kMaxOutput);
    FUZZ_CHECK(run.bytes.compare(0, expected.output.size(), expected.output) == 0);
    return;
  }
  FUZZ_CHECK(run.status == ReferenceStatus(expected, size));
  FUZZ_CHECK(run.bytes == expected.output);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string archive(reinterpret_cast<const char*>(data), size);
  Plan plan(data, size);
  const DecodeOutcome expected = kipp::reference::ReferenceDecode(archive, kMaxOutput);
  // The reference's run as a library run would be, where it was not stopped.
  Run whole;
  whole.bytes = expected.output;
  whole.status = expected.capped ? KIPP_OK : ReferenceStatus(expected, size);
  const std::size_t capacity = Capacity(archive, whole);
  unsigned way = plan.random.Below(6);
  // The ways that compare with a whole run need the reference's whole.
  if (expected.capped && way >= 4) way = 2;
  switch (way) {
    case 0:
      ThroughThePrograms(archive, plan, expected);
      break;
    case 1:
      CheckAgainst(InPieces(archive, plan), expected, size);
      break;
    case 2:
      CheckAgainst(Decompress(archive, plan.threads, capacity), expected, size);
      break;
    case 3:
      // The plain path, slow as the reference, into kMaxPlainOutput bytes at most.
      if (expected.capped || expected.output.size() > kMaxPlainOutput) {
        const Run plain = InMemory(archive, plan.threads, true, kMaxPlainOutput);
        FUZZ_CHECK(plain.status == KIPP_ERROR_DST_TOO_SMALL);
        FUZZ_CHECK(plain.bytes.size() == kMaxPlainOutput &&
                   expected.output.compare(0, kMaxPlainOutput, plain.bytes) == 0);
      } else {
        CheckAgainst(Plain(archive, plan, capacity), expected, size);
      }
      break;
    case 4:
      CheckChangingSource(archive, plan, whole);
      break;
    default:
      CheckFailingAllocation(archive, plan, whole, capacity);
      break;
  }
  return 0;
}

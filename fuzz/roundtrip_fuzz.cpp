// SPDX-License-Identifier: MIT
// The encoder and the decoder together, in memory: arbitrary input through the library's
// encoder and the archive back through its decoder.
//
// The encoder's table must be an archive's table: every code of 1 to 16 bits, no code the
// beginning of another, the counts those of the input; the header's data bit count the sum of
// Count x CodeLen; and the archive 9 + ceil((T + D) / 8) bytes long, where T is the sum of
// 16 + CodeLen over the entries and D the data bit count.
//
// Every way of encoding must write that archive: the coder reading the input from a source in
// memory, the C encoder reading it through a callback (as kipp reads its file), fed in pieces,
// kipp_compress, and the coder with its plain path forced. The ways that report progress must
// make the same calls of a callback that is the meter with the input's size as its reference.
// Every way of decoding must restore the input: kipp_decompress, the decoder reading through a
// callback, fed in pieces, and with its plain path forced (which is slow: it restores the first
// kMaxPlainOutput bytes, into a buffer of that size). For half of the inputs, the archive with
// the check trailer too: its bytes, and every way of decoding checks it.
//
// kipp_compress also runs while its Nth allocation fails: it writes the archive, or reports
// KIPP_ERROR_OUT_OF_MEMORY.
//
// The threads (1, or 4 to 8 for a quarter of the inputs), the sizes of the pieces and whether
// the plain paths run (for a quarter of the inputs: below the 4 MiB at which the encoder splits
// its work, its plain path is the same code) come from the input's size and its last bytes.
#include "fuzz/roundtrip_ways.h"

using namespace kipp::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  Plan plan(data, size);

  // The encoder over the input in memory, and the archive it writes.
  kipp::Encoder encoder(kipp::Encoder::Options{plan.threads, false});
  const Encoded from_source = FromSource(data, size, plan.threads, false, &encoder);
  const std::string& archive = from_source.archive;
  CheckTable(encoder, data, size, archive);

  // The other ways of encoding write the same archive, with the same progress calls. Fed in
  // pieces, an empty input makes no counting call, so its counting pass never begins.
  const Encoded callback = ThroughCallback(input, plan.threads);
  FUZZ_CHECK(callback.archive == archive && callback.meter == from_source.meter);
  const Encoded pieces = InPieces(input, plan);
  FUZZ_CHECK(pieces.archive == archive);
  if (size > 0) FUZZ_CHECK(pieces.meter == from_source.meter);
  if (plan.plain) {
    const Encoded plain = FromSource(data, size, plan.threads, true);
    FUZZ_CHECK(plain.archive == archive && plain.meter == from_source.meter);
  }
  CheckCompress(input, plan, archive);
  CheckCompressFailing(input, plan, archive);

  // Every way of decoding restores the input.
  CheckDecompress(archive, input, plan);
  FUZZ_CHECK(Decode(archive, plan, false) == input);
  FUZZ_CHECK(Decode(archive, plan, true) == input);
  if (plan.check) CheckTrailer(input, plan, archive);
  if (plan.plain) CheckPlainDecode(archive, input, plan);
  return 0;
}

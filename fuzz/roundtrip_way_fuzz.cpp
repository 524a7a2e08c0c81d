// SPDX-License-Identifier: MIT
// The encoder and the decoder together, one way each a run: roundtrip_fuzz's checks of the
// encoder's table and archive on every input (the coder reading from memory), then one of its
// other ways of encoding, which must write the same archive, and one of its ways of decoding,
// which must restore the input; the ways chosen from the input's size and last bytes. A run
// then costs two encodings and a decoding, where roundtrip_fuzz pays for six and four.
#include "fuzz/roundtrip_ways.h"

using namespace kipp::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  Plan plan(data, size);

  kipp::Encoder encoder(kipp::Encoder::Options{plan.threads, false});
  const Encoded from_source = FromSource(data, size, plan.threads, false, &encoder);
  const std::string& archive = from_source.archive;
  CheckTable(encoder, data, size, archive);

  switch (plan.random.Below(5)) {
    case 0: {
      const Encoded callback = ThroughCallback(input, plan.threads);
      FUZZ_CHECK(callback.archive == archive && callback.meter == from_source.meter);
      break;
    }
    case 1: {
      // Fed in pieces, an empty input makes no counting call: its counting pass never begins.
      const Encoded pieces = InPieces(input, plan);
      FUZZ_CHECK(pieces.archive == archive);
      if (size > 0) FUZZ_CHECK(pieces.meter == from_source.meter);
      break;
    }
    case 2: {
      const Encoded plain = FromSource(data, size, plan.threads, true);
      FUZZ_CHECK(plain.archive == archive && plain.meter == from_source.meter);
      break;
    }
    case 3:
      CheckCompress(input, plan, archive);
      break;
    default:
      CheckCompressFailing(input, plan, archive);
      break;
  }

  switch (plan.random.Below(4)) {
    case 0:
      CheckDecompress(archive, input, plan);
      break;
    case 1:
      FUZZ_CHECK(Decode(archive, plan, false) == input);
      break;
    case 2:
      FUZZ_CHECK(Decode(archive, plan, true) == input);
      break;
    default:
      CheckPlainDecode(archive, input, plan);
      break;
  }
  return 0;
}

// SPDX-License-Identifier: MIT
// The literal reference decoder on the fixed examples, beside the production decoder.
#include <gtest/gtest.h>

#include <string>

#include "tests/reference/literal_decoder.h"
#include "tests/support/run.h"

namespace kipp::reference {
namespace {

std::string Bytes(std::initializer_list<unsigned> values) {
  std::string bytes;
  for (unsigned v : values) bytes.push_back(static_cast<char>(v));
  return bytes;
}

// The seven bytes 61 61 62 62 63 63 63: its last cycle asks for 0 bits and decodes the carried
// bit. The meter of a 17-byte file gets its dots at 8 and at 10 data bits.
const std::string kSevenBytes = "ZEPR" + Bytes({0x0B, 0, 0, 0, 0x02, 0x63, 0x01, 0x30, 0x81, 0x6C, 0x40, 0x57, 0xD0});

TEST(LiteralReference, DecodesTheSevenByteArchiveLikeTheProgram) {
  DecodeOutcome reference = ReferenceDecode(kSevenBytes);
  EXPECT_TRUE(reference.ok);
  EXPECT_EQ(reference.note, "");
  EXPECT_EQ(reference.output, "aabbccc");
  EXPECT_EQ(reference.console,
            "\nHeader is ZEPR \nBits in compressed field      11.00\nNo of Chars is 3"
            "\nDecoding data[                    ]\rDecoding data[..");

  DecodeOutcome production = ProductionDecode(kSevenBytes);
  EXPECT_EQ(production.console, reference.console);
  EXPECT_EQ(production.output, reference.output);
  EXPECT_EQ(production.ok, reference.ok);
  EXPECT_EQ(production.note, reference.note);
}

TEST(LiteralReference, CapStopsBeforeTheNextCycleAndKeepsAPrefix) {
  DecodeOutcome full = ReferenceDecode(kSevenBytes);
  for (std::uint64_t cap = 0; cap < 7; ++cap) {
    DecodeOutcome capped = ReferenceDecode(kSevenBytes, cap);
    EXPECT_TRUE(capped.capped) << cap;
    EXPECT_FALSE(capped.ok) << cap;
    EXPECT_EQ(capped.output, full.output.substr(0, cap));
    EXPECT_EQ(full.console.substr(0, capped.console.size()), capped.console) << cap;
  }
  DecodeOutcome exact = ReferenceDecode(kSevenBytes, 7);
  EXPECT_FALSE(exact.capped);
  EXPECT_TRUE(exact.ok);
  EXPECT_EQ(exact.console, full.console);
}

}  // namespace
}  // namespace kipp::reference

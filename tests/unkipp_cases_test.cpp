// SPDX-License-Identifier: MIT
// unkipp run as a program on crafted archives: the bytes it restores, its console text and its
// exit status, for valid archives, damaged headers, damaged tables and damaged data.
//
// The console text of a case is what the phases write, between the frame's "opened
// successfully" line and its time line. The decoding meter's reference size is the archive's
// file size; every cycle with more than 8 x (file size x mult / 100) bits taken draws a dot.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/reference/literal_decoder.h"
#include "tests/support/archive_builder.h"
#include "tests/support/run.h"
#include "tests/support/spawn.h"

namespace kipp::test {
namespace {

using reference::kEndsBeforeData;
using reference::kEndsInsideTable;

std::string Header(double bits, int entries) {
  char text[128];
  std::snprintf(text, sizeof text, "\nHeader is ZEPR \nBits in compressed field %10.2f\nNo of Chars is %i", bits,
                entries);
  return text;
}

std::string Meter(const std::string& dots) { return "\nDecoding data[                    ]\rDecoding data[" + dots; }

const char kFrameHead[] =
    "\nHuffman Algorithm based Compression-Decompression Agent"
    "\nkipp 1.0, (c) 2026 the kipp developers, static Huffman coding of one file"
    "\nUsage:unkipp inputfile outputfile";

struct DecodeCase {
  std::string name;
  std::string archive;
  std::string output;   // the restored bytes, also those written before a failure
  std::string console;  // what the phases write
  int status;
  std::string note;  // the reason of a one-line note on standard error (the archive ran out)
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// Whether `text` is the seconds of the time line and its newline: "2.747253\n", "5\n", "5e-05\n".
bool IsSeconds(const std::string& text) {
  if (text.size() < 2 || text.back() != '\n') return false;
  std::string number = text.substr(0, text.size() - 1);
  std::size_t e = number.find('e');
  std::string mantissa = number.substr(0, e), exponent = e == std::string::npos ? "" : number.substr(e + 1);
  auto digits = [](const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
  };
  std::size_t point = mantissa.find('.');
  bool mantissa_ok = point == std::string::npos
                         ? digits(mantissa)
                         : digits(mantissa.substr(0, point)) && digits(mantissa.substr(point + 1));
  bool exponent_ok = e == std::string::npos ||
                     (exponent.size() > 1 && (exponent[0] == '-' || exponent[0] == '+') && digits(exponent.substr(1)));
  return mantissa_ok && exponent_ok;
}

// The worked example of seven bytes: c "0", a "11", b "10"; 17 bytes, no fill bits.
ArchiveBuilder SevenBytes() {
  return ArchiveBuilder().Entry('c', "0").Entry('a', "11").Entry('b', "10").Input("aabbccc");
}
// The three bytes 61 61 62 with a "1", b "0"; 14 bytes.
ArchiveBuilder ThreeBytes() { return ArchiveBuilder().Entry('a', "1").Entry('b', "0").Input("aab"); }

// 256 entries of 16 bits: the table alone fills the decoder's first 1024-byte block.
ArchiveBuilder AllSymbolsSixteenBits(std::string* input) {
  ArchiveBuilder builder;
  for (int i = 0; i < 256; ++i)
    builder.Entry(static_cast<std::uint8_t>(i), 16, static_cast<std::uint32_t>(i << 8 | (255 - i)));
  for (int i = 255; i >= 0; --i) input->push_back(static_cast<char>(i));
  builder.Input(*input);
  return builder;
}

std::vector<DecodeCase> Cases() {
  std::vector<DecodeCase> cases;
  const std::string m0 = Meter("");

  // Valid archives.
  cases.push_back(
      {"SevenBytesLastCycleDecodesTheCarriedBit", SevenBytes().Build(), "aabbccc", Header(11, 3) + Meter(".."), 0, ""});
  cases.push_back({"ThreeBytesOneBitCodes", ThreeBytes().Build(), "aab", Header(3, 2) + m0, 0, ""});
  cases.push_back({"LastDataBitIsTheFilesLastBit",
                   ArchiveBuilder().Entry('a', "1").Entry('b', "0").Input("aaaaab").Build(), "aaaaab",
                   Header(6, 2) + m0, 0, ""});
  cases.push_back({"NoDataBits", ArchiveBuilder().Entry('a', "1").DataBits(0).Build(), "", Header(0, 1) + m0, 0, ""});
  cases.push_back({"SixteenBitCodesJoinCarriedAndNewBits",
                   ArchiveBuilder()
                       .Entry('x', "0")
                       .Entry('y', "1000000000000001")
                       .Entry('z', "1111111111111111")
                       .Entry('w', "110")
                       .Input("yzxyzwy")
                       .Build(),
                   "yzxyzwy", Header(84, 4) + Meter("......."), 0, ""});
  {
    std::string input;
    std::string archive = AllSymbolsSixteenBits(&input).Build();
    cases.push_back(
        {"CountByteFFTableFillsTheFirstBlock", archive, input, Header(4096, 256) + Meter("......."), 0, ""});
  }
  {
    ArchiveBuilder builder;
    for (int i = 0; i < 256; ++i) builder.Entry(static_cast<std::uint8_t>(i), 8, static_cast<std::uint32_t>(i));
    cases.push_back(
        {"AllByteValuesEightBitCodes", builder.Input("kipp").Build(), "kipp", Header(32, 256) + Meter("."), 0, ""});
  }
  cases.push_back({"TrailingBytesIgnored", SevenBytes().Trailing("trailing").Build(), "aabbccc",
                   Header(11, 3) + Meter("."), 0, ""});
  cases.push_back(
      {"DataBitCountEndsOnACodeBoundary", SevenBytes().DataBits(8).Build(), "aabb", Header(8, 3) + Meter("."), 0, ""});

  // Damaged headers.
  cases.push_back({"ThreeBytes", "ZEP", "", "\nUnable to read header", 1, ""});
  cases.push_back({"EmptyFile", "", "", "\nUnable to read header", 1, ""});
  cases.push_back({"MagicInLowerCase", ThreeBytes().Magic("zepr").Build(), "", "\nNot ZEPR archive", 1, ""});
  cases.push_back(
      {"MagicWithZeroByte", ThreeBytes().Magic(std::string("ZEP\0", 4)).Build(), "", "\nNot ZEPR archive", 1, ""});
  cases.push_back(
      {"MagicOnly", ThreeBytes().TruncateTo(4).Build(), "", Header(0, 0) + "\nError reading from input stream", 1, ""});
  cases.push_back({"CountFieldCutShort", ThreeBytes().DataBits(0x04030201).TruncateTo(6).Build(), "",
                   Header(0x0201, 0) + "\nError reading from input stream", 1, ""});
  cases.push_back({"NoCountByte", ThreeBytes().TruncateTo(8).Build(), "",
                   Header(3, 0) + "\nError reading from input stream", 1, ""});
  cases.push_back({"HeaderOnly", ThreeBytes().TruncateTo(9).Build(), "",
                   Header(3, 2) + "\nError reading from input stream", 1, ""});

  // Damaged tables.
  cases.push_back({"CodeLen17", ArchiveBuilder().Entry('a', "1").Entry('b', 17, 0).Input("a").Build(), "",
                   Header(1, 2) + "\nBit Len 17 , Cannot write", 1, ""});
  cases.push_back({"CutInsideTheTable", ThreeBytes().TruncateTo(11).Build(), "", Header(3, 2), 1, kEndsInsideTable});
  cases.push_back(
      {"CutInsideTheFirstEntry", ThreeBytes().TruncateTo(10).Build(), "", Header(3, 2), 1, kEndsInsideTable});
  // A cut inside any field of the table ends the run there, with the fields before it read:
  // the missing bits do not count as zeros, not even where zeros would make a complete table.
  cases.push_back({"HeaderAndOneZeroByte", std::string("ZEPR\0\0\0\0\0\0", 10), "", Header(0, 1), 1, kEndsInsideTable});
  cases.push_back({"EmptyFilesArchiveCutByOneByte", std::string("ZEPR\0\0\0\0\0\0\x01", 11), "", Header(0, 1), 1,
                   kEndsInsideTable});
  cases.push_back(
      {"CutInsideTheLastEntrysLength", ThreeBytes().TruncateTo(13).Build(), "", Header(3, 2), 1, kEndsInsideTable});
  cases.push_back({"CutInsideASixteenBitCode",
                   ArchiveBuilder().Entry('a', 16, 0xABCD).DataBits(0).TruncateTo(12).Build(), "", Header(0, 1), 1,
                   kEndsInsideTable});
  cases.push_back({"TableEndsWithTheFile", ArchiveBuilder().Entry('a', 16, 0xABCD).DataBits(0).Build(), "",
                   Header(0, 1) + m0, 0, ""});
  cases.push_back(
      {"DuplicateCodesFirstInTableOrderWins",
       ArchiveBuilder().Entry('a', "10").Entry('b', "10").Entry('c', "0").Entry('d', "11").Bits("10 0 10 11").Build(),
       "acad", Header(7, 4) + m0, 0, ""});
  cases.push_back({"CodeThatBeginsAnotherLongerWins",
                   ArchiveBuilder().Entry('a', "1").Entry('b', "10").Entry('c', "0").Bits("10 0 0 1 1").Build(),
                   "bccaa", Header(6, 3) + m0, 0, ""});
  cases.push_back({"LengthZeroEntryMatched", ArchiveBuilder().Entry('a', 0, 0).Entry('b', "1").Bits("1 0").Build(), "b",
                   Header(2, 2) + m0 + "\nLogical Error", 1, ""});
  cases.push_back({"LengthZeroEntryNeverMatched",
                   ArchiveBuilder().Entry('z', 0, 0).Entry('a', "1").Entry('b', "0").Input("aab").Build(), "aab",
                   Header(3, 3) + m0, 0, ""});

  // Damaged data.
  cases.push_back({"DataThatBeginsNoCode", ArchiveBuilder().Entry('a', "11").Entry('b', "10").Bits("11 10 0 1").Build(),
                   "ab", Header(6, 2) + m0 + "\nLogical Error", 1, ""});
  // 34 table bits and 40 data bits; the cut at 15 bytes leaves 14 of the data bits.
  cases.push_back({"CutInsideTheData",
                   ArchiveBuilder()
                       .Entry('a', "1")
                       .Entry('b', "0")
                       .Input("aaaaabbbbbaaaaabbbbbaaaaabbbbbaaaaabbbbb")
                       .TruncateTo(15)
                       .Build(),
                   "aaaaabbbbbaaaa", Header(40, 2) + Meter(".."), 1, kEndsBeforeData});
  cases.push_back({"CutLeavesAShortWindow",
                   ArchiveBuilder()
                       .Entry('a', "11")
                       .Entry('b', "101")
                       .Entry('c', "100")
                       .Entry('d', "0")
                       .Input("abcdcd")
                       .TruncateTo(19)
                       .Build(),
                   "ab", Header(13, 4) + m0 + "\nLogical Error", 1, ""});
  cases.push_back({"DataBitCountReachesIntoTheFillBits", ThreeBytes().DataBits(10).Build(), "aabbbb",
                   Header(10, 2) + m0, 1, kEndsBeforeData});
  cases.push_back({"DataBitCountBeyondFillBitsThatBeginNoCode",
                   ArchiveBuilder().Entry('a', "11").Entry('b', "10").Input("aba").DataBits(12).Build(), "aba",
                   Header(12, 2) + m0 + "\nLogical Error", 1, ""});
  cases.push_back({"DataBitCountOfAllOnes", ArchiveBuilder().Entry('a', "0").Input("aaa").DataBits(0xFFFFFFFF).Build(),
                   "aaaaaaa", Header(4294967295.0, 1) + m0, 1, kEndsBeforeData});
  cases.push_back({"DataBitCountEndsInsideACode", SevenBytes().DataBits(7).Build(), "aab",
                   Header(7, 3) + m0 + "\nLogical Error", 1, ""});
  return cases;
}

class UnkippCase : public testing::TestWithParam<DecodeCase> {};

TEST_P(UnkippCase, RestoresPrintsAndEnds) {
  const DecodeCase& c = GetParam();
  TempDir dir;
  std::string in = dir.Write("in.kipp", c.archive);
  std::string out = dir / "out";
  RunResult run = test::Run(UnkippPath(), {in, out});

  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(Hex(ReadFile(out)), Hex(c.output));

  std::string head = std::string(kFrameHead) + "\n" + in + " opened successfully";
  ASSERT_EQ(run.out.substr(0, head.size()), head);
  std::string phases = run.out.substr(head.size());
  if (c.status == 0) {
    std::size_t time = phases.rfind("\nTime:");
    ASSERT_NE(time, std::string::npos) << phases;
    EXPECT_TRUE(IsSeconds(phases.substr(time + 6))) << phases.substr(time);
    phases.resize(time);
  }
  EXPECT_EQ(phases, c.console);

  if (!c.note.empty()) {
    EXPECT_EQ(run.err, "unkipp: " + in + ": " + c.note + "\n");
  } else {
    EXPECT_EQ(run.err, "");
  }
}

// The literal reference decoder gives the same outcome, so that its verdicts on generated
// archives can be trusted where no case was worked out by hand.
TEST_P(UnkippCase, LiteralReferenceAgrees) {
  const DecodeCase& c = GetParam();
  reference::DecodeOutcome outcome = reference::ReferenceDecode(c.archive);
  EXPECT_EQ(outcome.console, c.console);
  EXPECT_EQ(Hex(outcome.output), Hex(c.output));
  EXPECT_EQ(outcome.ok, c.status == 0);
  EXPECT_EQ(outcome.note, c.note);
}

INSTANTIATE_TEST_SUITE_P(Archives, UnkippCase, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

// One complete run, every character of it.
TEST(UnkippConsole, CompleteRunOfTheThreeByteArchive) {
  TempDir dir;
  std::string in = dir.Write("a.kipp", ThreeBytes().Build());
  RunResult run = test::Run(UnkippPath(), {in, dir / "a.out"});
  ASSERT_EQ(run.status, 0);
  std::string expected =
      "\nHuffman Algorithm based Compression-Decompression Agent"
      "\nkipp 1.0, (c) 2026 the kipp developers, static Huffman coding of one file"
      "\nUsage:unkipp inputfile outputfile"
      "\n" +
      in +
      " opened successfully"
      "\nHeader is ZEPR "
      "\nBits in compressed field       3.00"
      "\nNo of Chars is 2"
      "\nDecoding data[                    ]\rDecoding data["
      "\nTime:";
  ASSERT_EQ(run.out.substr(0, expected.size()), expected);
  EXPECT_TRUE(IsSeconds(run.out.substr(expected.size()))) << run.out.substr(expected.size());
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ReadFile(dir / "a.out"), "aab");
}

// On a terminal that standard output and error share, the note begins a line of its own,
// after the header lines, which end without a newline.
TEST(UnkippConsole, NoteOnTheTerminalBeginsItsLine) {
  TempDir dir;
  std::string in = dir.Write("cut.kipp", ThreeBytes().TruncateTo(11).Build());
  TerminalResult run = RunOnTerminal(UnkippPath(), {in, dir / "out"}, {});
  EXPECT_EQ(run.status, 1);
  const std::string tail = "\r\nNo of Chars is 2\r\nunkipp: " + in + ": " + kEndsInsideTable + "\r\n";
  EXPECT_TRUE(run.screen.ends_with(tail)) << run.screen;
}

}  // namespace
}  // namespace kipp::test

// SPDX-License-Identifier: MIT
// The built programs end to end: the archives kipp writes for fixed inputs, the console text of
// a complete run, and the frame's answers to bad arguments, files and keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/console.h"
#include "lib/common/archive.h"
#include "tests/reference/bitio.h"
#include "tests/support/console_text.h"
#include "tests/support/run.h"
#include "tests/support/spawn.h"

namespace kipp {
namespace {

using test::EmptyRow;
using test::Estimate;
using test::Hex;
using test::ReadFile;

using test::RunOnTerminal;
using test::RunResult;
using test::TempDir;
using test::TerminalResult;

// The archive of "aab": magic, 3 data bits in four bytes lowest first, then 01 for two entries. An
// entry is 8 bits of byte value, 8 bits of code length and the code itself, packed without
// alignment. After 61 01, the bits of B1 00 B0 read 1 (the code of a), 01100010 (b), 00000001 (its
// length), 0 (its code), 110 (the data) and 000 as fill.
constexpr char kAabArchive[] = "ZEPR\x03\x00\x00\x00\x01\x61\x01\xB1\x00\xB0";

// The size is passed because the bytes contain zeros: a string built from the pointer alone would
// end after the fifth byte. The 1 taken off is the literal's own terminator.
std::string AabArchive() { return std::string(kAabArchive, sizeof kAabArchive - 1); }

// What `out` holds after the banner, the maker's notice and the usage line of `program`.
std::string AfterUsage(const std::string& out, const std::string& program) {
  const std::string banner = "\nHuffman Algorithm based Compression-Decompression Agent\n";
  const std::string usage = "\nUsage:" + program + " inputfile outputfile";
  // The notice's wording is left open: it runs from the end of the banner to the next newline,
  // which already belongs to the usage line. If the output is shorter than the banner, find
  // returns npos.
  std::size_t notice_end = out.find('\n', banner.size());
  // The order matters: compare throws when its position is past the end, so npos must be ruled out
  // first. A notice_end equal to the banner's size means an empty notice, which also fails.
  if (out.rfind(banner, 0) != 0 || notice_end == std::string::npos || notice_end == banner.size() ||
      out.compare(notice_end, usage.size(), usage) != 0) {
    ADD_FAILURE() << "no banner and usage line of " << program << " in:\n" << out;
    // The failure recorded above does not stop the test, so callers get a text that matches none
    // of their expected remainders.
    return "<no banner>";
  }
  return out.substr(notice_end + usage.size());
}

// Only the names directly inside the directory, as a set, so that the order of iteration does not
// matter and a stray or missing file shows up in a comparison.
std::set<std::string> Listing(const TempDir& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(KippArchive, FixedInputsGiveTheirExactArchives) {
  struct Case {
    const char* name;
    std::string input;
    const char* hex;
  };
  // The byte after the bit count is the number of entries less one. In "aaabbc" the codes are a =
  // 1, b = 01 and c = 00, so the count is 3×1 + 2×2 + 1×2 = 9. In "aaaa" the only symbol still
  // gets a 1-bit code, 0. In "aaaaab" two entries of 17 bits and 6 data bits make 40 bits, which
  // end exactly on a byte.
  const Case cases[] = {
      {"aab", "aab", "5A 45 50 52 03 00 00 00 01 61 01 B1 00 B0"},
      {"aaabbc", "aaabbc", "5A 45 50 52 09 00 00 00 02 61 01 B1 01 2C 60 47 50"},
      {"aaaa", "aaaa", "5A 45 50 52 04 00 00 00 00 61 01 00"},
      {"aaaaab: no fill bits", "aaaaab", "5A 45 50 52 06 00 00 00 01 61 01 B1 00 BE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write("in", c.input);
    RunResult k = test::Run(test::KippPath(), {"in", "arc"}, "", dir.path());
    ASSERT_EQ(k.status, 0) << k.out << k.err;
    EXPECT_EQ(Hex(ReadFile(dir / "arc")), c.hex);
    // The archive just checked is the input here, so the round trip also proves that unkipp reads
    // these exact bytes.
    RunResult u = test::Run(test::UnkippPath(), {"arc", "copy"}, "", dir.path());
    ASSERT_EQ(u.status, 0) << u.out << u.err;
    EXPECT_EQ(ReadFile(dir / "copy"), c.input);
  }
}

TEST(KippArchive, EmptyInputGetsOneEntryOfCodeZero) {
  TempDir dir;
  dir.Write("in", "");
  RunResult k = test::Run(test::KippPath(), {"in", "arc"}, "", dir.path());
  ASSERT_EQ(k.status, 0) << k.out << k.err;
  std::string archive = ReadFile(dir / "arc");
  ASSERT_EQ(archive.size(), 12u) << Hex(archive);
  // The magic, 0 data bits, one entry; the entry's byte value (offset 9) is free, then its
  // length 1 and its code 0, and seven fill bits.
  EXPECT_EQ(Hex(archive.substr(0, 9)), "5A 45 50 52 00 00 00 00 00");
  // Starting at offset 10 leaves out the one byte whose value is not fixed.
  EXPECT_EQ(Hex(archive.substr(10)), "01 00");
  RunResult u = test::Run(test::UnkippPath(), {"arc", "copy"}, "", dir.path());
  EXPECT_EQ(u.status, 0) << u.out << u.err;
  // Existence is checked separately, so that the comparison with an empty string need not prove
  // that the file was created.
  EXPECT_TRUE(std::filesystem::exists(dir / "copy"));
  EXPECT_EQ(ReadFile(dir / "copy"), "");
}

TEST(KippArchive, AllByteValuesGiveATableOf256EightBitEntries) {
  TempDir dir;
  std::string input;
  // Each byte value occurs once, in descending order. Equal frequencies of 256 symbols give a
  // balanced tree, hence 8 bits for every code.
  for (int v = 0; v < 256; ++v) input += static_cast<char>(255 - v);
  dir.Write("in", input);
  RunResult k = test::Run(test::KippPath(), {"in", "arc"}, "", dir.path());
  ASSERT_EQ(k.status, 0) << k.out << k.err;
  std::string archive = ReadFile(dir / "arc");
  // An entry takes 8 + 8 + 8 = 24 bits and the data 256 × 8 = 2048 bits, so the size is 9 + 8192 /
  // 8 = 1033 bytes.
  ASSERT_EQ(archive.size(), 9u + (256 * 24 + 2048) / 8);
  // 2048 is 0x800, stored as 00 08 00 00, and FF stands for 255 + 1 entries.
  EXPECT_EQ(Hex(archive.substr(0, 9)), "5A 45 50 52 00 08 00 00 FF");

  std::FILE* file = std::fopen((dir / "arc").c_str(), "rb");
  ASSERT_NE(file, nullptr);
  // Skips the magic (4 bytes), the data bit count (4) and the entry count (1), so that reading
  // starts at the table.
  std::fseek(file, 9, SEEK_SET);
  StringConsole console;
  BitIO<kDecoderBufferSize> in(console);
  ASSERT_EQ(in.Start(file, false, false), 0);
  std::set<std::uint16_t> symbols, codes;
  for (int entry = 0; entry < 256; ++entry) {
    std::uint16_t symbol = 0, length = 0, code = 0;
    ASSERT_EQ(in.StreamIn(&symbol, 8), 8);
    ASSERT_EQ(in.StreamIn(&length, 8), 8);
    // Fatal, because the next read takes 8 bits for the code: with another length, all later
    // entries would be read out of step.
    ASSERT_EQ(length, 8) << "entry " << entry;
    ASSERT_EQ(in.StreamIn(&code, 8), 8);
    symbols.insert(symbol);
    codes.insert(code);
  }
  std::fclose(file);
  // The sets drop duplicates, so a size of 256 means that no byte value is listed twice and no two
  // symbols share a code.
  EXPECT_EQ(symbols.size(), 256u);
  EXPECT_EQ(codes.size(), 256u);

  RunResult u = test::Run(test::UnkippPath(), {"arc", "copy"}, "", dir.path());
  ASSERT_EQ(u.status, 0) << u.out << u.err;
  EXPECT_EQ(ReadFile(dir / "copy"), input);
}

// Whether `text` is seconds as the time line writes them: a whole number without leading zeros,
// or up to six decimals of which the last is not 0, or one digit with such decimals followed by
// the exponent, its sign and two or more digits.
bool IsSeconds(std::string_view text) {
  auto digits = [](std::string_view d) {
    return !d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::size_t e = text.find('e');
  // Without an exponent e is npos, and substr then yields the whole text.
  std::string_view number = text.substr(0, e);
  if (e != std::string_view::npos) {
    std::string_view exponent = text.substr(e + 1);
    // Three characters are the least: a sign and two digits. "5e-5" fails here with an exponent of
    // two characters, and "5e5" with one.
    if (exponent.size() < 3 || (exponent[0] != '+' && exponent[0] != '-') || !digits(exponent.substr(1))) return false;
    // With an exponent, the number before it must be one digit from 1 to 9, alone or followed by a
    // point. "12e+07" fails on its second character.
    if (number.empty() || number[0] < '1' || number[0] > '9' || (number.size() > 1 && number[1] != '.')) return false;
  }
  std::size_t point = number.find('.');
  std::string_view whole = number.substr(0, point);
  // An empty whole part fails, which rejects "" and ".5". A leading zero is allowed only when it
  // stands alone, so "0.10989" passes and "05" does not.
  if (!digits(whole) || (whole.size() > 1 && whole[0] == '0')) return false;
  if (point == std::string_view::npos) return true;
  std::string_view fraction = number.substr(point + 1);
  // digits() is false for an empty fraction, as in "1.", so back() is reached only when there is a
  // last character.
  return digits(fraction) && fraction.size() <= 6 && fraction.back() != '0';
}

// Tests the checker itself, since the test of the complete run relies on it for the one part of
// the text that varies.
TEST(KippConsole, SecondsOfTheTimeLineAreRecognised) {
  for (const char* good : {"0", "5", "10", "0.054945", "2.747253", "0.10989", "5e-05", "1.234568e+07"}) {
    EXPECT_TRUE(IsSeconds(good)) << good;
  }
  for (const char* bad : {"", "05", "0.50", "0.1234567", "1.", ".5", "12e+07", "5e5", "5e-5", "abc"}) {
    EXPECT_FALSE(IsSeconds(bad)) << bad;
  }
}

TEST(KippConsole, ACompleteRunWritesItsWholeStoryOnStandardOutput) {
  TempDir dir;
  dir.Write("in", "aab");
  RunResult k = test::Run(test::KippPath(), {"in", "arc"}, "", dir.path());
  ASSERT_EQ(k.status, 0);
  EXPECT_EQ(k.err, "");
  std::string story = AfterUsage(k.out, "kipp");
  // Three input bytes give three dots in each meter. Of the estimate's figures, 4.25 equals the
  // table's 2 × 17 = 34 bits divided by 8, and -33.33 equals (3 - 4) / 3 in percent.
  std::string expected = "\nin opened successfully" + EmptyRow("Counting Symbols") + "..." +
                         "\nTotal Count 3\nTotal Symbols 2" + "\nGenerating freq...Done" +
                         Estimate("3.00", "4.25", "3.00", "4.00", "-33.33") + EmptyRow("Encoding file") + "...";
  // Fatal, because the substr below needs a story at least as long as the expected part.
  ASSERT_EQ(story.substr(0, expected.size()), expected);
  std::string time = story.substr(expected.size());
  const std::string head = "\nTime:";
  ASSERT_EQ(time.substr(0, head.size()), head) << time;
  ASSERT_EQ(time.back(), '\n') << time;
  // The checks above guarantee the heading and a separate final newline, so the length, which
  // leaves both out, cannot wrap below zero.
  EXPECT_TRUE(IsSeconds(std::string_view(time).substr(head.size(), time.size() - head.size() - 1))) << time;
}

TEST(KippConsole, MetersOfAFileBeyond32BitProductsShowExactly20Dots) {
  TempDir dir;
  const std::uintmax_t size = 22000000;  // size × 100 exceeds 2^31
  {
    std::string path = dir.Write("big", "");
    // Growing an empty file fills it with zero bytes without writing them, so the size costs
    // little.
    std::filesystem::resize_file(path, size);
  }
  RunResult k = test::Run(test::KippPath(), {"big", "/dev/null"}, "", dir.path());
  ASSERT_EQ(k.status, 0) << k.out << k.err;
  const std::string dots(20, '.');
  // The row, the dots and the following newline are searched for as one piece, so a 19th dot too
  // few or a 21st too many breaks the match.
  EXPECT_NE(k.out.find(EmptyRow("Counting Symbols") + dots + "\nTotal Count 22000000"), std::string::npos) << k.out;
  EXPECT_NE(k.out.find(EmptyRow("Encoding file") + dots + "\nTime:"), std::string::npos) << k.out;
}

// A file of /proc reports the size 0: each meter still fills its 20 cells once, not a dot per
// byte.
TEST(KippConsole, MetersOfAFileThatReportsNoSizeShow20Dots) {
  const char* proc = "/proc/filesystems";
  std::error_code error;
  // The test needs a file that reports 0 yet holds at least 20 bytes, enough for one dot per cell.
  // Where that does not hold, it is skipped rather than failed.
  if (std::filesystem::file_size(proc, error) != 0 || error || ReadFile(proc).size() < 20) {
    GTEST_SKIP() << proc << " does not report the size 0 for its bytes here";
  }
  RunResult k = test::Run(test::KippPath(), {proc, "/dev/null"});
  ASSERT_EQ(k.status, 0) << k.out << k.err;
  const std::string dots(20, '.');
  // The count itself is left out, since the contents of this file depend on the running system.
  EXPECT_NE(k.out.find(EmptyRow("Counting Symbols") + dots + "\nTotal Count "), std::string::npos) << k.out;
  EXPECT_NE(k.out.find(EmptyRow("Encoding file") + dots + "\nTime:"), std::string::npos) << k.out;
}

// Each program with an input it completes a run on, and the output of that run.
struct Program {
  const char* name;
  std::string path;
  std::string input;
  std::string output;
};

// The two programs mirror each other: the output of one is the input of the other. The frame tests
// loop over both, so a change to shared behaviour must hold for each.
std::vector<Program> Programs() {
  return {{"kipp", test::KippPath(), "aab", AabArchive()}, {"unkipp", test::UnkippPath(), AabArchive(), "aab"}};
}

TEST(Frame, FewerThanTwoNamesAreInsufficient) {
  for (const Program& program : Programs()) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"in"}}) {
      SCOPED_TRACE(std::string(program.name) + " with " + std::to_string(args.size()) + " names");
      TempDir dir;
      dir.Write("in", program.input);
      RunResult r = test::Run(program.path, args, "", dir.path());
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(AfterUsage(r.out, program.name), "\nInsufficient Args");
      EXPECT_EQ(r.err, "");
      // The input is still there and nothing was created, even when one valid name was given.
      EXPECT_EQ(Listing(dir), std::set<std::string>{"in"});
    }
  }
}

TEST(Frame, NamesAfterTheSecondAreIgnored) {
  for (const Program& program : Programs()) {
    SCOPED_TRACE(program.name);
    TempDir dir;
    dir.Write("in", program.input);
    RunResult r = test::Run(program.path, {"in", "out", "extra", "more"}, "", dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(ReadFile(dir / "out"), program.output);
    // Neither "extra" nor "more" may appear, which shows that the further names are not used as
    // outputs.
    EXPECT_EQ(Listing(dir), (std::set<std::string>{"in", "out"}));
  }
}

TEST(Frame, FilesThatCannotBeOpenedAreReportedOnStandardError) {
  struct Case {
    const char* name;
    std::string input, output;
    std::string stdout_rest;  // after the usage line
    std::string stderr_text;
  };
  // The remainders fix the order of opening: a bad input fails before the line about its
  // successful opening, and a bad output only after it. The system's reason goes to standard
  // error.
  const Case cases[] = {
      {"missing input", "missing", "out", "\n", "missing: No such file or directory\n"},
      {"input a directory", "sub", "out", "\n", "sub: Is a directory\n"},
      {"output a directory", "in", "sub", "\nin opened successfully", "sub: Is a directory\n"},
      {"output in a missing directory", "in", "none/out", "\nin opened successfully",
       "none/out: No such file or directory\n"},
  };
  for (const Program& program : Programs()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(program.name) + ": " + c.name);
      TempDir dir;
      dir.Write("in", program.input);
      std::filesystem::create_directory(dir / "sub");
      RunResult r = test::Run(program.path, {c.input, c.output}, "", dir.path());
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(AfterUsage(r.out, program.name), c.stdout_rest);
      EXPECT_EQ(r.err, c.stderr_text);
      // No "out" may be left behind, so a failed input must not have led to the output being
      // created.
      EXPECT_EQ(Listing(dir), (std::set<std::string>{"in", "sub"}));
      EXPECT_TRUE(std::filesystem::is_empty(dir / "sub"));
      EXPECT_EQ(ReadFile(dir / "in"), program.input);
    }
  }
}

TEST(Frame, AnExistingOutputIsReplacedUnlessTheKeyIsNo) {
  struct Case {
    const char* name;
    std::string key;  // typed on the terminal
    bool replaced;
  };
  const Case cases[] = {
      {"n", "n", false}, {"N", "N", false},     {"y", "y", true},
      {"Y", "Y", true},  {"Enter", "\r", true}, {"another key", "x", true},
  };
  for (const Program& program : Programs()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(program.name) + ", key " + c.name);
      TempDir dir;
      // Full paths are used because RunOnTerminal is given no directory here. The same path must
      // then appear in the question.
      const std::string in = dir.Write("in", program.input);
      const std::string out = dir.Write("out", "old contents");
      TerminalResult r = RunOnTerminal(program.path, {in, out}, {c.key, 0, false, ""});
      EXPECT_TRUE(r.prompted);
      EXPECT_NE(r.screen.find(out + " file exists. Overwrite(y/n)"), std::string::npos) << r.screen;
      EXPECT_EQ(r.status, c.replaced ? 0 : 1) << r.screen;
      EXPECT_EQ(ReadFile(out), c.replaced ? program.output : "old contents");
      if (!c.replaced) {
        // After a refusal the screen ends with the key itself, unlike the run without a terminal
        // below, which adds a line that the output is unchanged.
        EXPECT_TRUE(r.screen.ends_with("Overwrite(y/n)" + c.key)) << "nothing after the echoed key: " << r.screen;
      }
    }
  }
  // Standard input a pipe, and no terminal: no key, whatever the pipe holds.
  for (const Program& program : Programs()) {
    TempDir dir;
    dir.Write("in", program.input);
    dir.Write("out", "old contents");
    // The pipe holds a "y" on purpose: the old contents must survive, so the answer may not be
    // taken from standard input.
    RunResult r = test::Run(program.path, {"in", "out"}, "y", dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(AfterUsage(r.out, program.name),
              "\nin opened successfully\nout file exists. Overwrite(y/n)\nout left unchanged");
    EXPECT_EQ(ReadFile(dir / "out"), "old contents");
  }
}

TEST(Frame, AnOutputThatIsTheInputIsRefused) {
  struct Case {
    const char* name;
    const char* output;
  };
  // Four ways to reach one file, of which only the first has an equal name, so comparing the names
  // as text would not be enough.
  const Case cases[] = {
      {"the same name", "in"}, {"a hard link", "hard"}, {"a symbolic link", "soft"}, {"another path", "./sub/../in"}};
  for (const Program& program : Programs()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(program.name) + ", output " + c.name);
      TempDir dir;
      dir.Write("in", program.input);
      // The path "./sub/../in" resolves only if "sub" exists.
      std::filesystem::create_directory(dir / "sub");
      std::filesystem::create_hard_link(dir / "in", dir / "hard");
      std::filesystem::create_symlink("in", dir / "soft");
      // The "y" would agree to an overwrite if the question were asked and read from here.
      RunResult r = test::Run(program.path, {"in", c.output}, "y", dir.path());
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(ReadFile(dir / "in"), program.input);
      std::string rest = AfterUsage(r.out, program.name);
      const std::string opened = "\nin opened successfully\n";
      ASSERT_EQ(rest.substr(0, opened.size()), opened);
      std::string line = rest.substr(opened.size());
      // The exact wording is left open: one line that names both the input and the output, with no
      // question about overwriting.
      EXPECT_EQ(line.find('\n'), std::string::npos) << "one line: " << line;
      EXPECT_NE(line.find("in "), std::string::npos) << line;
      EXPECT_NE(line.find(c.output), std::string::npos) << line;
      EXPECT_EQ(line.find("Overwrite"), std::string::npos) << line;
    }
  }
}

TEST(Frame, AFailedWriteOfTheOutputEndsTheRunWithItsName) {
  // On Linux this device can be opened, but every write to it fails for lack of space. That puts
  // the failure after the opening of the output.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  for (const Program& program : Programs()) {
    SCOPED_TRACE(program.name);
    TempDir dir;
    dir.Write("in", program.input);
    RunResult r = test::Run(program.path, {"in", "/dev/full"}, "", dir.path());
    EXPECT_EQ(r.status, 1);
    std::string rest = AfterUsage(r.out, program.name);
    EXPECT_NE(rest.find("/dev/full"), std::string::npos) << rest;
    // The time line ends a complete run, so it must be absent here. The outputs are only 14 and 3
    // bytes, so with buffered writing the error may first show when the buffer is flushed.
    EXPECT_EQ(rest.find("\nTime:"), std::string::npos) << rest;
  }
}

}  // namespace
}  // namespace kipp

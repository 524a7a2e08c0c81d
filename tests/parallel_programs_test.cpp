// SPDX-License-Identifier: MIT
// kipp and unkipp on inputs of megabytes, where both split their passes among threads: the
// archive must be the one sequential coding gives, byte for byte, and unkipp must restore it
// and write the console text, the bytes and the status of sequential decoding, damaged
// archives included.
//
// The oracles are independent of the programs' fast paths:
//   - the archive: the input counted here, the code built from those counts by the encoder's
//     tree phases, and the header, table and data written with the bit stream BitIO<100> one
//     field at a time;
//   - the decoding: the literal reference decoder (slow, so on archives of a few megabytes),
//     and the same unkipp run on one thread (-T 1), which takes the sequential paths.
// kipp splits a block of 2 MiB or more, unkipp a stretch of 32 Mbit or more (when its buffer of
// one MiB per thread holds that many: on five threads or more). The tests run them on 8
// threads (-T 8), so that they split their work on any machine.
//
// Quick inputs for the default run, and larger ones in a thorough run (tests/support/scale.h,
// label "slow").
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/meter.h"
#include "lib/common/archive.h"
#include "tests/reference/literal_decoder.h"
#include "tests/support/corpus.h"
#include "tests/support/difference.h"
#include "tests/support/meter_rule.h"
#include "tests/support/random.h"
#include "tests/support/run.h"
#include "tests/support/scale.h"
#include "tests/support/sequential_archive.h"

namespace kipp::test {
namespace {

const bool kThorough = Thorough();

constexpr std::size_t kMiB = std::size_t{1} << 20;

// ---------------------------------------------------------------------------------------------
// Inputs.

// Random bytes: 8 data bits each.
std::string RandomBytes(std::size_t size, std::uint64_t seed) {
  SplitMix64 random(seed);
  return RandomBytes(random, size);
}

// Words, blanks, punctuation and line ends, the words drawn with skewed weights.
std::string TextLike(std::size_t size, std::uint64_t seed) {
  static const char* const kWords[] = {"the",  "of",   "and",  "to",    "in",     "a",       "is",      "that",  "for",
                                       "it",   "as",   "was",  "with",  "be",     "by",      "on",      "not",   "he",
                                       "this", "are",  "or",   "code",  "bits",   "Huffman", "archive", "table", "tree",
                                       "data", "1024", "zero", "Quick", "(note)", "x+y=z",   "{}",      "\"q\""};
  constexpr std::uint32_t kCount = sizeof kWords / sizeof kWords[0];
  SplitMix64 random(seed);
  std::string text;
  text.reserve(size + 16);
  while (text.size() < size) {
    std::uint32_t w = std::min(random.Below(kCount), random.Below(kCount));
    text += kWords[w];
    std::uint32_t r = random.Below(40);
    text += r == 0 ? ".\n" : r == 1 ? ", " : r == 2 ? "\n" : " ";
  }
  text.resize(size);
  return text;
}

// Byte value v about twice as often as v + 1 over 30 values, with a few others now and then:
// a tree deeper than 16 levels, so codes of up to 16 bits.
std::string Skewed(std::size_t size, std::uint64_t seed) {
  SplitMix64 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    std::uint64_t r = random.Next();
    int v = r == 0 ? 0 : std::countr_zero(r);
    if (v >= 30) v = 30 + static_cast<int>(random.Below(200));
    c = static_cast<char>(v);
  }
  return bytes;
}

// The corpus's two tar streams one after the other, again and again up to `size` bytes: text,
// programs and data of many kinds; "" when a tarball is missing.
std::string CorpusBytes(std::size_t size) {
  std::string corpus;
  for (const std::string& name : CorpusNames()) {
    const std::string tar = CorpusTar(name);
    if (tar.empty()) return "";
    corpus += tar;
  }
  std::string bytes;
  bytes.reserve(size);
  while (bytes.size() < size) bytes.append(corpus, 0, std::min(corpus.size(), size - bytes.size()));
  return bytes;
}

struct Input {
  std::string name;
  std::function<std::string()> make;
  int longest_code = 0;  // when not 0: the longest code the archive must have
};

void PrintTo(const Input& input, std::ostream* os) { *os << input.name; }

std::vector<Input> Inputs() {
  // Quick: just over the 2 MiB at which kipp splits a block, and one random input whose data
  // bits (8 per byte) pass the 32 Mbit at which unkipp splits a stretch.
  const std::size_t over_two_mib = kThorough ? 24 * kMiB + 12345 : 2 * kMiB + 4321;
  std::vector<Input> inputs = {
      {"TextLike", [=] { return TextLike(kThorough ? 40 * kMiB + 7 : over_two_mib, 1); }},
      {"Random", [] { return RandomBytes(kThorough ? 20 * kMiB + 3 : 4 * kMiB + 100000, 2); }},
      {"Skewed", [=] { return Skewed(over_two_mib, 3); }, 16},
      {"OneByteValue", [] { return std::string(kThorough ? 36 * kMiB : 2 * kMiB + 1, 'z'); }},
      {"Corpus", [] { return CorpusBytes(kThorough ? 30 * kMiB + 99 : 3 * kMiB + 5); }},
  };
  return inputs;
}

// ---------------------------------------------------------------------------------------------
// The sequential archive and console text.

std::string Row(const std::string& label, int dots) {
  return "\n" + label + "[" + std::string(kMeterCells, ' ') + "]\r" + label + "[" +
         std::string(static_cast<std::size_t>(dots), '.');
}

// kipp's console text after "opened successfully", up to its time line, for a large input.
std::string KippPhases(const SequentialArchive& reference) {
  char totals[96];
  std::snprintf(totals, sizeof totals, "\nTotal Count %.0f\nTotal Symbols %i", static_cast<double>(reference.total),
                reference.entries);
  return Row("Counting Symbols", kMeterCells) + totals + reference.estimate + Row("Encoding file", kMeterCells);
}

// ---------------------------------------------------------------------------------------------
// Running the programs.

// The words before the names that run a program on `threads` threads (-T), or on the
// processors this process may use when 0.
std::vector<std::string> WithThreads(unsigned threads, const std::vector<std::string>& names) {
  std::vector<std::string> args;
  if (threads != 0) args = {"-T", std::to_string(threads)};
  args.insert(args.end(), names.begin(), names.end());
  return args;
}

// Runs `program` on `names`, on `threads` threads when given, else on the processors.
RunResult RunOn(const std::string& program, const std::vector<std::string>& names, unsigned threads = 0) {
  return Run(program, WithThreads(threads, names), "", {}, 300);
}

// Threads to run the programs on where they should split their work, on any machine.
constexpr unsigned kManyThreads = 8;

// The console text between "<input> opened successfully" and the time line (kept when the run
// failed, which has none).
std::string Phases(const RunResult& run, const std::string& input) {
  std::string opened = "\n" + input + " opened successfully";
  std::size_t at = run.out.find(opened);
  if (at == std::string::npos) return "<no opened line> " + run.out;
  std::string phases = run.out.substr(at + opened.size());
  std::size_t time = phases.rfind("\nTime:");
  if (run.status == 0 && time != std::string::npos) phases.resize(time);
  return phases;
}

std::string DecodeHeader(std::uint32_t bits, int entries) {
  char text[128];
  std::snprintf(text, sizeof text, "\nHeader is ZEPR \nBits in compressed field %10.2f\nNo of Chars is %i",
                static_cast<double>(bits), entries);
  return text;
}

// The space a file takes on its disk: a program that reserved more while writing it gave the
// rest back.
std::uint64_t AllocatedBytes(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// ---------------------------------------------------------------------------------------------
// kipp's archive and unkipp's restoration.

class LargeInput : public testing::TestWithParam<Input> {};

TEST_P(LargeInput, ArchiveIsTheSequentialOneAndRestores) {
  std::string input = GetParam().make();
  ASSERT_FALSE(input.empty()) << "no input: " << CorpusMissing("calgary") << CorpusMissing("cantrbry");
  TempDir dir;
  std::string in = dir.Write("in", input);
  SequentialArchive reference(input);
  ASSERT_TRUE(reference.ok);
  if (GetParam().longest_code != 0) {
    EXPECT_EQ(*std::max_element(reference.length.begin(), reference.length.end()), GetParam().longest_code);
  }

  RunResult k = RunOn(KippPath(), {in, dir / "arc"}, kManyThreads);
  ASSERT_EQ(k.status, 0) << k.out << k.err;
  EXPECT_EQ(k.err, "");
  EXPECT_EQ(Phases(k, in), KippPhases(reference));
  std::string archive = ReadFile(dir / "arc");
  ASSERT_EQ(Difference(archive, reference.archive), "") << "kipp's archive is not the sequential one";
  EXPECT_LT(AllocatedBytes(dir / "arc"), archive.size() + kMiB) << "space left reserved past the archive";

  RunResult u = RunOn(UnkippPath(), {dir / "arc", dir / "out"}, kManyThreads);
  EXPECT_EQ(u.status, 0) << u.out << u.err;
  EXPECT_EQ(u.err, "");
  EXPECT_EQ(Phases(u, dir / "arc"),
            DecodeHeader(reference.data_bits, reference.entries) + Row("Decoding data", kMeterCells));
  EXPECT_EQ(Difference(ReadFile(dir / "out"), input), "") << "unkipp did not restore the input";
  EXPECT_LT(AllocatedBytes(dir / "out"), input.size() + kMiB) << "space left reserved past the restored file";
}

INSTANTIATE_TEST_SUITE_P(Generated, LargeInput, testing::ValuesIn(Inputs()),
                         [](const testing::TestParamInfo<Input>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// A write that fails midway: the output file may grow to a limit (a shell's ulimit, with the
// signal of the limit ignored, so that the write past it fails with EFBIG). The console text,
// the bytes in the file and the status must not depend on the number of threads.

struct LimitedRun {
  RunResult run;
  std::string file;
};

LimitedRun RunWithFileLimit(const std::string& program, const std::string& in, const std::string& out,
                            std::size_t limit_bytes, unsigned threads) {
  std::vector<std::string> args = {
      "-c", "ulimit -f " + std::to_string(limit_bytes / 512) + " && trap '' XFSZ && exec \"$@\"", "sh", program};
  for (const std::string& arg : WithThreads(threads, {in, out})) args.push_back(arg);
  LimitedRun limited{Run("/bin/sh", args, "", {}, 300), ""};
  limited.file = std::filesystem::exists(out) ? ReadFile(out) : "";
  std::filesystem::remove(out);
  return limited;
}

void ExpectTheSameFailureOnOneAndEightThreads(const std::string& program, const std::string& in, const TempDir& dir,
                                              std::size_t limit_bytes) {
  LimitedRun one = RunWithFileLimit(program, in, dir / "out", limit_bytes, 1);
  ASSERT_EQ(one.run.status, 1) << one.run.out << one.run.err;
  ASSERT_EQ(one.file.size(), limit_bytes) << "the write did not fail at the limit";
  LimitedRun eight = RunWithFileLimit(program, in, dir / "out", limit_bytes, 8);
  EXPECT_EQ(eight.run.status, one.run.status);
  EXPECT_EQ(Phases(eight.run, in), Phases(one.run, in)) << "console text on 8 threads vs on 1";
  EXPECT_EQ(eight.run.err, one.run.err);
  EXPECT_EQ(Difference(eight.file, one.file), "");
}

TEST(WriteFailureMidway, KippEndsAsOnOneThread) {
  TempDir dir;
  std::string in = dir.Write("in", RandomBytes(2 * kMiB + 12345, 31));
  ExpectTheSameFailureOnOneAndEightThreads(KippPath(), in, dir, kMiB);
}

// A large input, coded in slices on eight threads: when the archive meets a limit (the file
// may grow to `limit` bytes), the meter stops where a loop that writes each 100-byte block of
// the bit stream as it fills stops, before the byte whose code completes the block that
// failed; the file holds the bytes up to the limit.
TEST(WriteFailureMidway, KippMeterFollowsTheBlockThatFailed) {
  TempDir dir;
  const std::string input = CorpusBytes(6 * kMiB + 321);
  ASSERT_FALSE(input.empty()) << CorpusMissing("calgary") << CorpusMissing("cantrbry");
  const std::string in = dir.Write("in", input);
  SequentialArchive reference(input);
  for (std::size_t limit : {std::size_t{512}, 512 * std::size_t{1000}, 3 * kMiB}) {
    SCOPED_TRACE(limit);
    // The block of the stream that the limit cuts, and the bytes whose codes end before its end.
    const std::uint64_t block_end = ((limit - kHeaderSize) / kEncoderBufferSize + 1) * kEncoderBufferSize * 8;
    std::uint64_t bits = reference.table_bits, coded = 0;
    while (coded < input.size() &&
           bits + static_cast<std::uint64_t>(reference.length[static_cast<unsigned char>(input[coded])]) < block_end) {
      bits += static_cast<std::uint64_t>(reference.length[static_cast<unsigned char>(input[coded])]);
      ++coded;
    }
    const int dots = MeterDots(coded, input.size());
    for (unsigned threads : {1u, 8u}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      LimitedRun run = RunWithFileLimit(KippPath(), in, dir / "out", limit, threads);
      EXPECT_EQ(run.run.status, 1);
      const std::string expected = KippPhases(reference);
      const std::string phases = Phases(run.run, in);
      EXPECT_EQ(phases.substr(0, expected.size() - kMeterCells), expected.substr(0, expected.size() - kMeterCells));
      EXPECT_EQ(phases.substr(expected.size() - kMeterCells), std::string(static_cast<std::size_t>(dots), '.') +
                                                                  "\nError performing FileIO\nError writing " +
                                                                  dir / "out" + ": File too large");
      EXPECT_EQ(Difference(run.file, reference.archive.substr(0, limit)), "");
    }
  }
}

// The decoder writes whole stretches, of other sizes on other numbers of threads; a write that
// fails midway must still stop the meter at the cycle where the loop, a byte a cycle, stops.
TEST(WriteFailureMidway, UnkippEndsAsOnOneThread) {
  TempDir dir;
  std::string archive = dir / "in.kipp";
  WriteFile(archive, [&] {
    std::string in = dir.Write("in", RandomBytes(4 * kMiB + 54321, 32));
    RunResult k = RunOn(KippPath(), {in, archive});
    EXPECT_EQ(k.status, 0);
    return ReadFile(archive);
  }());
  ExpectTheSameFailureOnOneAndEightThreads(UnkippPath(), archive, dir, kMiB);
}

// ---------------------------------------------------------------------------------------------
// unkipp on large archives, whole and damaged, against sequential decoding.

// The archive bytes as given, written to a file, decoded by unkipp on `threads` threads (0: the
// processors); the outcome reported like the reference decoder's.
reference::DecodeOutcome UnkippOutcome(const TempDir& dir, const std::string& archive, const std::string& name,
                                       unsigned threads = 0) {
  std::string in = dir.Write(name + ".kipp", archive);
  std::string out = dir / (name + ".out");
  RunResult run = RunOn(UnkippPath(), {in, out}, threads);
  reference::DecodeOutcome outcome;
  outcome.console = Phases(run, in);
  outcome.output = std::filesystem::exists(out) ? ReadFile(out) : "";
  outcome.ok = run.status == 0;
  outcome.note = reference::NoteReason(run.err, in);
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  return outcome;
}

std::string OutcomeDifference(const reference::DecodeOutcome& actual, const reference::DecodeOutcome& expected) {
  std::string what;
  if (actual.ok != expected.ok) what += " ok " + std::to_string(actual.ok) + " vs " + std::to_string(expected.ok) + ";";
  if (actual.note != expected.note) what += " note '" + actual.note + "' vs '" + expected.note + "';";
  if (actual.console != expected.console) {
    what +=
        " console " + testing::PrintToString(actual.console) + " vs " + testing::PrintToString(expected.console) + ";";
  }
  std::string bytes = Difference(actual.output, expected.output);
  if (!bytes.empty()) what += " output: " + bytes + ";";
  return what;
}

// Where the table of an archive lies: the entries' first bits and the data's first bit.
struct TableLayout {
  struct Entry {
    std::uint8_t symbol;
    int length;
    std::size_t code_bit;  // the first bit of its code in the file
  };
  std::vector<Entry> entries;
  std::size_t data_bit = 0;
};

TableLayout Layout(const std::string& archive) {
  TableLayout layout;
  std::size_t bit = 8 * kHeaderSize;
  auto take = [&](int width) {
    std::uint32_t value = 0;
    for (int i = 0; i < width; ++i, ++bit)
      value = value << 1 | ((static_cast<unsigned char>(archive.at(bit / 8)) >> (7 - bit % 8)) & 1u);
    return value;
  };
  int entries = static_cast<unsigned char>(archive.at(8)) + 1;
  for (int i = 0; i < entries; ++i) {
    auto symbol = static_cast<std::uint8_t>(take(8));
    int length = static_cast<int>(take(8));
    layout.entries.push_back({symbol, length, bit});
    take(length);
  }
  layout.data_bit = bit;
  return layout;
}

void FlipBit(std::string& archive, std::size_t bit) {
  archive[bit / 8] = static_cast<char>(archive[bit / 8] ^ (0x80 >> (bit % 8)));
}

void SetDataBits(std::string& archive, std::uint32_t bits) {
  for (int k = 0; k < 4; ++k) archive[static_cast<std::size_t>(4 + k)] = static_cast<char>(bits >> (8 * k));
}

std::uint32_t DataBits(const std::string& archive) {
  std::uint32_t bits = 0;
  for (int k = 3; k >= 0; --k) bits = bits << 8 | static_cast<unsigned char>(archive[static_cast<std::size_t>(4 + k)]);
  return bits;
}

struct Damage {
  std::string name;
  std::function<void(std::string& archive)> apply;
  bool quick;  // also in the default run
};

// The damage: `bit` counts from the data's first bit.
std::vector<Damage> Damages() {
  auto data_bit = [](const std::string& a, double fraction) {
    std::size_t first = Layout(a).data_bit;
    return first + static_cast<std::size_t>(fraction * static_cast<double>(8 * a.size() - first));
  };
  return {
      {"Whole", [](std::string&) {}, false},
      {"BitFlippedInTheMiddle", [=](std::string& a) { FlipBit(a, data_bit(a, 0.5) + 3); }, true},
      {"BitsFlippedAcrossTheData",
       [=](std::string& a) {
         for (int k = 1; k < 16; ++k) FlipBit(a, data_bit(a, k / 16.0) + static_cast<std::size_t>(k));
       },
       true},
      // The last code bit of the table's last entry (the least frequent byte value): its code
      // becomes another's, and where the data holds its old code no code begins.
      {"LastEntrysCodeChanged",
       [](std::string& a) {
         const TableLayout::Entry last = Layout(a).entries.back();
         if (last.length > 0) FlipBit(a, last.code_bit + static_cast<std::size_t>(last.length) - 1);
       },
       true},
      {"CutInTheMiddle", [=](std::string& a) { a.resize(data_bit(a, 0.5) / 8); }, true},
      {"CutOneByteShort", [](std::string& a) { a.pop_back(); }, false},
      {"DataBitCountTooLargeBy1000", [](std::string& a) { SetDataBits(a, DataBits(a) + 1000); }, true},
      {"DataBitCountAllOnes", [](std::string& a) { SetDataBits(a, 0xFFFFFFFFu); }, false},
      {"DataBitCountHalved", [](std::string& a) { SetDataBits(a, DataBits(a) / 2 + 3); }, false},
  };
}

// The archive of an input of one byte value: one entry, 'a' of code 0, and `bytes` data bits
// of 0. Its code is incomplete: a data bit of 1 begins no code.
std::string OneValueArchive(std::uint32_t bytes) {
  std::string archive = "ZEPR";
  for (int k = 0; k < 4; ++k) archive.push_back(static_cast<char>(bytes >> (8 * k)));
  archive.push_back('\0');
  archive += "a\x01";  // symbol, length 1; then the code bit 0 and the data bits
  archive.append((1 + bytes + 7) / 8, '\0');
  return archive;
}

std::string ArchiveOf(const TempDir& dir, const std::string& input) {
  std::string in = dir.Write("input", input);
  RunResult k = RunOn(KippPath(), {in, dir / "input.kipp"});
  EXPECT_EQ(k.status, 0) << k.out << k.err;
  std::string archive = ReadFile(dir / "input.kipp");
  std::filesystem::remove(in);
  std::filesystem::remove(dir / "input.kipp");
  return archive;
}

// Random bytes of every value but one, which occurs once, in the middle: its code is the
// table's last, and a change of it fails the decoding there.
std::string RandomWithOneRareValue(std::size_t size, std::uint64_t seed) {
  std::string bytes = RandomBytes(size, seed);
  for (char& c : bytes) {
    if (c == 'Q') c = 'q';
  }
  bytes[size / 2] = 'Q';
  return bytes;
}

struct LargeArchive {
  std::string name;
  std::function<std::string(const TempDir&)> make;
  bool quick;  // also in the default run
};

void PrintTo(const LargeArchive& archive, std::ostream* os) { *os << archive.name; }

std::vector<LargeArchive> LargeArchives() {
  // Data sections of 33 to 100 Mbit, over the 32 Mbit at which unkipp splits a stretch.
  std::vector<LargeArchive> archives = {
      {"RandomWithOneRareValue",
       [](const TempDir& dir) { return ArchiveOf(dir, RandomWithOneRareValue(4 * kMiB + 54321, 11)); }, true},
      {"OneValueIncompleteCode", [](const TempDir&) { return OneValueArchive(34 * 1000 * 1000); }, false},
      {"TextLike", [](const TempDir& dir) { return ArchiveOf(dir, TextLike(10 * kMiB, 12)); }, false},
  };
  return archives;
}

std::vector<Damage> DamagesOfThisRun() {
  std::vector<Damage> damages = Damages();
  if (!kThorough) {
    damages.erase(std::remove_if(damages.begin(), damages.end(), [](const Damage& d) { return !d.quick; }),
                  damages.end());
  }
  return damages;
}

class LargeArchiveDamage : public testing::TestWithParam<LargeArchive> {};

// Against unkipp itself on one thread, which takes the sequential paths.
TEST_P(LargeArchiveDamage, UnkippDecodesAsOnOneThread) {
  if (!kThorough && !GetParam().quick) GTEST_SKIP() << "a thorough run's archive (KIPP_TEST_SCALE above 1)";
  TempDir dir;
  std::string archive = GetParam().make(dir);
  ASSERT_GT(DataBits(archive), (std::uint32_t{32} << 20) + 100000);
  int failed = 0;
  for (const Damage& damage : DamagesOfThisRun()) {
    SCOPED_TRACE(damage.name);
    std::string damaged = archive;
    damage.apply(damaged);
    reference::DecodeOutcome sequential = UnkippOutcome(dir, damaged, damage.name, 1);
    failed += sequential.ok ? 0 : 1;
    std::vector<unsigned> threads = {8};
    if (kThorough) threads.insert(threads.end(), {0, 5, 16, 64});
    for (unsigned n : threads) {
      EXPECT_EQ(OutcomeDifference(UnkippOutcome(dir, damaged, damage.name, n), sequential), "")
          << (n == 0 ? std::string("the processors'") : std::to_string(n)) << " threads";
    }
  }
  EXPECT_GT(failed, 1) << "too few damaged archives fail";
}

// Against the literal reference decoder, which takes seconds per megabyte in a debug build.
TEST_P(LargeArchiveDamage, UnkippDecodesAsTheReference) {
  if (!kThorough) GTEST_SKIP() << "a thorough run's test (KIPP_TEST_SCALE above 1)";
  TempDir dir;
  std::string archive = GetParam().make(dir);
  for (const Damage& damage : Damages()) {
    SCOPED_TRACE(damage.name);
    std::string damaged = archive;
    damage.apply(damaged);
    reference::DecodeOutcome expected = reference::ReferenceDecode(damaged);
    EXPECT_EQ(OutcomeDifference(UnkippOutcome(dir, damaged, damage.name), expected), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Archives, LargeArchiveDamage, testing::ValuesIn(LargeArchives()),
                         [](const testing::TestParamInfo<LargeArchive>& info) { return info.param.name; });

}  // namespace
}  // namespace kipp::test

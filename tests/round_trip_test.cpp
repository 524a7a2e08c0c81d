// SPDX-License-Identifier: MIT
// Round trip through the built programs: every file that kipp compresses, unkipp restores
// byte for byte. Over generated inputs (byte value mixes, skewed counts whose tree is deeper
// than 16 levels, sizes around the bit streams' block sizes), the corpus, a program and
// compressed files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/corpus.h"
#include "tests/support/random.h"
#include "tests/support/run.h"

namespace kipp::test {
namespace {

// The longest CodeLen in the archive's code table; -1 when the table does not fit the file.
int LongestCode(const std::string& archive) {
  std::size_t bit = 9 * 8;
  auto take = [&](int width) {
    std::uint32_t value = 0;
    for (int i = 0; i < width; ++i, ++bit) {
      if (bit / 8 >= archive.size()) throw std::out_of_range("table");
      value = value << 1 | ((static_cast<unsigned char>(archive[bit / 8]) >> (7 - bit % 8)) & 1u);
    }
    return value;
  };
  try {
    int entries = static_cast<unsigned char>(archive.at(8)) + 1, longest = 0;
    for (int i = 0; i < entries; ++i) {
      take(8);
      int length = static_cast<int>(take(8));
      take(length);
      longest = std::max(longest, length);
    }
    return longest;
  } catch (const std::out_of_range&) {
    return -1;
  }
}

// Compresses `bytes` and restores the archive, in `dir`. Returns the archive.
std::string ExpectRoundTrip(const TempDir& dir, const std::string& bytes, const std::string& label) {
  std::string in = dir.Write("in-" + label, bytes);
  std::string archive = dir / ("arc-" + label);
  std::string out = dir / ("out-" + label);
  RunResult k = Run(KippPath(), {in, archive});
  EXPECT_EQ(k.status, 0) << label << k.out << k.err;
  RunResult u = Run(UnkippPath(), {archive, out});
  EXPECT_EQ(u.status, 0) << label << u.out << u.err;
  EXPECT_EQ(u.err, "") << label;
  std::string restored = ReadFile(out);
  EXPECT_EQ(restored.size(), bytes.size()) << label;
  EXPECT_TRUE(restored == bytes) << label << ": restored bytes differ";
  return ReadFile(archive);
}

std::string Repeat(unsigned char value, std::size_t count) { return std::string(count, static_cast<char>(value)); }

// Each byte value i of `counts` occurs counts[i] times, the values interleaved in a fixed
// pseudo-random order.
std::string WithCounts(const std::vector<std::size_t>& counts, std::uint64_t seed) {
  std::string bytes;
  for (std::size_t value = 0; value < counts.size(); ++value)
    bytes += Repeat(static_cast<unsigned char>(value), counts[value]);
  SplitMix64 random(seed);
  for (std::size_t i = bytes.size(); i > 1; --i)
    std::swap(bytes[i - 1], bytes[random.Below(static_cast<std::uint32_t>(i))]);
  return bytes;
}

// Text-like bytes: a few frequent letters, the rest rare.
std::string TextLike(std::size_t size, std::uint64_t seed) {
  static const char kCommon[] = "etaoin shrdlu\n";
  SplitMix64 random(seed);
  std::string bytes;
  for (std::size_t i = 0; i < size; ++i) {
    bytes.push_back(random.Chance(7, 8) ? kCommon[random.Below(sizeof kCommon - 1)]
                                        : static_cast<char>(random.Below(256)));
  }
  return bytes;
}

struct Input {
  std::string name;
  std::function<std::string()> make;
  int longest_code = 0;  // when not 0: the longest CodeLen the archive's table must show
};

void PrintTo(const Input& input, std::ostream* os) { *os << input.name; }

std::vector<Input> Inputs() {
  std::vector<Input> inputs = {
      {"Empty", [] { return std::string(); }},
      {"OneByte", [] { return std::string("a"); }},
      {"OneValueRepeated", [] { return Repeat(0, 1000); }},
      {"TwoValues",
       [] {
         return WithCounts({0, 3, 0, 5}, 1);
       }},
      {"AllByteValuesOnce", [] { return WithCounts(std::vector<std::size_t>(256, 1), 2); }},
      {"AllByteValuesUniform", [] { return WithCounts(std::vector<std::size_t>(256, 40), 3); }},
      {"OneRareValue", [] { return Repeat('a', 10000) + "b"; }},
      // Counts of the Fibonacci numbers: the unlimited tree is one level deeper per value.
      {"FibonacciCountsTreeDeeperThan16",
       [] {
         std::vector<std::size_t> counts(256, 0);
         std::size_t a = 1, b = 1;
         for (int i = 0; i < 26; ++i) {
           counts[static_cast<std::size_t>(i) * 7 + 3] = a;
           std::size_t next = a + b;
           a = b;
           b = next;
         }
         return WithCounts(counts, 4);
       },
       16},
      {"PowersOfTwoCountsTreeDeeperThan16",
       [] {
         std::vector<std::size_t> counts(20, 0);
         for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = std::size_t{1} << i;
         return WithCounts(counts, 5);
       },
       16},
      {"PowersOfTwoCountsAndAllOtherValues",
       [] {
         std::vector<std::size_t> counts(256, 1);
         for (std::size_t i = 0; i < 18; ++i) counts[i * 13] = std::size_t{1} << i;
         return WithCounts(counts, 6);
       },
       16},
  };
  // Several megabytes: the encoder's writer hands over its ~1 MB buffer several times, and the
  // decoder's bulk loop refills its 256 KiB block many times, once with codes of 16 bits.
  inputs.push_back({"MixedSegments5MB", [] {
                      SplitMix64 random(8);
                      std::string bytes;
                      while (bytes.size() < (std::size_t{5} << 20) + 777) {
                        std::size_t size = 1000 + random.Below(400000);
                        switch (random.Below(3)) {
                          case 0:
                            bytes += TextLike(size, random.Next());
                            break;
                          case 1:
                            for (std::size_t i = 0; i < size; ++i)
                              bytes.push_back(static_cast<char>(random.Below(256)));
                            break;
                          default:
                            for (std::size_t i = 0; i < size; ++i)
                              bytes.push_back(static_cast<char>(__builtin_ctzll(random.Next() | 1u << 20)));
                            break;
                        }
                      }
                      bytes.resize((std::size_t{5} << 20) + 777);
                      return bytes;
                    }});
  inputs.push_back({"FibonacciCounts3MBCodesOf16Bits",
                    [] {
                      std::vector<std::size_t> counts(256, 0);
                      std::size_t a = 1, b = 1;
                      for (int i = 0; i < 31; ++i) {
                        counts[static_cast<std::size_t>(i) * 5 + 2] = a;
                        std::size_t next = a + b;
                        a = b;
                        b = next;
                      }
                      return WithCounts(counts, 9);
                    },
                    16});
  // One byte value: 17 table bits and one data bit per byte. Archives whose bit stream ends
  // just before, on and just after 100, 1024 and their multiples of bytes, with and without
  // fill bits.
  for (std::size_t stream_bytes : {100, 200, 1024, 2048, 3072}) {
    for (int delta : {-8, -1, 0, 1, 8}) {
      std::size_t size = static_cast<std::size_t>(static_cast<long>(8 * stream_bytes) - 17 + delta);
      std::string offset =
          delta == 0 ? "Exactly" : (delta < 0 ? "Minus" : "Plus") + std::to_string(std::abs(delta)) + "Bits";
      inputs.push_back(
          {"OneValueStream" + std::to_string(stream_bytes) + "Bytes" + offset, [size] { return Repeat('z', size); }});
    }
  }
  // Text-like inputs of sizes around the block sizes.
  for (std::size_t around : {100, 1024, 2048, 10240}) {
    for (int delta : {-1, 0, 1}) {
      std::size_t size = around + static_cast<std::size_t>(static_cast<long>(delta));
      inputs.push_back({"Text" + std::to_string(size) + "Bytes", [size] { return TextLike(size, size); }});
    }
  }
  return inputs;
}

class RoundTrip : public testing::TestWithParam<Input> {};

TEST_P(RoundTrip, RestoresEveryByte) {
  TempDir dir;
  std::string archive = ExpectRoundTrip(dir, GetParam().make(), "file");
  if (GetParam().longest_code != 0) {
    EXPECT_EQ(LongestCode(archive), GetParam().longest_code) << "the tree was not limited to 16 levels";
  }
}

INSTANTIATE_TEST_SUITE_P(Generated, RoundTrip, testing::ValuesIn(Inputs()),
                         [](const testing::TestParamInfo<Input>& info) { return info.param.name; });

TEST(RoundTripFiles, CorpusFiles) {
  TempDir unpacked, work;
  for (const std::string& name : CorpusNames()) ASSERT_TRUE(UnpackCorpus(name, unpacked.path()));
  std::size_t files = 0;
  for (const std::filesystem::path& path : FilesUnder(unpacked.path())) {
    ExpectRoundTrip(work, ReadFile(path.string()), path.filename().string());
    ++files;
  }
  EXPECT_EQ(files, 29u) << "the tarballs hold 18 and 11 files";
}

// Files of other kinds than the corpus's: an executable of this machine (kipp itself, as the
// build made it) and compressed data (the corpus tarballs as they are stored).
TEST(RoundTripFiles, ProgramAndCompressedFiles) {
  std::vector<std::string> files = {KippPath()};
  for (const std::string& name : CorpusNames()) {
    ASSERT_EQ(CorpusMissing(name), "");
    files.push_back(CorpusTarball(name).string());
  }
  TempDir dir;
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    ExpectRoundTrip(dir, ReadFile(files[i]), std::to_string(i));
  }
}

}  // namespace
}  // namespace kipp::test

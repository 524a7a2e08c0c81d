// SPDX-License-Identifier: MIT
// kipp's passes over a file and its size estimate: CountSymbols, SortSymTable, GenStats,
// WriteToFile, each on a fresh encoder.
#include "lib/encode/encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kipp/phases.h"
#include "tests/support/console_text.h"
#include "tests/support/encoder_state.h"
#include "tests/support/random.h"
#include "tests/support/run.h"

namespace kipp {
namespace {

using test::EmptyRow;
using test::EncoderOnFile;
using test::EncoderState;
using test::Estimate;

// Checks the compressor one step at a time: counting bytes, ordering the symbol table, building
// the codes, estimating the size and writing the archive. Cases that start from a file run the
// phases in order on one encoder and compare the console text, status and state. The sorting and
// estimate cases set the state directly from a text or from counts. A step relies on the counts,
// codes and totals left by those before it, so the earlier ones run first, and the console is
// cleared where only the last step's text matters.
std::string AllByteValues() {
  std::string text;
  for (int v = 0; v < 256; ++v) text += static_cast<char>(v);
  return text;
}

TEST(CountSymbols, CountsEveryByteValueWithTheCountingMeter) {
  test::SplitMix64 random(3);
  std::string noise(300000, '\0');  // more than one block of the pass
  for (char& c : noise) c = static_cast<char>(random.Between<int>(0, 40));
  struct Case {
    const char* name;
    std::string text;
    int symbols;
    // The smaller of the text's length and 20: 19 bytes give 19 dots, while 21 and 1000 bytes both
    // give 20.
    int dots;
  };
  // The text starting with a zero byte needs its explicit length of 7, or the string would end at
  // that zero. CR and LF occur twice each, so its 7 bytes hold 5 distinct values.
  const Case cases[] = {
      {"empty", "", 0, 0},
      {"aab", "aab", 2, 3},
      {"bytes 0 and 255, line ends untranslated", std::string("\0\xFF\r\n\r\n\x1A", 7), 5, 7},
      {"5 bytes", "abcde", 5, 5},
      {"19 bytes", std::string(19, 'q'), 1, 19},
      {"20 bytes", std::string(20, 'q'), 1, 20},
      {"21 bytes", std::string(21, 'q'), 1, 20},
      {"1000 bytes", std::string(1000, 'x'), 1, 20},
      {"every byte value", AllByteValues(), 256, 20},
      {"several blocks", noise, 41, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderOnFile state(c.text);
    ASSERT_TRUE(state.kipp->CountSymbols().ok());
    EXPECT_EQ(state.console.text(), EmptyRow("Counting Symbols") + std::string(static_cast<std::size_t>(c.dots), '.') +
                                        "\nTotal Count " + std::to_string(c.text.size()) + "\nTotal Symbols " +
                                        std::to_string(c.symbols));
    EXPECT_EQ(state.code().TotalCount, c.text.size());
    EXPECT_EQ(state.code().NoOfSymbols, c.symbols);
    std::array<std::uint32_t, 256> expected{};
    // Reading the bytes as unsigned char keeps values above 127 from becoming negative indexes
    // where char is signed.
    for (unsigned char b : c.text) ++expected[b];
    for (int v = 0; v < 256; ++v) {
      // Counting leaves the table in byte order, entry v holding value v; only SortSymTable
      // reorders it.
      ASSERT_EQ(state.code().SymTable[v].Symbol, v);
      ASSERT_EQ(state.code().SymTable[v].Count, expected[static_cast<std::size_t>(v)]) << "byte value " << v;
    }
  }
}

TEST(CountSymbols, ReadsTheInputFromItsStart) {
  EncoderOnFile state("aab");
  // With the file position at the end, a pass that went on from there would count 0 bytes instead
  // of 3.
  std::fseek(state.files.hfInput, 0, SEEK_END);
  ASSERT_TRUE(state.kipp->CountSymbols().ok());
  EXPECT_EQ(state.code().TotalCount, 3u);
  EXPECT_EQ(state.code().SymTable[int{'a'}].Count, 2u);
}

// An encoder counts one input: a second counting pass, or a pass after the code is built, is a
// call out of order.
TEST(CountSymbols, AnEncoderCountsOnce) {
  EncoderOnFile state("aab");
  ASSERT_TRUE(state.kipp->CountSymbols().ok());
  std::string input = "aab";
  EXPECT_EQ(kipp_encoder_count(state.kipp->encoder(), input.data(), input.size()), KIPP_ERROR_BAD_ARGUMENT);
  // The refused call must add nothing: the total stays 3, not 6, and the build below still
  // succeeds.
  EXPECT_EQ(state.code().TotalCount, 3u);
  EXPECT_EQ(kipp_encoder_build(state.kipp->encoder()), KIPP_OK);
  EXPECT_EQ(kipp_encoder_count(state.kipp->encoder(), input.data(), input.size()), KIPP_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(kipp_encoder_build(state.kipp->encoder()), KIPP_ERROR_BAD_ARGUMENT);
}

TEST(SortSymTable, OrdersByDescendingCountKeepingEachValueWithItsCount) {
  EncoderState state;
  state.SetText("aab");
  state.code.SortSymTable();
  EXPECT_EQ(state.code.SymTable[0].Symbol, 'a');
  EXPECT_EQ(state.code.SymTable[0].Count, 2u);
  EXPECT_EQ(state.code.SymTable[1].Symbol, 'b');
  EXPECT_EQ(state.code.SymTable[1].Count, 1u);
  for (int i = 2; i < 256; ++i) ASSERT_EQ(state.code.SymTable[i].Count, 0u) << i;

  test::SplitMix64 random(11);
  for (int round = 0; round < 50; ++round) {
    std::array<std::uint32_t, 256> counts;
    // Odd rounds draw from 0 to 3, so 256 entries must share counts and the tie rule is exercised;
    // even rounds spread the counts up to 100000.
    for (std::uint32_t& count : counts) count = random.Between<std::uint32_t>(0, round % 2 ? 3 : 100000);
    EncoderState sorted;
    sorted.SetCounts(counts);
    sorted.code.SortSymTable();
    std::array<bool, 256> seen{};
    for (int i = 0; i < 256; ++i) {
      const SYM_TABLE& record = sorted.code.SymTable[i];
      // No value may turn up twice, so the 256 records together are a permutation of the byte
      // values, with none lost.
      ASSERT_FALSE(seen[record.Symbol]);
      seen[record.Symbol] = true;
      ASSERT_EQ(record.Count, counts[record.Symbol]);
      if (i > 0) {
        const SYM_TABLE& before = sorted.code.SymTable[i - 1];
        ASSERT_GE(before.Count, record.Count);
        if (before.Count == record.Count) {
          ASSERT_LT(before.Symbol, record.Symbol) << "equal counts by byte value";
        }
      }
    }
  }
}

// The line of GenFreqs stands around the building of the code, for an empty input too.
TEST(GenFreqs, WritesItsLineWhileTheCodeIsBuilt) {
  for (const char* text : {"aab", ""}) {
    SCOPED_TRACE(text);
    EncoderOnFile state(text);
    ASSERT_TRUE(state.kipp->CountSymbols().ok());
    state.console.Clear();
    ASSERT_TRUE(state.kipp->GenFreqs().ok());
    EXPECT_EQ(state.console.text(), "\nGenerating freq...Done");
    // Counting reports 0 symbols for an empty input, but building the code leaves one entry, so 1
    // is expected here.
    EXPECT_EQ(state.code().NoOfSymbols, text[0] == 0 ? 1 : 2) << "the code is built";
  }
}

TEST(GenStats, PrintsTheSizeEstimate) {
  struct Case {
    const char* name;
    std::string text;
    std::uint32_t compbitcount;
    std::string lines;
  };
  // A table entry takes 8 bits for the value, 8 for the code length, and the code itself: two
  // 1-bit codes make 34 bits, or 4.25 bytes. For 900 a and 100 b, 1000 data bits are 125 bytes,
  // which with the table gives 129 whole bytes, a saving of (1000 - 129) / 1000 = 87.10 percent. A
  // negative figure means the result is larger than the input.
  const Case cases[] = {
      {"aab", "aab", 3, Estimate("3.00", "4.25", "3.00", "4.00", "-33.33")},
      {"900 a, 100 b", std::string(900, 'a') + std::string(100, 'b'), 1000,
       Estimate("1000.00", "4.25", "1000.00", "129.00", "87.10")},
      {"every byte value once", AllByteValues(), 2048, Estimate("256.00", "768.00", "2048.00", "1024.00", "-300.00")},
      {"aaaa", "aaaa", 4, Estimate("4.00", "2.12", "4.00", "2.00", "50.00")},
      // The one entry of an empty input's table; no percentage of nothing.
      {"empty", "", 0, Estimate("0.00", "2.12", "0.00", "2.00", "0.00")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderState state;
    state.SetText(c.text);
    state.BuildCodes();
    ASSERT_EQ(state.code.GenStats(), KIPP_OK);
    StringConsole console;
    PrintEstimate(console, state.Stats());
    EXPECT_EQ(console.text(), c.lines);
    EXPECT_EQ(state.code.compbitcount, c.compbitcount);
  }
}

TEST(GenStats, DataBitsMustFitThe32BitCount) {
  struct Case {
    const char* name;
    std::array<std::uint32_t, 3> counts;  // byte values 0, 1, 2; codes of 1, 2 and 2 bits
    bool fits;
  };
  // In the first row only two values occur, so both codes are 1 bit long and the sum is exactly
  // 2^32 - 1. The second needs 2000000000 * 1 + 1500000000 * 2 + 500000000 * 2 = 6000000000 bits,
  // although its byte total of 4000000000 still fits 32 bits.
  const Case cases[] = {
      {"exactly 4294967295 bits", {2147483648u, 2147483647u, 0}, true},
      {"6000000000 bits", {2000000000u, 1500000000u, 500000000u}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderState state;
    std::array<std::uint32_t, 256> counts{};
    std::copy(c.counts.begin(), c.counts.end(), counts.begin());
    state.SetCounts(counts);
    state.BuildCodes();
    const kipp_status status = state.code.GenStats();
    EXPECT_EQ(status, c.fits ? KIPP_OK : KIPP_ERROR_TOO_LARGE);
    if (c.fits) {
      EXPECT_EQ(state.code.compbitcount, 4294967295u);
      StringConsole console;
      PrintEstimate(console, state.Stats());
      EXPECT_NE(console.text().find("\nApprox size of Data Code       "
                                    "  4294967295.00 bits"),
                std::string::npos)
          << console.text();
    } else {
      // The refusal still leaves the full sum in databits, not one wrapped to 32 bits.
      EXPECT_EQ(state.code.databits, 6000000000u);
    }
  }
}

TEST(WriteToFile, WritesTheArchiveWithTheEncodingMeter) {
  EncoderOnFile state("aaabbc");
  state.ThroughGenStats();
  state.console.Clear();
  ASSERT_TRUE(state.kipp->WriteToFile().ok());
  EXPECT_EQ(state.console.text(), EmptyRow("Encoding file") + "......");
  // After ZEPR come the data bit count, low byte first (3 * 1 + 2 * 2 + 1 * 2 = 9), and the number
  // of entries less one (2). The rest is one bit stream without byte alignment: a has code 1, b 01
  // and c 00, then the data 111 01 01 00 and two zero bits of padding.
  EXPECT_EQ(test::Hex(state.Output()), "5A 45 50 52 09 00 00 00 02 61 01 B1 01 2C 60 47 50");
}

// The input read again in the second pass must be the one counted in the first.
TEST(WriteToFile, RefusesAnInputChangedBetweenThePasses) {
  struct Case {
    const char* name;
    std::string changed;
    std::string message;  // after the input's name, or whole when it starts with "\n"
  };
  // The last row keeps the length at 6 and uses only counted values, so neither a length check nor
  // a missing code would reveal it; its data would take 10 bits instead of 9.
  const Case cases[] = {
      {"a byte value not counted", "aaabbd", "\nLogical error"},
      {"longer", "aaabbcc", " changed while it was being compressed"},
      {"shorter", "aaabb", " changed while it was being compressed"},
      {"other counts, as long", "aabbbc", " changed while it was being compressed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderOnFile state("aaabbc");
    state.ThroughGenStats();
    // The change must come after ThroughGenStats, so that counts and codes describe the old bytes
    // when the second pass reads the new ones.
    test::WriteFile(state.path(), c.changed);
    Status status = state.kipp->WriteToFile();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.message(), c.message[0] == '\n' ? c.message : "\n" + state.path() + c.message);
    // A quiet run's line names the input either way.
    EXPECT_EQ(QuietLine("kipp", status),
              "kipp: " + state.path() + (c.message[0] == '\n' ? ": " + c.message.substr(1) : c.message));
  }
}

}  // namespace
}  // namespace kipp

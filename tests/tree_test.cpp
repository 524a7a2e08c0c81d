// SPDX-License-Identifier: MIT
// The coding tree and the codes: the tie rules on small inputs, completeness and prefix freedom
// on random tables, the 16-bit limit, the frequencies that the tree is built from.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/encode/code_tree.h"
#include "lib/encode/encoder.h"
#include "tests/support/encoder_state.h"
#include "tests/support/random.h"

namespace kipp {
namespace {

using test::CodeBits;
using test::EncoderState;

// The code of every table index as the tree gives it: the path from the root, 1 for each step to
// a left child and 0 for each step to a right child.
std::map<int, std::string> TreePaths(const CodeBuilder& encoder) {
  std::map<int, std::string> paths;
  auto walk = [&](auto&& self, int node, const std::string& path) -> void {
    const TreeData& n = encoder.nodes[static_cast<std::size_t>(node)];
    if (n.left < 0 && n.right < 0) {
      if (n.No == 1) paths[n.SymID[0]] = path;  // the sentinel (No -1) is no leaf of a record
      return;
    }
    self(self, n.left, path + "1");
    self(self, n.right, path + "0");
  };
  walk(walk, encoder.root, "");
  return paths;
}

std::size_t Deepest(const std::map<int, std::string>& paths) {
  std::size_t deepest = 0;
  for (const auto& [index, path] : paths) deepest = std::max(deepest, path.size());
  return deepest;
}

// Minimal sum of count × length over prefix codes of at most `limit` bits, by dynamic programming
// over the levels of a code tree: at each level some of the available nodes become the leaves of
// the most frequent symbols not yet placed, the others split into two nodes of the next level.
// Every symbol not yet placed adds its count once per level that it passes.
std::uint64_t OptimalCost(std::vector<std::uint64_t> counts, int limit) {
  constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
  std::sort(counts.rbegin(), counts.rend());
  const std::size_t n = counts.size();
  std::vector<std::uint64_t> rest(n + 1, 0);  // rest[i]: the counts of symbols i and on
  for (std::size_t i = n; i-- > 0;) rest[i] = rest[i + 1] + counts[i];
  // cost[i][a]: least cost so far with i symbols placed and a nodes at the current level.
  std::vector<std::vector<std::uint64_t>> cost(n + 1, std::vector<std::uint64_t>(n + 1, kNone));
  cost[0][std::min<std::size_t>(2, n)] = 0;
  std::uint64_t best = kNone;
  for (int level = 1; level <= limit; ++level) {
    std::vector<std::vector<std::uint64_t>> next(n + 1, std::vector<std::uint64_t>(n + 1, kNone));
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t a = 1; a <= n - i; ++a) {
        if (cost[i][a] == kNone) continue;
        std::uint64_t here = cost[i][a] + rest[i];
        for (std::size_t leaves = 0; leaves <= a; ++leaves) {
          std::size_t placed = i + leaves;
          if (placed == n) {
            best = std::min(best, here);
            continue;
          }
          std::size_t split = std::min(2 * (a - leaves), n - placed);
          if (split == 0) continue;
          next[placed][split] = std::min(next[placed][split], here);
        }
      }
    }
    cost = std::move(next);
  }
  return best;
}

std::uint64_t DataBits(const CodeBuilder& encoder) {
  std::uint64_t bits = 0;
  for (int i = 0; i < encoder.NoOfSymbols; ++i) {
    bits += std::uint64_t{encoder.SymTable[i].Count} * static_cast<std::uint64_t>(encoder.SymTable[i].CodeLen);
  }
  return bits;
}

// The codes of the used records are 1 to 16 bits long, fill the code space exactly (the sum of
// 2^-CodeLen is 1) and none begins another.
void ExpectCompletePrefixCode(const CodeBuilder& encoder) {
  std::uint64_t space = 0;
  for (int i = 0; i < encoder.NoOfSymbols; ++i) {
    const SYM_TABLE& record = encoder.SymTable[i];
    ASSERT_GE(record.CodeLen, 1) << "index " << i;
    ASSERT_LE(record.CodeLen, 16) << "index " << i;
    ASSERT_EQ(record.Code >> record.CodeLen, 0) << "index " << i << ": bits above the code";
    space += std::uint64_t{1} << (16 - record.CodeLen);
  }
  EXPECT_EQ(space, std::uint64_t{1} << 16);
  for (int i = 0; i < encoder.NoOfSymbols; ++i) {
    for (int j = 0; j < encoder.NoOfSymbols; ++j) {
      const SYM_TABLE& a = encoder.SymTable[i];
      const SYM_TABLE& b = encoder.SymTable[j];
      if (i == j || a.CodeLen > b.CodeLen) continue;
      ASSERT_NE(b.Code >> (b.CodeLen - a.CodeLen), a.Code)
          << "code " << CodeBits(a) << " of index " << i << " begins " << CodeBits(b) << " of index " << j;
    }
  }
}

TEST(CodingTree, SmallInputsGetTheCodesOfTheTieRules) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<char, const char*>> codes;  // by table index: byte value, code
  };
  const Case cases[] = {
      // b and c merge into a node of 0.5 that ties with a and, made later, is the lowest.
      {"aaabbc", "aaabbc", {{'a', "1"}, {'b', "01"}, {'c', "00"}}},
      {"aab", "aab", {{'a', "1"}, {'b', "0"}}},
      {"aaaaab", "aaaaab", {{'a', "1"}, {'b', "0"}}},
      {"two equal counts", "yxyx", {{'x', "1"}, {'y', "0"}}},
      {"four equal counts", "dcbaabcd", {{'a', "01"}, {'b', "00"}, {'c', "11"}, {'d', "10"}}},
      {"one byte value", "aaaa", {{'a', "0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderState state;
    state.SetText(c.text);
    state.BuildCodes();
    const CodeBuilder& encoder = state.code;
    ASSERT_EQ(encoder.NoOfSymbols, c.codes.size());
    for (std::size_t i = 0; i < c.codes.size(); ++i) {
      EXPECT_EQ(encoder.SymTable[i].Symbol, static_cast<unsigned char>(c.codes[i].first)) << "index " << i;
      EXPECT_EQ(CodeBits(encoder.SymTable[i]), c.codes[i].second) << "index " << i;
    }
    for (int i = encoder.NoOfSymbols; i < kSymbolCount; ++i) {
      ASSERT_EQ(encoder.SymTable[i].CodeLen, 0) << "unused index " << i;
      ASSERT_EQ(encoder.SymTable[i].Code, 0) << "unused index " << i;
    }
    // Two or more records take one merge less than records; one record one merge.
    std::size_t merges = encoder.nodes.size() - 1 - encoder.NoOfSymbols;
    EXPECT_EQ(merges, std::max<std::size_t>(1, encoder.NoOfSymbols - 1u));
  }
}

TEST(CodingTree, AllByteValuesEquallyOftenGetEightBitCodes) {
  EncoderState state;
  std::array<std::uint32_t, kSymbolCount> counts;
  counts.fill(3);
  state.SetCounts(counts);
  state.BuildCodes();
  ASSERT_EQ(state.code.NoOfSymbols, 256);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(state.code.SymTable[i].CodeLen, 8) << "index " << i;
  ExpectCompletePrefixCode(state.code);
}

// Counts F1 to Fn of the Fibonacci series (1, 1, 2, 3, 5, ...) for the byte values 'A' on.
std::array<std::uint32_t, kSymbolCount> Fibonacci(int n) {
  std::array<std::uint32_t, kSymbolCount> counts{};
  std::uint32_t a = 1, b = 1;
  for (int i = 0; i < n; ++i) {
    counts['A' + i] = a;
    std::uint32_t c = a + b;
    a = b;
    b = c;
  }
  return counts;
}

std::vector<std::uint64_t> UsedCounts(const CodeBuilder& encoder) {
  std::vector<std::uint64_t> counts;
  for (int i = 0; i < encoder.NoOfSymbols; ++i) counts.push_back(encoder.SymTable[i].Count);
  return counts;
}

TEST(CodingTree, FibonacciCountsOver17ValuesReachDepth16) {
  EncoderState state;
  state.SetCounts(Fibonacci(17));
  ASSERT_EQ(state.code.TotalCount, 4180u);
  state.BuildCodes();
  const CodeBuilder& encoder = state.code;
  std::map<int, std::string> paths = TreePaths(encoder);
  ASSERT_EQ(paths.size(), 17u);
  for (int i = 0; i < 17; ++i) {
    EXPECT_EQ(encoder.SymTable[i].CodeLen, std::min(i + 1, 16)) << "index " << i;
    EXPECT_EQ(CodeBits(encoder.SymTable[i]), paths[i]) << "index " << i;
  }
  ExpectCompletePrefixCode(encoder);
}

TEST(CodingTree, FibonacciCountsOver18ValuesAreLimitedTo16Bits) {
  EncoderState state;
  state.SetCounts(Fibonacci(18));
  ASSERT_EQ(state.code.TotalCount, 6764u);
  state.BuildCodes();
  const CodeBuilder& encoder = state.code;
  EXPECT_EQ(Deepest(TreePaths(encoder)), 17u) << "the tree itself is deeper than a code may be";
  ExpectCompletePrefixCode(encoder);
  EXPECT_EQ(DataBits(encoder), OptimalCost(UsedCounts(encoder), 16));
}

// Random count tables through the phases: the codes are complete and prefix-free, they are the
// tree's own while the tree is at most 16 deep, and their data bits are the fewest possible
// within 16 bits wherever the reference can compute that.
TEST(CodingTree, RandomCountTablesGiveCompleteOptimalPrefixCodes) {
  test::SplitMix64 random(1234);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<int> values(kSymbolCount);
    std::iota(values.begin(), values.end(), 0);
    std::shuffle(values.begin(), values.end(), random);
    std::array<std::uint32_t, kSymbolCount> counts{};
    int used;
    switch (round % 3) {
      case 0:  // any number of values, counts of one order of magnitude
        used = random.Between<int>(2, 256);
        for (int k = 0; k < used; ++k) counts[values[k]] = random.Between<std::uint32_t>(1, 1000);
        break;
      case 1:  // few values, counts spread over four orders of magnitude
        used = random.Between<int>(2, 40);
        for (int k = 0; k < used; ++k) {
          counts[values[k]] = static_cast<std::uint32_t>(std::exp(10 * random.Fraction()));
        }
        break;
      default: {  // near-Fibonacci counts, which make the deepest trees
        used = random.Between<int>(15, 26);
        std::uint32_t a = 1, b = 1;
        for (int k = 0; k < used; ++k) {
          counts[values[k]] = a + random.Between<std::uint32_t>(0, a / 8);
          std::uint32_t c = a + b;
          a = b;
          b = c;
        }
      }
    }
    EncoderState state;
    state.SetCounts(counts);
    state.BuildCodes();
    const CodeBuilder& encoder = state.code;
    ASSERT_EQ(encoder.NoOfSymbols, used);
    ExpectCompletePrefixCode(encoder);
    std::map<int, std::string> paths = TreePaths(encoder);
    ASSERT_EQ(paths.size(), static_cast<std::size_t>(used));
    if (Deepest(paths) <= 16) {
      for (int i = 0; i < used; ++i) ASSERT_EQ(CodeBits(encoder.SymTable[i]), paths[i]) << "index " << i;
    }
    if (used <= 40) {
      EXPECT_EQ(DataBits(encoder), OptimalCost(UsedCounts(encoder), 16));
    }
  }
}

TEST(LimitedCodeLengths, FixedCases) {
  struct Case {
    std::vector<std::uint64_t> counts;
    int limit;
    std::vector<int> lengths;
  };
  const Case cases[] = {
      {{1, 1}, 1, {1, 1}},
      {{5, 9}, 16, {1, 1}},
      {{1, 1, 1, 1, 1, 1, 1, 1}, 3, {3, 3, 3, 3, 3, 3, 3, 3}},
      {{1, 2, 4, 8}, 3, {3, 3, 2, 1}},
      {{1, 2, 4, 8}, 2, {2, 2, 2, 2}},
      {{100, 1, 1, 1, 1}, 3, {1, 3, 3, 3, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LimitedCodeLengths(c.counts, c.limit), c.lengths);
  }
}

TEST(LimitedCodeLengths, AgreesWithTheReferenceOnRandomCases) {
  test::SplitMix64 random(99);
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::size_t n = random.Between<std::size_t>(2, 20);
    int least = std::bit_width(n - 1);  // the shortest limit that n codes fit
    int limit = random.Between<int>(std::max(least, 1), std::max(least, 1) + 3);
    std::vector<std::uint64_t> counts(n);
    for (std::uint64_t& count : counts) {
      count = round % 2 == 0 ? random.Between<std::uint64_t>(1, 20)
                             : static_cast<std::uint64_t>(std::exp(16 * random.Fraction()));
    }
    std::vector<int> lengths = LimitedCodeLengths(counts, limit);
    ASSERT_EQ(lengths.size(), n);
    std::uint64_t space = 0, cost = 0;
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_GE(lengths[i], 1);
      ASSERT_LE(lengths[i], limit);
      space += std::uint64_t{1} << (limit - lengths[i]);
      cost += counts[i] * static_cast<std::uint64_t>(lengths[i]);
    }
    EXPECT_EQ(space, std::uint64_t{1} << limit) << "an optimal code is complete";
    EXPECT_EQ(cost, OptimalCost(counts, limit));
  }
}

TEST(GenFreqs, GivesEachUsedRecordItsShareRoundedToFloat) {
  EncoderState state;
  state.SetText("aab");
  state.code.SortSymTable();
  state.code.GenFreqs();
  EXPECT_EQ(state.code.SymTable[0].Freq, 0.6666667f);
  EXPECT_EQ(state.code.SymTable[1].Freq, 0.33333334f);
  for (int i = 2; i < kSymbolCount; ++i) ASSERT_EQ(state.code.SymTable[i].Freq, 0.0f) << i;

  EncoderState single;
  single.SetText("aaaa");
  single.code.SortSymTable();
  single.code.GenFreqs();
  EXPECT_EQ(single.code.SymTable[0].Freq, 1.0f);

  EncoderState empty;
  empty.SetText("");
  empty.code.SortSymTable();
  empty.code.GenFreqs();
  for (int i = 0; i < kSymbolCount; ++i) ASSERT_EQ(empty.code.SymTable[i].Freq, 0.0f) << i;
}

// count / total compared with x exactly: -1, 0 or 1.
int CompareQuotient(std::uint64_t count, std::uint64_t total, double x) {
  int exponent;
  double mantissa = std::frexp(x, &exponent);  // x = mantissa × 2^exponent, mantissa in [0.5, 1)
  auto digits = static_cast<unsigned __int128>(std::ldexp(mantissa, 53));
  int scale = 53 - exponent;  // x = digits / 2^scale
  EXPECT_GE(scale, 0);
  EXPECT_LE(scale, 90);
  unsigned __int128 left = static_cast<unsigned __int128>(count) << scale;
  unsigned __int128 right = digits * total;
  return left < right ? -1 : left > right ? 1 : 0;
}

// Whether q is count / total rounded to the nearest float, ties to even: the quotient lies
// between the midpoints to q's neighbours, and on a midpoint only when q's last bit is 0.
bool CorrectlyRounded(float q, std::uint64_t count, std::uint64_t total) {
  if (!(q > 0) || !std::isfinite(q)) return false;
  bool even = (std::bit_cast<std::uint32_t>(q) & 1) == 0;
  // The midpoint of two neighbouring floats is a double exactly.
  double below = (static_cast<double>(std::nextafter(q, 0.0f)) + q) / 2;
  double above = (static_cast<double>(q) + std::nextafter(q, 2.0f)) / 2;
  int low = CompareQuotient(count, total, below);
  int high = CompareQuotient(count, total, above);
  return (low > 0 || (low == 0 && even)) && (high < 0 || (high == 0 && even));
}

// Quotients c / t in [0.5, 1) just above or just below a midpoint q / 2^25 between two floats:
// c × 2^25 = q × t ± 1, so the distance is 1 / (t × 2^25), below half a double's unit there once
// t exceeds 2^29. A quotient rounded first to double then lands on the midpoint and goes on to
// the even neighbour, which is the wrong one half of the time.
std::vector<std::pair<std::uint64_t, std::uint64_t>> NearMidpoints(std::uint64_t first_total, int wanted) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  for (std::uint64_t t = first_total | 1; static_cast<int>(pairs.size()) < wanted; t += 2) {
    // c1 = 2^-25 modulo t, by the extended Euclidean algorithm.
    __int128 r0 = t, r1 = std::uint64_t{1} << 25, s0 = 0, s1 = 1;
    while (r1 != 0) {
      __int128 q = r0 / r1;
      std::tie(r0, r1) = std::make_pair(r1, r0 - q * r1);
      std::tie(s0, s1) = std::make_pair(s1, s0 - q * s1);
    }
    if (r0 != 1) continue;
    std::uint64_t c1 = static_cast<std::uint64_t>(((s0 % static_cast<__int128>(t)) + t) % t);
    std::uint64_t q = ((static_cast<unsigned __int128>(c1) << 25) - 1) / t;  // c1 × 2^25 = q × t + 1
    if (q % 2 == 0) continue;
    for (std::uint64_t c : {c1, t - c1}) {  // t - c1 lies as far below the midpoint 2^25 - q
      if (2 * c >= t && c < t) pairs.push_back({c, t});
    }
  }
  return pairs;
}

TEST(GenFreqs, RoundsTheExactQuotientOfLargeCounts) {
  for (const auto& [count, total] : NearMidpoints(4294967295u - 4000, 20)) {
    SCOPED_TRACE(std::to_string(count) + " / " + std::to_string(total));
    EncoderState state;
    std::array<std::uint32_t, kSymbolCount> counts{};
    counts[7] = static_cast<std::uint32_t>(count);
    counts[9] = static_cast<std::uint32_t>(total - count);
    state.SetCounts(counts);
    state.code.SortSymTable();
    state.code.GenFreqs();
    ASSERT_EQ(state.code.SymTable[0].Symbol, 7);
    EXPECT_TRUE(CorrectlyRounded(state.code.SymTable[0].Freq, count, total)) << state.code.SymTable[0].Freq;
    EXPECT_TRUE(CorrectlyRounded(state.code.SymTable[1].Freq, total - count, total)) << state.code.SymTable[1].Freq;
  }
}

TEST(QuotientToFloat, IsTheCorrectlyRoundedQuotient) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs = {
      {2, 3},
      {1, 3},
      {1, 1},
      {4294967295, 4294967295},
      {1, 4294967295},
      {4294967294, 4294967295},
      {2147483648, 4294967295},
      {3, 4294967291},
      {1, 6764},
      {2584, 6764},
      // Quotients that lie exactly halfway between two floats.
      {(1u << 24) + 1, 1u << 25},
      {(1u << 24) + 3, 1u << 25},
      {((1u << 24) + 1) << 6, 1u << 31},
      {((1u << 24) + 3) << 7, std::uint64_t{1} << 32},
      {(1u << 25) - 1, 1u << 26},
  };
  for (std::uint64_t first : {std::uint64_t{1000}, std::uint64_t{1} << 24, std::uint64_t{4294967295u} - 20000}) {
    for (const auto& pair : NearMidpoints(first, 200)) pairs.push_back(pair);
  }
  for (std::uint64_t total = 1; total <= 300; ++total) {
    for (std::uint64_t count = 1; count <= total; ++count) pairs.push_back({count, total});
  }
  test::SplitMix64 random(5);
  for (int k = 0; k < 100000; ++k) {
    std::uint64_t total;
    switch (k % 3) {
      case 0:
        total = random.Between<std::uint64_t>(4294967295u - 100000, 4294967295u);
        break;
      case 1:
        total = random.Between<std::uint64_t>(1, 4294967295u);
        break;
      default:
        total = std::uint64_t{1} << random.Between<int>(0, 31);
        total += random.Between<std::uint64_t>(0, total);
        total = std::min<std::uint64_t>(total, 4294967295u);
    }
    std::uint64_t count = k % 5 == 0 ? random.Between<std::uint64_t>(1, std::min<std::uint64_t>(total, 64))
                                     : random.Between<std::uint64_t>(1, total);
    pairs.push_back({count, total});
  }
  for (const auto& [count, total] : pairs) {
    float q = QuotientToFloat(count, total);
    ASSERT_TRUE(CorrectlyRounded(q, count, total)) << count << " / " << total << " gave " << q;
  }
}

// The code is a function of the counts alone: CodeOf gives the records that the encoder builds
// from an input with those counts, the same on every call, and the status of GenStats.
TEST(CodeOf, IsTheEncodersCodeForTheCounts) {
  test::SplitMix64 random(41);
  std::string every;
  for (int v = 0; v < kSymbolCount; ++v) every += static_cast<char>(v);
  const std::string inputs[] = {"", "aab", every, test::FibonacciCounts(random, 30000),
                                test::RandomBytes(random, 5000, 40)};
  for (const std::string& input : inputs) {
    SCOPED_TRACE(std::to_string(input.size()) + " bytes");
    std::array<std::uint64_t, kSymbolCount> counts{};
    for (unsigned char c : input) ++counts[c];
    kipp_status status = KIPP_ERROR_SINK;
    const CodeBuilder code = CodeOf(counts, &status);
    EXPECT_EQ(status, KIPP_OK);
    Encoder encoder(Encoder::Options{1, false});
    ASSERT_EQ(encoder.Count({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()}), KIPP_OK);
    ASSERT_EQ(encoder.Build(), KIPP_OK);
    const CodeBuilder again = CodeOf(counts);
    for (const CodeBuilder* other : {&encoder.code(), &again}) {
      ASSERT_EQ(other->NoOfSymbols, code.NoOfSymbols);
      EXPECT_EQ(other->TotalCount, code.TotalCount);
      EXPECT_EQ(other->compbitcount, code.compbitcount);
      for (int i = 0; i < kSymbolCount; ++i) {
        EXPECT_EQ(other->SymTable[i].Symbol, code.SymTable[i].Symbol) << i;
        EXPECT_EQ(other->SymTable[i].CodeLen, code.SymTable[i].CodeLen) << i;
        EXPECT_EQ(other->SymTable[i].Code, code.SymTable[i].Code) << i;
      }
    }
  }
  // Data bits past the archive's 32-bit count: 255 values of 2^24 bytes each, 7 or 8 bits a code.
  std::array<std::uint64_t, kSymbolCount> large{};
  for (int v = 0; v < 255; ++v) large[static_cast<std::size_t>(v)] = std::uint64_t{1} << 24;
  kipp_status status = KIPP_OK;
  const CodeBuilder code = CodeOf(large, &status);
  EXPECT_EQ(status, KIPP_ERROR_TOO_LARGE);
  EXPECT_GT(code.databits, kMaxDataBits);
}

}  // namespace
}  // namespace kipp

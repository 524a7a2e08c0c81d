// SPDX-License-Identifier: MIT
// The code from the counts: SetCounts, SortSymTable, GenFreqs, CreateLeaves, CreateTree,
// GenerateCode, GenStats.
#include <algorithm>
#include <cmath>
#include <cfloat>
#include <numeric>

#include "lib/encode/code_tree.h"

namespace kipp {

// Frequencies are summed in float and compared in float; wider evaluation would change ties.
static_assert(FLT_EVAL_METHOD == 0, "float arithmetic must be evaluated in float");

namespace {

constexpr int kSentinel = 0;
constexpr float kSentinelFreq = 1.1f;  // above every real frequency
constexpr double kTreeComplete = 0.999999;

}  // namespace

void CodeBuilder::SetCounts(const std::array<std::uint64_t, kSymbolCount>& counts) {
  std::uint64_t total = 0;
  NoOfSymbols = 0;
  for (int cntr = 0; cntr < kSymbolCount; ++cntr) {
    SymTable[cntr] = SYM_TABLE{};
    SymTable[cntr].Symbol = static_cast<std::uint16_t>(cntr);
    SymTable[cntr].Count = static_cast<std::uint32_t>(counts[static_cast<std::size_t>(cntr)]);
    total += counts[static_cast<std::size_t>(cntr)];
    if (SymTable[cntr].Count != 0) ++NoOfSymbols;
  }
  TotalCount = static_cast<std::uint32_t>(total);
}

kipp_status CodeBuilder::Build() {
  SortSymTable();
  GenFreqs();
  CreateLeaves();
  CreateTree();
  GenerateCode();
  return GenStats();
}

CodeBuilder CodeOf(const std::array<std::uint64_t, kSymbolCount>& counts, kipp_status* status) {
  CodeBuilder code;
  code.SetCounts(counts);
  const kipp_status built = code.Build();
  if (status != nullptr) *status = built;
  return code;
}

void CodeBuilder::SortSymTable() {
  std::stable_sort(std::begin(SymTable), std::end(SymTable),
                   [](const SYM_TABLE& a, const SYM_TABLE& b) { return a.Count > b.Count; });
}

void CodeBuilder::GenFreqs() {
  for (std::uint16_t cntr = 0; cntr < NoOfSymbols; ++cntr) {
    SymTable[cntr].Freq = QuotientToFloat(SymTable[cntr].Count, TotalCount);
  }
}

float QuotientToFloat(std::uint64_t count, std::uint64_t total) {
  // Scale the count so that the integer quotient has 24 bits, the float's precision; the
  // remainder then decides the rounding. With count and total below 2^33 the scaled count
  // stays below total * 2^24 < 2^57.
  int shift = 0;
  while ((count << shift) < (total << 23)) ++shift;
  std::uint64_t scaled = count << shift;
  std::uint64_t quotient = scaled / total;
  std::uint64_t twice_remainder = (scaled % total) * 2;
  if (twice_remainder > total || (twice_remainder == total && (quotient & 1) != 0)) ++quotient;
  return std::ldexp(static_cast<float>(quotient), -shift);
}

kipp_status CodeBuilder::GenStats() {
  databits = 0;
  codetablesize = 0;
  for (std::uint16_t i = 0; i < NoOfSymbols; ++i) {
    databits += std::uint64_t{SymTable[i].Count} * static_cast<std::uint64_t>(SymTable[i].CodeLen);
    codetablesize += static_cast<std::uint64_t>(SymTable[i].CodeLen) + 2 * kEntryFieldBits;
  }
  if (databits > kMaxDataBits) return KIPP_ERROR_TOO_LARGE;
  compbitcount = static_cast<std::uint32_t>(databits);
  return KIPP_OK;
}

void CodeBuilder::CreateLeaves() {
  // An archive holds at least one entry; an empty input gets the first record, of count 0.
  if (NoOfSymbols == 0) NoOfSymbols = 1;

  nodes.clear();
  worklist_.clear();
  TreeData sentinel;
  sentinel.SymID = {0xFFFF};
  sentinel.No = -1;
  sentinel.Freq = kSentinelFreq;
  nodes.push_back(std::move(sentinel));
  for (std::uint16_t i = 0; i < NoOfSymbols; ++i) {
    TreeData leaf;
    leaf.SymID = {i};
    leaf.No = 1;
    leaf.Freq = SymTable[i].Freq;
    nodes.push_back(std::move(leaf));
    worklist_.push_back(static_cast<int>(nodes.size()) - 1);
  }
}

void CodeBuilder::Find_Low_Freq(int* l1, int* l2) const {
  int lf1 = kSentinel;
  int lf2 = kSentinel;
  for (int curl : worklist_) {
    if (nodes[curl].Freq <= nodes[lf1].Freq) {
      if (nodes[curl].Freq <= nodes[lf2].Freq) {
        lf1 = lf2;
        lf2 = curl;
      } else {
        lf1 = curl;
      }
    }
  }
  *l1 = lf1;
  *l2 = lf2;
}

void CodeBuilder::CreateTree() {
  while (true) {
    int lf1, lf2;
    Find_Low_Freq(&lf1, &lf2);
    TreeData curl;
    // The sentinel holds no index: its No of -1 adds nothing and its SymID is not copied.
    const TreeData& a = nodes[lf1];
    const TreeData& b = nodes[lf2];
    if (lf1 != kSentinel) curl.SymID = a.SymID;
    if (lf2 != kSentinel) curl.SymID.insert(curl.SymID.end(), b.SymID.begin(), b.SymID.end());
    curl.No = static_cast<std::int16_t>(curl.SymID.size());
    float freqcount = a.Freq + b.Freq;
    curl.Freq = freqcount;
    curl.left = lf1;
    curl.right = lf2;
    std::erase_if(worklist_, [&](int node) { return node == lf1 || node == lf2; });
    nodes.push_back(std::move(curl));
    worklist_.push_back(static_cast<int>(nodes.size()) - 1);
    if (static_cast<double>(freqcount) >= kTreeComplete) break;
  }
  root = static_cast<int>(nodes.size()) - 1;
}

void CodeBuilder::EncodeSym(int temp, std::uint16_t sym) {
  // Walks down from `temp`, appending 1 for each step to a left child and 0 for each step to
  // a right child; Code keeps its low 16 bits while CodeLen goes on counting.
  SYM_TABLE& record = SymTable[sym];
  auto holds = [&](int node) {
    const TreeData& n = nodes[node];
    return n.No > 0 && std::find(n.SymID.begin(), n.SymID.end(), sym) != n.SymID.end();
  };
  while (nodes[temp].left >= 0 || nodes[temp].right >= 0) {
    int bit;
    if (holds(nodes[temp].left)) {
      bit = 1;
      temp = nodes[temp].left;
    } else if (holds(nodes[temp].right)) {
      bit = 0;
      temp = nodes[temp].right;
    } else {
      return;
    }
    record.Code = static_cast<std::uint16_t>((record.Code << 1) | bit);
    ++record.CodeLen;
  }
}

void CodeBuilder::GenerateCode() {
  int deepest = 0;
  for (std::uint16_t i = 0; i < NoOfSymbols; ++i) {
    SymTable[i].Code = 0;
    SymTable[i].CodeLen = 0;
    EncodeSym(root, i);
    deepest = std::max<int>(deepest, SymTable[i].CodeLen);
  }
  if (deepest > kMaxCodeLen) LimitCodeLengths();
}

void CodeBuilder::LimitCodeLengths() {
  std::vector<std::uint64_t> counts(NoOfSymbols);
  for (std::uint16_t i = 0; i < NoOfSymbols; ++i) counts[i] = SymTable[i].Count;
  std::vector<int> lengths = LimitedCodeLengths(counts, kMaxCodeLen);

  // Canonical codes: by length, then by table index, each code the previous one plus 1,
  // shifted left when the length grows.
  std::vector<std::uint16_t> order(NoOfSymbols);
  std::iota(order.begin(), order.end(), std::uint16_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint16_t a, std::uint16_t b) { return lengths[a] < lengths[b]; });
  std::uint32_t code = 0;
  int length = lengths[order[0]];
  for (std::size_t k = 0; k < order.size(); ++k) {
    std::uint16_t i = order[k];
    if (k > 0) {
      ++code;
      code <<= lengths[i] - length;
      length = lengths[i];
    }
    SymTable[i].CodeLen = static_cast<std::int16_t>(length);
    SymTable[i].Code = static_cast<std::uint16_t>(code);
  }
}

std::vector<int> LimitedCodeLengths(const std::vector<std::uint64_t>& counts, int limit) {
  // Package-merge. Each level's list holds the symbols (by ascending count) merged with the
  // packages of pairs of the level below; taking the first 2n - 2 items of the top list and,
  // level by level, the items that its packages stand for, a symbol's code length is the number
  // of levels at which it is taken.
  const std::size_t n = counts.size();
  std::vector<std::size_t> by_count(n);
  std::iota(by_count.begin(), by_count.end(), std::size_t{0});
  std::stable_sort(by_count.begin(), by_count.end(),
                   [&](std::size_t a, std::size_t b) { return counts[a] < counts[b]; });

  struct Item {
    std::uint64_t weight;
    int symbol;  // -1 for a package
  };
  std::vector<std::vector<Item>> levels(static_cast<std::size_t>(limit));
  std::vector<Item> below;
  for (int level = limit - 1; level >= 0; --level) {
    std::vector<Item> packages;
    for (std::size_t k = 0; k + 1 < below.size(); k += 2) {
      packages.push_back({below[k].weight + below[k + 1].weight, -1});
    }
    std::vector<Item>& list = levels[static_cast<std::size_t>(level)];
    std::size_t s = 0, p = 0;
    while (s < n || p < packages.size()) {
      bool take_symbol =
          p == packages.size() || (s < n && counts[by_count[s]] <= packages[p].weight);
      if (take_symbol) {
        list.push_back({counts[by_count[s]], static_cast<int>(by_count[s])});
        ++s;
      } else {
        list.push_back(packages[p++]);
      }
    }
    below = list;
  }

  std::vector<int> lengths(n, 0);
  std::size_t take = 2 * n - 2;
  for (int level = 0; level < limit && take > 0; ++level) {
    const std::vector<Item>& list = levels[static_cast<std::size_t>(level)];
    std::size_t packages = 0;
    for (std::size_t k = 0; k < take && k < list.size(); ++k) {
      if (list[k].symbol >= 0) {
        ++lengths[static_cast<std::size_t>(list[k].symbol)];
      } else {
        ++packages;
      }
    }
    take = 2 * packages;
  }
  return lengths;
}

}  // namespace kipp

// SPDX-License-Identifier: MIT
// The coding tree and the codes: CreateLeaves, CreateTree, GenerateCode.
#include <algorithm>
#include <cfloat>
#include <numeric>

#include "lib/encode/encoder.h"

namespace kipp {

// Frequencies are summed in float and compared in float; wider evaluation would change ties.
static_assert(FLT_EVAL_METHOD == 0, "float arithmetic must be evaluated in float");

namespace {

constexpr int kSentinel = 0;
constexpr float kSentinelFreq = 1.1f;  // above every real frequency
constexpr double kTreeComplete = 0.999999;

}  // namespace

void Encoder::CreateLeaves() {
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

void Encoder::Find_Low_Freq(int* l1, int* l2) const {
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

void Encoder::CreateTree() {
  // Find_Low_Freq scans the work list in order and lets a later node win a tie, so the node it
  // takes is the least by (Freq, later first); the list's order is that of the node indices,
  // since a new node goes to its end. A heap by that key takes the same nodes without the
  // scans (the plain path scans, and the tests compare the two).
  auto later_first = [this](int a, int b) {
    return nodes[a].Freq > nodes[b].Freq || (nodes[a].Freq == nodes[b].Freq && a < b);
  };
  std::vector<int> heap;
  if (!options_.plain) {
    heap = worklist_;
    std::make_heap(heap.begin(), heap.end(), later_first);
  }
  auto take = [&] {
    if (heap.empty()) return kSentinel;
    std::pop_heap(heap.begin(), heap.end(), later_first);
    const int node = heap.back();
    heap.pop_back();
    return node;
  };
  nodes.reserve(2 * nodes.size());
  while (true) {
    int lf1, lf2;
    if (options_.plain) {
      Find_Low_Freq(&lf1, &lf2);
    } else {
      lf2 = take();
      lf1 = take();
    }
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
    nodes.push_back(std::move(curl));
    const int made = static_cast<int>(nodes.size()) - 1;
    if (options_.plain) {
      std::erase_if(worklist_, [&](int node) { return node == lf1 || node == lf2; });
      worklist_.push_back(made);
    } else {
      heap.push_back(made);
      std::push_heap(heap.begin(), heap.end(), later_first);
    }
    if (static_cast<double>(freqcount) >= kTreeComplete) break;
  }
  root = static_cast<int>(nodes.size()) - 1;
}

void Encoder::EncodeSym(int temp, std::uint16_t sym) {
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

void Encoder::AssignCodes() {
  // EncodeSym of every record at once: the index sets of two children never share an index, so
  // each record's walk is the one path down to its leaf, and a walk over the tree gives every
  // leaf that path's bits, in the same 16 bits and count.
  struct Step {
    int node;
    std::uint16_t code;
    std::int16_t length;
  };
  std::vector<Step> stack{{root, 0, 0}};
  while (!stack.empty()) {
    const Step step = stack.back();
    stack.pop_back();
    const TreeData& n = nodes[step.node];
    if (n.left < 0 && n.right < 0) {
      SYM_TABLE& record = SymTable[n.SymID[0]];
      record.Code = step.code;
      record.CodeLen = step.length;
      continue;
    }
    const auto length = static_cast<std::int16_t>(step.length + 1);
    if (n.right >= 0 && nodes[n.right].No > 0) stack.push_back({n.right, static_cast<std::uint16_t>(step.code << 1), length});
    if (n.left >= 0 && nodes[n.left].No > 0) stack.push_back({n.left, static_cast<std::uint16_t>(step.code << 1 | 1), length});
  }
}

void Encoder::GenerateCode() {
  for (std::uint16_t i = 0; i < NoOfSymbols; ++i) {
    SymTable[i].Code = 0;
    SymTable[i].CodeLen = 0;
  }
  if (options_.plain) {
    for (std::uint16_t i = 0; i < NoOfSymbols; ++i) EncodeSym(root, i);
  } else {
    AssignCodes();
  }
  int deepest = 0;
  for (std::uint16_t i = 0; i < NoOfSymbols; ++i) deepest = std::max<int>(deepest, SymTable[i].CodeLen);
  if (deepest > kMaxCodeLen) LimitCodeLengths();
}

void Encoder::LimitCodeLengths() {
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

// SPDX-License-Identifier: MIT
// The code from the counts: SetCounts, SortSymTable, GenFreqs, CreateLeaves, CreateTree,
// GenerateCode, GenStats.
#include "lib/encode/code_tree.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>
#include <numeric>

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
  // A stable sort by descending Count: a stable radix sort of the places of the records by
  // their counts' complements, a byte a pass from the lowest, as many passes as the largest
  // count has bytes; the records of count 0 keep their order at the end.
  std::uint8_t order[kSymbolCount], other[kSymbolCount];
  int used = 0;
  std::uint32_t largest = 0;
  for (int i = 0; i < kSymbolCount; ++i) {
    if (SymTable[i].Count > 0) order[used++] = static_cast<std::uint8_t>(i);
    largest = std::max(largest, SymTable[i].Count);
  }
  for (int shift = 0; shift < 32 && (largest >> shift) != 0; shift += 8) {
    std::uint32_t starts[kSymbolCount + 1] = {};
    auto digit = [&](std::uint8_t place) { return (~SymTable[place].Count >> shift) & 0xFF; };
    for (int k = 0; k < used; ++k) ++starts[digit(order[k]) + 1];
    for (int d = 0; d < kSymbolCount; ++d) starts[d + 1] += starts[d];
    for (int k = 0; k < used; ++k) other[starts[digit(order[k])]++] = order[k];
    std::copy(other, other + used, order);
  }
  SYM_TABLE sorted[kSymbolCount];
  int at = 0;
  for (int k = 0; k < used; ++k) sorted[at++] = SymTable[order[k]];
  for (int i = 0; i < kSymbolCount; ++i) {
    if (SymTable[i].Count == 0) sorted[at++] = SymTable[i];
  }
  std::copy(std::begin(sorted), std::end(sorted), std::begin(SymTable));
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
  // The least shift with count << shift >= total << 23: the difference of their widths, or
  // one more.
  const std::uint64_t least = total << 23;
  int shift = std::max(0, static_cast<int>(std::bit_width(least)) - static_cast<int>(std::bit_width(count)));
  if ((count << shift) < least) ++shift;
  std::uint64_t scaled = count << shift;
  std::uint64_t quotient = scaled / total;
  std::uint64_t twice_remainder = (scaled % total) * 2;
  if (twice_remainder > total || (twice_remainder == total && (quotient & 1) != 0)) ++quotient;
  // quotient * 2^-shift, exact: the quotient has at most 25 bits, and 2^-shift (shift below 60)
  // is a normal float, so the product is one too.
  const std::uint32_t bits = static_cast<std::uint32_t>(127 - shift) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return static_cast<float>(quotient) * scale;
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

  RecycleNodes();
  worklist_.clear();
  TreeData sentinel = NewNode();
  sentinel.SymID.push_back(0xFFFF);
  sentinel.No = -1;
  sentinel.Freq = kSentinelFreq;
  nodes.push_back(std::move(sentinel));
  for (std::uint16_t i = 0; i < NoOfSymbols; ++i) {
    TreeData leaf = NewNode();
    leaf.SymID.push_back(i);
    leaf.No = 1;
    leaf.Freq = SymTable[i].Freq;
    nodes.push_back(std::move(leaf));
    worklist_.push_back(static_cast<int>(nodes.size()) - 1);
  }
}

void CodeBuilder::RecycleNodes() {
  // Never fails: nodes that cannot be kept for want of memory are freed.
  try {
    for (TreeData& node : nodes) spare_nodes_.push_back(std::move(node));
  } catch (const std::bad_alloc&) {
  }
  nodes.clear();
}

TreeData CodeBuilder::NewNode() {
  if (spare_nodes_.empty()) return {};
  TreeData node = std::move(spare_nodes_.back());
  spare_nodes_.pop_back();
  node.SymID.clear();
  node.No = 0;
  node.Freq = 0;
  node.left = -1;
  node.right = -1;
  return node;
}

void CodeBuilder::Clear() {
  const bool scans = plain;
  RecycleNodes();
  std::vector<TreeData> spare = std::move(spare_nodes_);
  *this = CodeBuilder{};
  spare_nodes_ = std::move(spare);
  plain = scans;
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

namespace {

// The work list's least node, as Find_Low_Freq takes it, without scanning the list: the least by
// (Freq, later first), since the scan lets a later node win a tie and the list's order is that
// of the node indices (a new node goes to its end). Where the leaves come in order of
// non-increasing Freq, as SortSymTable leaves them, the leaves are taken from the last one back,
// and the merged nodes, whose Freq never decreases from one to the next (each is the rounded sum
// of two nodes no less than the two before), from a queue in the order they were made; of the
// merged nodes of the least Freq, which the queue holds together in `run_`, the last made is
// taken first, and a merged node wins a tie with a leaf, being later. (The plain path scans, and
// the tests compare the two.)
class LeastNodes {
 public:
  LeastNodes(const std::vector<TreeData>& nodes, int leaves) : nodes_(nodes), next_leaf_(leaves) {}

  // Whether the leaves are in the order this needs.
  static bool LeavesInOrder(const std::vector<TreeData>& nodes, int leaves) {
    for (int i = 1; i < leaves; ++i) {
      if (!(nodes[i].Freq >= nodes[i + 1].Freq)) return false;
    }
    return true;
  }

  // Takes the least node, or the sentinel when none is left.
  int Take() {
    if (run_.empty()) Refill();
    const bool merged = !run_.empty();
    if (next_leaf_ == kSentinel && !merged) return kSentinel;
    if (merged && (next_leaf_ == kSentinel || nodes_[run_.back()].Freq <= nodes_[next_leaf_].Freq)) {
      const int node = run_.back();
      run_.pop_back();
      return node;
    }
    return next_leaf_--;
  }

  // A node just merged: no less than every node merged before it.
  void Add(int node) {
    if (!run_.empty() && head_ == queue_.size() && nodes_[node].Freq == nodes_[run_.back()].Freq) {
      run_.push_back(node);
    } else {
      queue_.push_back(node);
    }
  }

 private:
  // The merged nodes of the least Freq, from the front of the queue.
  void Refill() {
    if (head_ == queue_.size()) return;
    const float least = nodes_[queue_[head_]].Freq;
    while (head_ < queue_.size() && nodes_[queue_[head_]].Freq == least) run_.push_back(queue_[head_++]);
  }

  const std::vector<TreeData>& nodes_;
  int next_leaf_;           // the next leaf to take, kSentinel when none is left
  std::vector<int> queue_;  // merged nodes, in the order they were made
  std::size_t head_ = 0;    // queue_[head_ ..] are not taken yet, nor in run_
  std::vector<int> run_;    // merged nodes of the least Freq, in the order they were made
};

}  // namespace

void CodeBuilder::CreateTree() {
  const int leaves = static_cast<int>(nodes.size()) - 1;
  const bool scan = plain || !LeastNodes::LeavesInOrder(nodes, leaves);
  LeastNodes least(nodes, leaves);
  nodes.reserve(2 * nodes.size());
  while (true) {
    int lf1, lf2;
    if (scan) {
      Find_Low_Freq(&lf1, &lf2);
    } else {
      lf2 = least.Take();
      lf1 = least.Take();
    }
    TreeData curl = NewNode();
    // The sentinel holds no index: its No of -1 adds nothing and its SymID is not copied.
    const TreeData& a = nodes[lf1];
    const TreeData& b = nodes[lf2];
    curl.SymID.reserve((lf1 != kSentinel ? a.SymID.size() : 0) + (lf2 != kSentinel ? b.SymID.size() : 0));
    if (lf1 != kSentinel) curl.SymID.insert(curl.SymID.end(), a.SymID.begin(), a.SymID.end());
    if (lf2 != kSentinel) curl.SymID.insert(curl.SymID.end(), b.SymID.begin(), b.SymID.end());
    curl.No = static_cast<std::int16_t>(curl.SymID.size());
    float freqcount = a.Freq + b.Freq;
    curl.Freq = freqcount;
    curl.left = lf1;
    curl.right = lf2;
    nodes.push_back(std::move(curl));
    const int made = static_cast<int>(nodes.size()) - 1;
    if (scan) {
      std::erase_if(worklist_, [&](int node) { return node == lf1 || node == lf2; });
      worklist_.push_back(made);
    } else {
      least.Add(made);
    }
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

void CodeBuilder::AssignCodes() {
  // EncodeSym of every record at once: the index sets of two children never share an index, so
  // each record's walk is the one path down to its leaf, and a walk over the tree gives every
  // leaf that path's bits, in the same 16 bits and count.
  struct Step {
    int node;
    std::uint16_t code;
    std::int16_t length;
  };
  // Each node is pushed once: the stack never holds more than the tree's nodes.
  Step stack[2 * kSymbolCount + 1];
  std::size_t depth = 0;
  stack[depth++] = {root, 0, 0};
  while (depth > 0) {
    const Step step = stack[--depth];
    const TreeData& n = nodes[step.node];
    if (n.left < 0 && n.right < 0) {
      SYM_TABLE& record = SymTable[n.SymID[0]];
      record.Code = step.code;
      record.CodeLen = step.length;
      continue;
    }
    const auto length = static_cast<std::int16_t>(step.length + 1);
    if (n.right >= 0 && nodes[n.right].No > 0)
      stack[depth++] = {n.right, static_cast<std::uint16_t>(step.code << 1), length};
    if (n.left >= 0 && nodes[n.left].No > 0)
      stack[depth++] = {n.left, static_cast<std::uint16_t>(step.code << 1 | 1), length};
  }
}

void CodeBuilder::GenerateCode() {
  for (std::uint16_t i = 0; i < NoOfSymbols; ++i) {
    SymTable[i].Code = 0;
    SymTable[i].CodeLen = 0;
  }
  if (plain) {
    for (std::uint16_t i = 0; i < NoOfSymbols; ++i) EncodeSym(root, i);
  } else {
    AssignCodes();
  }
  int deepest = 0;
  for (std::uint16_t i = 0; i < NoOfSymbols; ++i) deepest = std::max<int>(deepest, SymTable[i].CodeLen);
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
      bool take_symbol = p == packages.size() || (s < n && counts[by_count[s]] <= packages[p].weight);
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

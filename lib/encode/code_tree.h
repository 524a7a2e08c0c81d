// SPDX-License-Identifier: MIT
// The code's construction, a function of the counts alone: the design's phases from
// SortSymTable to GenStats over a state of their own (the records and the tree), which the
// encoder's coding pass then reads. Tests: tree_test.cpp and encoder_test.cpp, phase by phase
// and through CodeOf.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "kipp.h"
#include "lib/common/archive.h"

namespace kipp {

// One node of the coding tree and of the work list of CreateTree.
struct TreeData {
  std::vector<std::uint16_t> SymID;  // table indices of the leaves at or below the node
  std::int16_t No = 0;               // entries of SymID; -1 for the sentinel
  float Freq = 0;
  int left = -1;   // node index; its leaves get code bit 1
  int right = -1;  // node index; its leaves get code bit 0
};

class CodeBuilder {
 public:
  // Sets the records as the counting pass leaves them: record i holds byte value i and its
  // count, TotalCount their sum. REQUIRES: the sum is below 2^32.
  void SetCounts(const std::array<std::uint64_t, kSymbolCount>& counts);
  // The phases in order, SortSymTable to GenStats, whose status it returns.
  kipp_status Build();

  // Orders the 256 records by descending Count; equal counts keep ascending byte value.
  void SortSymTable();
  // Sets Freq = Count / TotalCount, rounded once to float, for the used records.
  void GenFreqs();
  // Builds the sentinel and one leaf per used record. An empty input is given one record of
  // count 0, so that its archive has the one entry that an archive must have.
  void CreateLeaves();
  // Merges the two least frequent nodes until a node's frequency reaches 0.999999; sets root.
  void CreateTree();
  // Gives every used record its CodeLen and Code from the tree. When the tree is deeper than
  // 16 levels, the lengths are replaced by the optimal lengths of at most 16 bits and the
  // records get canonical codes of those lengths instead.
  void GenerateCode();
  // Sets compbitcount and the table's size; KIPP_ERROR_TOO_LARGE when the data bits would not
  // fit the archive's 32-bit count.
  kipp_status GenStats();

  // The design's scans (Find_Low_Freq, EncodeSym a record at a time) in place of their fast
  // equals, for comparisons.
  bool plain = false;

  // Back to the state of a new builder, keeping the memory of the tree's nodes. Never fails.
  void Clear();

  // The state, named as the design names it.
  SYM_TABLE SymTable[kSymbolCount];
  std::uint16_t NoOfSymbols = 0;
  std::uint32_t TotalCount = 0;
  std::uint32_t compbitcount = 0;
  std::uint64_t databits = 0;       // the data bits, also when too many for compbitcount
  std::uint64_t codetablesize = 0;  // the code table's bits
  std::vector<TreeData> nodes;      // nodes[0] is the sentinel stleaf
  int root = -1;

 private:
  // The work list's lowest node (l2) and second-lowest (l1); ties go to the later node.
  void Find_Low_Freq(int* l1, int* l2) const;
  void EncodeSym(int temp, std::uint16_t sym);
  // EncodeSym of every used record, in one walk over the tree.
  void AssignCodes();
  void LimitCodeLengths();

  // The nodes of the last tree are kept for the next, with the memory of their index lists.
  void RecycleNodes();
  TreeData NewNode();

  std::vector<int> worklist_;          // unmerged nodes in list order, after the sentinel
  std::vector<TreeData> spare_nodes_;  // RecycleNodes
};

// The code of the counts (record i: byte value i and counts[i]), and the status of its
// GenStats in *status when asked for.
CodeBuilder CodeOf(const std::array<std::uint64_t, kSymbolCount>& counts, kipp_status* status = nullptr);

// Count / total rounded once to the nearest float, ties to even. REQUIRES: 0 < count <= total.
float QuotientToFloat(std::uint64_t count, std::uint64_t total);

// The optimal code lengths of at most `limit` bits for the given counts (package-merge).
// REQUIRES: at least two counts, all non-zero, and counts.size() <= 2^limit.
std::vector<int> LimitedCodeLengths(const std::vector<std::uint64_t>& counts, int limit);

}  // namespace kipp

// SPDX-License-Identifier: MIT
// The encoder: the phases of kipp over one object that holds the program's state.
//
// main runs, in this order: CountSymbols, SortSymTable, GenFreqs, CreateLeaves, CreateTree,
// GenerateCode, GenStats, WriteToFile. A phase that cannot go on returns a failed Status with
// its console text; the frame prints it and ends the run with status 1.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "common/archive.h"
#include "common/console.h"
#include "common/frame.h"
#include "common/status.h"

namespace kipp {

// One node of the coding tree and of the work list of CreateTree.
struct TreeData {
  std::vector<std::uint16_t> SymID;  // table indices of the leaves at or below the node
  std::int16_t No = 0;               // entries of SymID; -1 for the sentinel
  float Freq = 0;
  int left = -1;                     // node index; its leaves get code bit 1
  int right = -1;                    // node index; its leaves get code bit 0
};

class Encoder {
 public:
  Encoder(Console& console, Files& files) : console_(console), files_(files) {}

  // First pass: counts every byte value of the input into SymTable (record i holds value i),
  // sets TotalCount and NoOfSymbols, and writes the two total lines. Fails on a read error,
  // and as soon as the input is too long for an archive to carry.
  Status CountSymbols();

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

  // Sets compbitcount and writes the five lines of the size estimate. Fails when the data
  // bits would not fit the archive's 32-bit count.
  Status GenStats();

  // Second pass: writes the header, the code table and one code per input byte. Fails, with
  // the output as the failure leaves it, when a write fails, the input cannot be read again,
  // or the input is not what the first pass counted.
  Status WriteToFile();

  // The program's state, named as the design names it.
  SYM_TABLE SymTable[kSymbolCount];
  std::uint16_t NoOfSymbols = 0;
  std::uint32_t TotalCount = 0;
  std::uint32_t compbitcount = 0;
  std::vector<TreeData> nodes;  // nodes[0] is the sentinel stleaf
  int root = -1;

 private:
  // The work list's lowest node (l2) and second-lowest (l1); ties go to the later node.
  void Find_Low_Freq(int* l1, int* l2) const;
  void EncodeSym(int temp, std::uint16_t sym);
  void LimitCodeLengths();

  Console& console_;
  Files& files_;
  std::vector<int> worklist_;  // unmerged nodes in list order, after the sentinel
  // The byte counts of the input's first slices of kParallelSlice bytes, when the first pass
  // counted it in slices: the second pass knows from them where each slice's codes go.
  std::vector<std::array<std::uint32_t, kSymbolCount>> slice_counts_;
};

// The failure of an input whose data bits would not fit the archive's 32-bit count.
Status TooLarge(const char* name);

// Count / total rounded once to the nearest float, ties to even. REQUIRES: 0 < count <= total.
float QuotientToFloat(std::uint64_t count, std::uint64_t total);

// The optimal code lengths of at most `limit` bits for the given counts (package-merge).
// REQUIRES: at least two counts, all non-zero, and counts.size() <= 2^limit.
std::vector<int> LimitedCodeLengths(const std::vector<std::uint64_t>& counts, int limit);

}  // namespace kipp

// SPDX-License-Identifier: MIT
// The encoder: the counting pass, the coding tree and the codes, the size of the archive, and
// the coding pass, over one object that holds the state.
//
// Calls, in this order: Count (any number) or CountFrom; Build, which runs SortSymTable,
// GenFreqs, CreateLeaves, CreateTree, GenerateCode and GenStats; Code (any number) and Finish,
// or CodeFrom. The coder prints nothing: it reports its progress and hands the archive to the
// callbacks it is given, and a failure by its result.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kipp.h"
#include "lib/common/archive.h"
#include "lib/encode/bit_writer.h"
#include "lib/common/callbacks.h"
#include "lib/encode/counts.h"
#include "lib/common/threads.h"

namespace kipp {

class CodeTable;

// One node of the coding tree and of the work list of CreateTree.
struct TreeData {
  std::vector<std::uint16_t> SymID;  // table indices of the leaves at or below the node
  std::int16_t No = 0;               // entries of SymID; -1 for the sentinel
  float Freq = 0;
  int left = -1;                     // node index; its leaves get code bit 1
  int right = -1;                    // node index; its leaves get code bit 0
};

// Slices of a large input: counted, and then coded, each on a thread of its own.
inline constexpr std::size_t kParallelSlice = std::size_t{1} << 20;
// Blocks in which one thread reads and works on its input, which stay in its caches.
inline constexpr std::size_t kIoBlockSize = std::size_t{1} << 16;

class Encoder {
 public:
  struct Options {
    unsigned threads = 1;  // as kipp_encoder_create takes them: 0 for the processors
    bool plain = false;    // one thread and the plain loops only, for comparisons
  };

  explicit Encoder(Options options);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Where the archive goes. With a `place`, the sink copies the archive into it from its first
  // byte on: the coding pass writes it there itself (BitWriter), and the sink is handed those
  // bytes where they already are.
  void SetSink(Sink sink, std::span<std::uint8_t> place = {}) {
    sink_ = sink;
    place_ = place;
  }
  void SetProgress(kipp_progress_fn fn, void* opaque) { progress_.Set(fn, opaque); }
  // Whether the coding passes that begin from now on follow the archive with a check trailer;
  // KIPP_ERROR_BAD_ARGUMENT during a pass.
  kipp_status SetCheck(bool on) {
    if (stage_ == Stage::kCoding) return KIPP_ERROR_BAD_ARGUMENT;
    check_ = on;
    return KIPP_OK;
  }

  // Counting pass: the byte values of the next piece. KIPP_ERROR_TOO_LARGE as soon as the input
  // passes kMaxDataBits bytes (every byte takes one data bit at least), which also bounds the
  // pass on an input that never ends.
  kipp_status Count(std::span<const std::uint8_t> piece);
  // The whole counting pass over a source; large inputs in slices on the coder's threads.
  kipp_status CountFrom(Source& source);

  // Ends the counting pass and builds the code: the phases from SortSymTable to GenStats.
  kipp_status Build();

  // Coding pass: the next piece, the header and the code table first. Each call hands on the
  // whole blocks its bytes complete.
  kipp_status Code(std::span<const std::uint8_t> piece);
  // Ends the coding pass: the input must be what was counted; hands the last bytes on.
  kipp_status Finish();
  // The whole coding pass over a source, Finish included; large inputs in slices coded on the
  // coder's threads while this thread hands them on.
  kipp_status CodeFrom(Source& source);

  kipp_encoder_stats Stats() const;
  // Whether a pass is under way: a counting pass given bytes and not yet ended by Build, or a
  // coding pass not yet finished. The sink and the progress are set before a pass, not during.
  bool in_pass() const { return (stage_ == Stage::kCounting && counted_ > 0) || stage_ == Stage::kCoding; }

  // The phases of Build, for tests that set the counts themselves (SetCounts).
  void SetCounts(const std::array<std::uint64_t, kSymbolCount>& counts);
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
  enum class Stage { kCounting, kCounted, kBuilt, kCoding, kDone };
  struct Pass;  // the coding pass's state

  // The work list's lowest node (l2) and second-lowest (l1); ties go to the later node.
  void Find_Low_Freq(int* l1, int* l2) const;
  void EncodeSym(int temp, std::uint16_t sym);
  void LimitCodeLengths();

  // Counts a block read in order, with its progress; or, without the block, the progress of
  // bytes counted elsewhere.
  kipp_status Counted(const Counts& block, std::uint64_t bytes);
  kipp_status Counted(std::uint64_t bytes);
  // The end of the counting pass: the records from the counts.
  kipp_status Counted();
  kipp_status CountSlices(Source& source, std::uint64_t from);

  kipp_status StartCoding();
  // Codes a piece of at most kIoBlockSize bytes that begins at input byte pass_->charsread.
  kipp_status CodeBlock(std::span<const std::uint8_t> block, Source* source);
  kipp_status CodeSlices(Source& source);
  kipp_status EndCoding(Source* source);
  // Ends the pass early with `status`, handing on the complete blocks.
  kipp_status Abandon(kipp_status status, Source* source);
  // The plain rule of the coding pass's fast CodeTable: one record found per byte, its code put
  // alone; returns the bytes coded, fewer when one has no code.
  std::size_t EncodePlain(std::span<const std::uint8_t> block, BitWriter::Cursor& c) const;
  // The progress of the bytes whose blocks have all been handed on.
  void Handed();
  // After the sink failed: the progress of the bytes coded before the one whose code completed
  // the block that failed, as a loop that writes each block as it fills would have it; the
  // bytes are read again from the source, or found in the piece of the Code call.
  kipp_status SinkFailed(Source* source);

  Options options_;
  Threads threads_;
  Sink sink_;
  std::span<std::uint8_t> place_;
  Progress progress_;
  bool check_ = false;
  Stage stage_ = Stage::kCounting;
  Counts counts_;
  std::unique_ptr<StreamCounts> stream_;  // the pairs counted on one thread, not yet in counts_
  std::uint64_t counted_ = 0;
  unsigned symbols_ = 0;  // distinct values counted, before CreateLeaves
  // The byte counts of the input's first slices of kParallelSlice bytes, while a pass over a
  // source reads whole slices: the coding pass knows from them where each slice's codes go.
  std::vector<std::array<std::uint32_t, kSymbolCount>> slice_counts_;
  Counts slice_;               // the slice being counted in order
  bool recording_ = false;
  std::vector<int> worklist_;  // unmerged nodes in list order, after the sentinel
  std::unique_ptr<Pass> pass_;
};

// Count / total rounded once to the nearest float, ties to even. REQUIRES: 0 < count <= total.
float QuotientToFloat(std::uint64_t count, std::uint64_t total);

// The optimal code lengths of at most `limit` bits for the given counts (package-merge).
// REQUIRES: at least two counts, all non-zero, and counts.size() <= 2^limit.
std::vector<int> LimitedCodeLengths(const std::vector<std::uint64_t>& counts, int limit);

}  // namespace kipp

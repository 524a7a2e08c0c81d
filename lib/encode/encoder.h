// SPDX-License-Identifier: MIT
// The encoder: the counting pass, the coding tree and the codes, the size of the archive, and
// the coding pass, over one object that holds the state.
//
// Calls, in this order: Count (any number) or CountFrom; Build, which builds the code from the
// counts (CodeBuilder, code_tree.h); Code (any number) and Finish, or CodeFrom. The coder prints nothing: it reports
// its progress and hands the archive to the callbacks it is given, and a failure by its result.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kipp.h"
#include "lib/common/archive.h"
#include "lib/common/callbacks.h"
#include "lib/common/threads.h"
#include "lib/encode/bit_writer.h"
#include "lib/encode/code_tree.h"
#include "lib/encode/counts.h"

namespace kipp {

class CodeTable;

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
  // Back to the state of a new encoder with the same options, sink and progress callback,
  // keeping its memory: the tables, buffers and threads that the next input needs again.
  // Never fails.
  void Reset();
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

  // The code, once built (Build): the records, the sizes and the tree.
  const CodeBuilder& code() const { return code_; }

 private:
  enum class Stage { kCounting, kCounted, kBuilt, kCoding, kDone };
  struct Pass;  // the coding pass's state

  // Counts a block read in order, with its progress; or, without the block, the progress of
  // bytes counted elsewhere.
  kipp_status Counted(const Counts& block, std::uint64_t bytes);
  kipp_status Counted(std::uint64_t bytes);
  // The end of the counting pass: the records from the counts.
  kipp_status Counted();
  kipp_status CountSlices(Source& source, std::uint64_t from);

  kipp_status StartCoding();
  // Codes a piece of at most kIoBlockSize bytes that begins at input byte pass_->charsread.
  kipp_status CodeBlock(std::span<const std::uint8_t> block);
  kipp_status CodeSlices(Source& source);
  kipp_status EndCoding();
  // Ends the pass early with `status`, handing on the complete blocks.
  kipp_status Abandon(kipp_status status);
  // The plain rule of the coding pass's fast CodeTable: one record found per byte, its code put
  // alone; returns the bytes coded, fewer when one has no code.
  std::size_t EncodePlain(std::span<const std::uint8_t> block, BitWriter::Cursor& c) const;
  // The progress of the bytes whose blocks have all been handed on.
  void Handed();
  // After the sink failed: the progress of the bytes coded before the one whose code completed
  // the block that failed, as a loop that writes each block as it fills would have it, found
  // from the codes in `held`, the stream's bits still in hand (the input is not read again).
  kipp_status SinkFailed(const BitWriter::Held& held);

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
  // The byte counts of the input's first slices of kParallelSlice bytes, while a pass over a
  // source reads whole slices: the coding pass knows from them where each slice's codes go.
  std::vector<std::array<std::uint32_t, kSymbolCount>> slice_counts_;
  bool recording_ = false;
  std::unique_ptr<Pass> pass_;
  CodeBuilder code_;
};

}  // namespace kipp

// SPDX-License-Identifier: MIT
// The state of the decoder's data section, shared by its ways of reading the archive.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>

#include "lib/common/loop_report.h"
#include "lib/decode/bulk_decoder.h"
#include "lib/decode/decoder.h"
#include "lib/decode/output.h"
#include "lib/decode/parallel_decoder.h"

namespace kipp {

// Bytes that may be read past the last one a bulk decode uses.
inline constexpr std::size_t kPadding = 32;
// A slice read apart from the next is decoded off its bytes: a decode's last window, the
// byte it straddles, and the padding.
static_assert(ParallelDecoder::kReadGapBits >= 64 + 8 + 8 * kPadding);
// A run of plain cycles on one thread, into a buffer of its own, restores at most this many
// bytes at once: enough for the lanes of a run to be long beside the steps that stitch them
// (runs of 64 KiB decoded a fifth slower). Smaller for data that takes fewer.
inline constexpr std::size_t kRunBytes = std::size_t{512} << 10;
// A run goes straight into the caller's buffer where that has this much room, and takes at
// most this many data bits, so that the lanes' bytes are still in the cache when they are
// moved together.
inline constexpr std::size_t kInPlaceRoom = std::size_t{64} << 10;
inline constexpr std::uint64_t kInPlaceRunBits = std::uint64_t{8} << 18;
// With a CRC to compute, a run takes fewer: its bytes are summed just after, from the cache
// (a run of 2^21 bits can restore more bytes than this processor's L2 cache holds).
inline constexpr std::uint64_t kCheckedRunBits = std::uint64_t{1} << 19;
// A region of a stretch is read in blocks of this size, each copied while the last is in
// the cache.
inline constexpr std::size_t kReadBlockBytes = std::size_t{64} << 10;
// A stretch of the archive read and decoded on one thread, in bytes.
inline constexpr std::size_t kAloneStretchBytes = std::size_t{1} << 18;
// A slice of a stretch for each thread, in archive bytes.
inline constexpr std::size_t kSliceBytes = std::size_t{512} << 10;
// The blocks of output collected for each call of the sink on several threads.
inline constexpr std::size_t kCollectBlocks = 8;
// Threads pay from a few times the bits it takes a slice to fall into step.
inline constexpr std::uint64_t kParallelBits = 16 * ParallelDecoder::kResyncBits;
// Update takes a large piece in parts of this size.
inline constexpr std::size_t kUpdatePart = std::size_t{1} << 20;

struct Decoder::Data {
  explicit Data(Output out) : output(std::move(out)) {}

  // The cycles of the data section as the plain loop runs them (a Loop of loop_report.h): the
  // cycle at data bit t takes the bits up to t + clm, and its count is (t + clm) / 8.
  struct Cycles {
    const PlainDecoder& plain;
    BitSpan bits;
    std::uint64_t clm;

    std::uint64_t Count(std::uint64_t t) const { return (t + clm) / 8; }
    std::uint64_t FirstOver(std::uint64_t count) const { return FirstCycleOver(count, clm); }
    static std::uint64_t FirstCycleOver(std::uint64_t count, std::uint64_t clm) {
      if (count >= (std::uint64_t{1} << 60)) return Progress::kNever;
      return std::max<std::uint64_t>(8 * (count + 1), clm) - clm;
    }
    std::uint64_t Next(std::uint64_t t) const { return t + static_cast<std::uint64_t>(plain.Step(bits, t).length); }
    // Through the fast loop, the cycles' bytes thrown away. REQUIRES: the cycles from t up to
    // the one at or after `target` are in a run that has been decoded.
    std::uint64_t SkipTo(std::uint64_t t, std::uint64_t target) const {
      std::uint8_t scratch[4096];
      while (t < target) {
        const PlainRun run = plain.Decode(bits, t, target, scratch, sizeof scratch);
        if (run.end == t) break;
        t = run.end;
      }
      return t;
    }
    std::uint64_t Out(std::uint64_t t) const { return PlainDecoder::Usable(plain.Step(bits, t)) ? 1 : 0; }
  };
  Cycles CyclesOf(BitSpan bits) const { return {*plain, bits, static_cast<std::uint64_t>(clm)}; }

  // The first bit of the cycle whose count first exceeds the progress's threshold; kNever when
  // no call is wanted.
  std::uint64_t Due(const Progress& progress) const {
    return Cycles::FirstCycleOver(progress.threshold(), static_cast<std::uint64_t>(clm));
  }
  // The progress call of a cycle whose count `done` exceeds the threshold.
  void Crossed(Progress& progress, std::uint64_t done);
  // Hands on the bytes of a run of plain cycles from the one at `first`, whose byte is byte
  // `index` of the output, in `parts`, with the progress calls of its cycles (found from
  // `anchors`, first bits of its cycles); KIPP_OK to go on, or the failure that the plain loop
  // meets, after its calls. `settle` runs before a failed write is answered.
  template <class Settle>
  kipp_status HandOn(Progress& progress, const PlainRun& run, BitSpan bits, std::uint64_t first, std::uint64_t index,
                     std::span<const std::span<const std::uint8_t>> parts,
                     std::span<const ParallelDecoder::Group> groups, std::span<const std::uint64_t> anchors,
                     const Settle& settle) {
    if (!WriteStitched(parts, groups)) {
      settle();
      return WriteFailed(progress, bits, first, index);
    }
    if (run.cycles > 0) {
      CallsThrough(progress, CyclesOf(bits), first, run.last_start, anchors,
                   [&](std::uint64_t done) { Crossed(progress, done); });
    }
    return run.error ? KIPP_ERROR_NO_MATCH : KIPP_OK;
  }
  // After a failed write of the bytes of the cycles from `first`, the first of which is byte
  // `index` of the output: the calls of the cycles before the one the loop stops at.
  kipp_status WriteFailed(Progress& progress, BitSpan bits, std::uint64_t first, std::uint64_t index);
  // Hands on the parts of a stitched stretch, with the CRCs that its threads computed.
  bool WriteStitched(std::span<const std::span<const std::uint8_t>> parts,
                     std::span<const ParallelDecoder::Group> groups);
  // After a run of plain cycles.
  void Ran(const PlainRun& run);
  // The data bits as a view's bytes hold them.
  BitSpan Bits(const View& view) const { return {view.bytes, start - 8 * view.base}; }
  // The first bit of the first cycle that a view's bytes do not let DecodeBulk run: a cycle in
  // bulk leaves at least one bit of the stream untaken, so that the loop goes on with a stream
  // that is still reading; away from the end, 64 bits are left for the lookups.
  std::uint64_t BulkLimit(const View& view) const;

  DecodeTable lookup;
  BulkTable bulk_table;
  std::unique_ptr<PlainDecoder> plain;
  std::unique_ptr<ParallelDecoder> parallel;
  std::vector<ParallelDecoder::Group> groups;  // of the stretch stitched last
  Output output;
  int clm = 0;                   // CodeLenMax
  unsigned step = 0;             // every true first bit is a multiple of it
  std::uint64_t start = 0;       // the stream bit of data bit 0
  std::uint64_t size_limit = 0;  // cycles at t < size_limit have a whole window in the data
  std::size_t stretch_bytes = 0;
  unsigned threads = 1;        // of the decoding
  WorkerPool* pool = nullptr;  // its threads but this one
  bool has_lookup = false;     // `lookup` is built: the full windows are found there
  bool bulk = false;           // cycles may run in bulk
  bool lanes = false;          // with the bulk table, in lanes; else one by one from the lookup
  bool fine = false;           // thresholds close enough that a cycle may cross two
  std::unique_ptr<std::uint8_t[]> run_bytes;
  std::size_t run_room = 0;  // of run_bytes

  // DecodeBulk's place: the next cycle's first data bit, and the first bit of the last one.
  std::uint64_t t = 0;
  std::uint64_t last_start = 0;
  bool any = false;

  // The loop's state between its cycles, once DecodeCycles has taken over.
  bool cycles = false;
  std::uint32_t totalbitsread = 0;  // data bits consumed
  std::int16_t bitcntr = 0;         // bits carried into the next cycle
  std::uint16_t inpbuff = 0;        // the carried bits, left-aligned
  std::int16_t bitstoread = 0;      // bits the next cycle asks for, before its cut
  std::uint64_t charsread = 0;      // data bits taken from the stream
  bool ran_short = false;           // a cycle got fewer bits than it asked: the archive is cut
};

}  // namespace kipp

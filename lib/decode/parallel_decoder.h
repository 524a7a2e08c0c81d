// SPDX-License-Identifier: MIT
// One stretch of plain cycles decoded by several threads.
//
// A Huffman code resynchronises: a decoder started at a bit that is not a code's first bit
// soon falls into step with the true sequence of codes. The stretch is cut into slices, a few
// a thread; each slice's decoder starts at a guessed bit (a multiple of the greatest common
// divisor of the code lengths, which every true first bit is) and decodes the slice in lanes
// (PlainDecoder::DecodeLanes). The true sequence then comes from the slice before: it is
// decoded on past the slice's start, one cycle at a time, until it lands on a first bit of the
// slice's own cycles (PlainDecoder::Meet), from where the slice's own bytes are those of the
// true sequence. When it lands on none within kResyncBits, it decodes the whole slice itself.
//
// Each cycle is the same function of its first bit as in the sequential decoder, so the bytes,
// and where a failing cycle is met, are the same for every archive.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "lib/common/buffer.h"
#include "lib/common/threads.h"
#include "lib/decode/bulk_decoder.h"

namespace kipp {

class ParallelDecoder {
 public:
  static constexpr std::uint64_t kResyncBits = 1 << 14;
  // A long stretch is cut into this many slices a thread, on more than one.
  static constexpr unsigned kSlicesPerThread = 4;
  // A gap for Plan that keeps each slice's decode off the bytes of the next: a decode reads 64
  // bits from its last cycle's first bit, and the 32 bytes that BitSpan allows past them, in
  // words of 8 bytes.
  static constexpr std::uint64_t kReadGapBits = 8 * (32 + 32);

  // kSlicesPerThread slices a thread at most (one on one thread), each started at a multiple of `step` from data bit 0.
  // Stretches up to `stretch_bits` long are decoded in the buffers allocated for the first,
  // so that they are not allocated (and mapped) again as their lengths vary.
  // The slices are decoded on `pool` (or on the calling thread when it is null).
  ParallelDecoder(const PlainDecoder& plain, WorkerPool* pool, unsigned threads, unsigned step,
                  std::uint64_t stretch_bits = 0);

  // A stretch decoded in two steps, so that the bytes of one stretch can be written while
  // another is decoded (by another ParallelDecoder): a run as plain.Decode(bits, t, stop, ...)
  // ends it, with the same bytes (tests: parallel_decoder_test.cpp, through
  // tests/support/coder_steps.h; fuzz/parallel_decoder_fuzz.cpp). Prepare decodes the slices of the stretch on the
  // pool's threads; Stitch follows the true sequence through them and returns the run, with
  // its bytes in order in *bytes: spans of this decoder's buffers, valid until the next
  // Prepare. `bits` must stay the same from Prepare to Stitch.
  void Prepare(BitSpan bits, std::uint64_t t, std::uint64_t stop);
  PlainRun Stitch(BitSpan bits, std::vector<std::span<const std::uint8_t>>* bytes);
  // True first bits of the last Stitch's run, ascending from its first: one cycle at a time
  // from one of them runs the run's own cycles.
  std::span<const std::uint64_t> anchors() const { return anchors_; }

  // With checking on, each slice's thread also computes the CRC-32C of the bytes it decoded,
  // while they are in its cache, and Stitch gives the CRCs of its bytes in groups: the parts
  // of *bytes from the end of the group before up to `parts`, `size` bytes in all.
  struct Group {
    std::size_t parts;
    std::uint64_t size;
    std::uint32_t crc;
  };
  void SetChecking(bool on) { checking_ = on; }
  PlainRun Stitch(BitSpan bits, std::vector<std::span<const std::uint8_t>>* bytes, std::vector<Group>* groups);

  // Prepare in steps, for a caller that reads each slice's bits just before it decodes them,
  // on the thread that decodes them: Plan cuts the stretch from t to stop into slices and
  // returns how many; DecodeSlice decodes slice i, and may run for several slices at once.
  // Each slice but the last ends `gap` bits or more before SliceBegin of the next, so that with
  // a gap of kReadGapBits its decode reads no byte that holds a bit at or past that one; the
  // last one reads as Prepare's does. Stitch then follows the true sequence through the gaps.
  unsigned Plan(std::uint64_t t, std::uint64_t stop, std::uint64_t gap = 0);
  std::uint64_t SliceBegin(unsigned i) const { return slices_[i].begin; }
  // Where slice i of n begins in a stretch of `length` bits, before the rounding to a step:
  // the slices are equal but for the last three, a half and two quarters of the others, so
  // that the threads which take the last ones end close together. None is longer than the
  // first.
  static std::uint64_t SliceStart(std::uint64_t length, unsigned i, unsigned n);
  void DecodeSlice(BitSpan bits, unsigned i) { Run(bits, slices_[i]); }

 private:
  struct SliceParts;  // the slices as Stitch follows the true sequence through them
  struct Slice {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::uint8_t* out = nullptr;  // `room` bytes: the slice's share of the arena, or `own`
    std::size_t room = 0;
    PlainRun run;
    PlainDecoder::Pieces pieces;  // where in `out` the run's bytes are
    std::uint32_t crc = 0;        // with checking: of the run's bytes, the pieces in order
    // The true sequence's bytes before it meets this slice's: `lead_room` bytes, in the arena
    // or in `own_lead`.
    std::uint8_t* lead = nullptr;
    std::size_t lead_room = 0;
    AlignedBytes own;
    AlignedBytes own_lead;
  };

  // Decodes a slice from its begin.
  void Run(BitSpan bits, Slice& slice) const;
  // The lead bytes a slice needs after a gap of `gap` bits: the cycles of the true sequence up
  // to kResyncBits past the slice's begin, and of the gap.
  std::size_t LeadRoom(std::uint64_t gap) const { return static_cast<std::size_t>(kResyncBits + 64 + gap + step_); }

  const PlainDecoder& plain_;
  WorkerPool* pool_;
  unsigned threads_;
  unsigned step_;
  std::vector<Slice> slices_;
  std::size_t least_room_;  // bytes allocated for a slice at least
  // The rooms and leads of all the slices in one block, for a decoder given its stretches'
  // length: one mapping to make and to give back, and no page touched but those written.
  AlignedBytes arena_;
  std::vector<std::uint64_t> anchors_;
  unsigned used_ = 0;  // slices of the stretch prepared
  bool checking_ = false;
  std::uint64_t stop_ = 0;
};

}  // namespace kipp

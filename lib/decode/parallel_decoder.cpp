// SPDX-License-Identifier: MIT
#include "lib/decode/parallel_decoder.h"

#include <algorithm>

#include "lib/common/crc32c.h"
#include "lib/decode/stitch.h"

namespace kipp {

ParallelDecoder::ParallelDecoder(const PlainDecoder& plain, WorkerPool* pool, unsigned threads, unsigned step,
                                 std::uint64_t stretch_bits)
    : plain_(plain),
      pool_(pool),
      threads_(std::max(threads, 1u)),
      step_(std::max(step, 1u)),
      slices_(threads_ > 1 ? threads_ * kSlicesPerThread : 1) {
  // A slice of a long stretch is at most its first of slices_.size(); a slice of a shorter one
  // is below 8 * kResyncBits; either grows by a step in rounding.
  const auto n = static_cast<unsigned>(slices_.size());
  std::uint64_t longest = std::max<std::uint64_t>(SliceStart(stretch_bits, 1, n) + 1, 8 * kResyncBits);
  least_room_ = stretch_bits == 0 ? 0 : PlainDecoder::LanesRoom(longest + step_ + 1, PlainDecoder::kLanes);
  if (stretch_bits == 0) return;
  // Each share begins on a page: a slice's bytes never share a page with another's.
  auto pages = [](std::size_t n) { return (n + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment; };
  const std::size_t room = pages(least_room_);
  const std::size_t lead = pages(LeadRoom(kReadGapBits));
  arena_ = NewAlignedBytes(slices_.size() * (room + lead));
  for (std::size_t i = 0; i < slices_.size(); ++i) {
    Slice& slice = slices_[i];
    slice.out = arena_.get() + i * room;
    slice.room = room;
    slice.lead = arena_.get() + slices_.size() * room + i * lead;
    slice.lead_room = lead;
  }
}

void ParallelDecoder::Run(BitSpan bits, Slice& slice) const {
  // In pieces: the bytes are handed on from where the lanes wrote them.
  slice.run = plain_.DecodeLanesInPieces(bits, slice.begin, slice.end, slice.out, slice.room, &slice.pieces,
                                         PlainDecoder::kLanes, step_);
  if (!checking_) return;
  slice.crc = 0;
  for (unsigned j = 0; j < slice.pieces.count; ++j) {
    const std::span<const std::uint8_t> part = slice.pieces.part[j];
    slice.crc = Crc32c(slice.crc, part.data(), part.size());
  }
}

void ParallelDecoder::Prepare(BitSpan bits, std::uint64_t t, std::uint64_t stop) {
  const unsigned n = Plan(t, stop);
  ParallelFor(pool_, n, [&](unsigned i) { Run(bits, slices_[i]); });
}

std::uint64_t ParallelDecoder::SliceStart(std::uint64_t length, unsigned i, unsigned n) {
  if (n < 4) return length * i / n;
  // In quarters of a slice: four for each of the first n - 3, then 2, 1 and 1.
  const std::uint64_t first = n - 3;
  const std::uint64_t quarters = i <= first ? 4 * i : 4 * first + (i == n - 2 ? 2 : i == n - 1 ? 3 : 4);
  return length * quarters / (4 * first + 4);
}

unsigned ParallelDecoder::Plan(std::uint64_t t, std::uint64_t stop, std::uint64_t gap) {
  const std::uint64_t length = stop > t ? stop - t : 0;
  // Slices much longer than the bits it takes to fall into step, or one; a few a thread, taken
  // as the threads come free, so that one slow slice does not hold the others up.
  const unsigned n = static_cast<unsigned>(std::clamp<std::uint64_t>(length / (4 * kResyncBits), 1, slices_.size()));
  for (unsigned i = 0; i < n; ++i) {
    Slice& slice = slices_[i];
    std::uint64_t begin = t + SliceStart(length, i, n);
    if (i > 0) begin -= begin % step_;
    slice.begin = std::max(begin, t);
    if (i + 1 == n) {
      slice.end = stop;
    } else {
      // The gap before the next slice is left to the true sequence, which reaches it in Stitch.
      slice.end = t + SliceStart(length, i + 1, n);
      slice.end -= slice.end % step_;
      slice.end = slice.end > gap ? slice.end - gap : 0;
      slice.end -= slice.end % step_;
    }
    slice.end = std::max(slice.end, slice.begin);
    // Room for the lanes in one run: a byte a bit, and their gaps and margin.
    std::size_t room = PlainDecoder::LanesRoom(slice.end - slice.begin, PlainDecoder::kLanes);
    if (slice.room < room) {
      room = std::max(room, least_room_);
      slice.own = NewAlignedBytes(room);
      slice.out = slice.own.get();
      slice.room = room;
    }
    // The true sequence's bytes from the end of the slice before, through the gap, until it
    // meets this slice's cycles.
    if (const std::size_t lead = LeadRoom(gap); slice.lead_room < lead) {
      slice.own_lead = NewAlignedBytes(lead);
      slice.lead = slice.own_lead.get();
      slice.lead_room = lead;
    }
  }
  used_ = n;
  stop_ = stop;
  return n;
}

// The slices of a stretch as the parts of StitchParts: their bytes handed on as spans of the
// decoder's buffers, and the true first bits where they join the run noted. With `groups`, the
// CRCs of the bytes too: each slice's from the CRC its thread computed, less that of the bytes
// before it fell into step, which are computed here (they are few), and those of the true
// sequence through the gaps.
struct ParallelDecoder::SliceParts {
  ParallelDecoder& decoder;
  BitSpan bits;
  std::vector<std::span<const std::uint8_t>>* bytes;
  std::vector<Group>* groups;
  std::uint64_t joined = 0;  // the latest anchor

  void Add(const std::uint8_t* data, std::size_t size) {
    if (size > 0) bytes->push_back({data, size});
  }
  // The parts added since the last group are one, of `size` bytes with this CRC.
  void Grouped(std::uint64_t size, std::uint32_t crc) {
    if (groups != nullptr && size > 0) groups->push_back({bytes->size(), size, crc});
  }
  // A slice's bytes from its `from`th on, and its lanes' anchors past the latest one.
  PlainRun HandOn(const Slice& slice, std::size_t from) {
    std::uint32_t before = 0;  // the CRC of the bytes left out
    std::uint64_t size = 0;
    for (unsigned j = 0; j < slice.pieces.count; ++j) {
      const std::span<const std::uint8_t> part = slice.pieces.part[j];
      const std::size_t skip = std::min(from, part.size());
      if (groups != nullptr && skip > 0) before = Crc32c(before, part.data(), skip);
      Add(part.data() + skip, part.size() - skip);
      size += part.size() - skip;
      from -= skip;
    }
    if (groups != nullptr) Grouped(size, slice.crc ^ Crc32cCombine(before, 0, size));
    for (unsigned j = 0; j < slice.pieces.anchors; ++j) {
      if (slice.pieces.anchor[j] > joined) Anchor(slice.pieces.anchor[j]);
    }
    return slice.run;
  }

  unsigned count() const { return decoder.used_; }
  std::uint64_t stop() const { return decoder.stop_; }
  std::uint64_t Begin(unsigned k) const { return decoder.slices_[k].begin; }
  std::uint64_t End(unsigned k) const { return std::min(decoder.slices_[k].end, decoder.stop_); }
  std::uint8_t* Lead(unsigned k) const { return decoder.slices_[k].lead; }
  void Led(unsigned k, std::uint64_t cycles) {
    const std::uint8_t* lead = decoder.slices_[k].lead;
    Add(lead, static_cast<std::size_t>(cycles));
    if (groups != nullptr) Grouped(cycles, Crc32c(0, lead, static_cast<std::size_t>(cycles)));
  }
  void Anchor(std::uint64_t at) {
    decoder.anchors_.push_back(at);
    joined = at;
  }
  PlainRun Own(unsigned k, std::uint64_t skipped) {
    PlainRun run = HandOn(decoder.slices_[k], static_cast<std::size_t>(skipped));
    run.cycles -= skipped;
    return run;
  }
  PlainRun Again(unsigned k, std::uint64_t from) {
    Slice& slice = decoder.slices_[k];
    slice.begin = from;
    slice.end = std::max(slice.end, slice.begin);
    decoder.Run(bits, slice);
    return HandOn(slice, 0);
  }
};

PlainRun ParallelDecoder::Stitch(BitSpan bits, std::vector<std::span<const std::uint8_t>>* bytes) {
  return Stitch(bits, bytes, nullptr);
}

PlainRun ParallelDecoder::Stitch(BitSpan bits, std::vector<std::span<const std::uint8_t>>* bytes,
                                 std::vector<Group>* groups) {
  bytes->clear();
  anchors_.clear();
  if (groups != nullptr) groups->clear();
  SliceParts parts{*this, bits, bytes, checking_ ? groups : nullptr};
  parts.Anchor(slices_[0].begin);
  return StitchParts(plain_, bits, parts, kResyncBits);
}

}  // namespace kipp

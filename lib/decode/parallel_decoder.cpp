// SPDX-License-Identifier: MIT
#include "lib/decode/parallel_decoder.h"

#include <algorithm>

#include "lib/common/crc32c.h"

namespace kipp {

ParallelDecoder::ParallelDecoder(const PlainDecoder& plain, WorkerPool* pool, unsigned threads, unsigned step,
                                 std::uint64_t stretch_bits)
    : plain_(plain), pool_(pool), threads_(std::max(threads, 1u)), step_(std::max(step, 1u)), slices_(threads_ > 1 ? threads_ * kSlicesPerThread : 1) {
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

PlainRun ParallelDecoder::Decode(BitSpan bits, std::uint64_t t, std::uint64_t stop,
                                 const std::function<bool(std::span<const std::uint8_t>)>& sink,
                                 bool* sunk) {
  Prepare(bits, t, stop);
  std::vector<std::span<const std::uint8_t>> bytes;
  PlainRun result = Stitch(bits, &bytes);
  *sunk = true;
  for (std::span<const std::uint8_t> part : bytes) {
    if (!sink(part)) {
      *sunk = false;
      break;
    }
  }
  return result;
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

PlainRun ParallelDecoder::Stitch(BitSpan bits, std::vector<std::span<const std::uint8_t>>* bytes) {
  return Stitch(bits, bytes, nullptr);
}

PlainRun ParallelDecoder::Stitch(BitSpan bits, std::vector<std::span<const std::uint8_t>>* bytes,
                                 std::vector<Group>* groups) {
  const std::uint64_t stop = stop_;
  bytes->clear();
  if (groups != nullptr) groups->clear();
  const bool checking = checking_ && groups != nullptr;
  // The parts added since the last group are one, of `size` bytes with this CRC.
  auto group = [&](std::uint64_t size, std::uint32_t crc) {
    if (checking && size > 0) groups->push_back({bytes->size(), size, crc});
  };
  // The CRC of a slice's bytes from its `from`th on: its thread's CRC of them all, less that of
  // the first `from`, which are computed here (they are few: the cycles before it fell into
  // step).
  auto crc_from = [](const Slice& slice, std::size_t from, std::uint64_t total) {
    std::uint32_t before = 0;
    for (unsigned j = 0; j < slice.pieces.count && from > 0; ++j) {
      const std::span<const std::uint8_t> part = slice.pieces.part[j];
      const std::size_t n = std::min(from, part.size());
      before = Crc32c(before, part.data(), n);
      from -= n;
    }
    return slice.crc ^ Crc32cCombine(before, 0, total);
  };
  auto pieces_size = [](const Slice& slice) {
    std::uint64_t size = 0;
    for (unsigned j = 0; j < slice.pieces.count; ++j) size += slice.pieces.part[j].size();
    return size;
  };
  // Follow the true sequence from slice 0 through the others.
  PlainRun result = slices_[0].run;
  auto add = [bytes](const std::uint8_t* data, std::size_t size) {
    if (size > 0) bytes->push_back({data, size});
  };
  // A slice's bytes from its `from`th on.
  auto add_from = [&add](const Slice& slice, std::size_t from) {
    for (unsigned j = 0; j < slice.pieces.count; ++j) {
      const std::span<const std::uint8_t> part = slice.pieces.part[j];
      const std::size_t skip = std::min(from, part.size());
      add(part.data() + skip, part.size() - skip);
      from -= skip;
    }
  };
  add_from(slices_[0], 0);
  group(pieces_size(slices_[0]), slices_[0].crc);
  for (unsigned i = 1; i < used_ && !result.error; ++i) {
    Slice& slice = slices_[i];
    if (result.end >= stop) break;
    // Decode on, one cycle at a time, until a first bit of this slice's cycles is met.
    PlainDecoder::Meeting meeting =
        plain_.Meet(bits, result.end, slice.begin, std::min(slice.end, stop), kResyncBits, slice.lead);
    add(slice.lead, static_cast<std::size_t>(meeting.cycles));
    if (checking) group(meeting.cycles, Crc32c(0, slice.lead, static_cast<std::size_t>(meeting.cycles)));
    result.Extend(meeting.cycles, meeting.last_start, meeting.at);
    if (meeting.error) {
      result.error = true;
      break;
    }
    if (result.end >= stop) break;
    std::size_t from = 0;
    if (meeting.in_step) {
      from = static_cast<std::size_t>(meeting.skipped);
    } else {
      // No common first bit: this slice is decoded again from the true sequence.
      slice.begin = result.end;
      slice.end = std::max(slice.end, slice.begin);
      Run(bits, slice);
    }
    // From here the slice's bytes are those of the true sequence.
    std::size_t count = static_cast<std::size_t>(slice.run.cycles) - from;
    add_from(slice, from);
    if (checking) {
      const std::uint64_t size = pieces_size(slice);
      const std::uint64_t rest = size > from ? size - from : 0;
      group(rest, from == 0 ? slice.crc : crc_from(slice, from, rest));
    }
    result.Extend(count, slice.run.last_start, slice.run.end);
    result.error = slice.run.error;
  }
  return result;
}

}  // namespace kipp

#include "unkipp/parallel_decoder.h"

#include <algorithm>

#include "common/threads.h"

namespace kipp {

ParallelDecoder::ParallelDecoder(const PlainDecoder& plain, unsigned threads, unsigned step)
    : plain_(plain), threads_(std::max(threads, 1u)), step_(std::max(step, 1u)), slices_(std::max(threads_, 2u)) {}

std::uint64_t ParallelDecoder::Record(BitSpan bits, Slice& slice) const {
  // One cycle at a time over the first bits, noting where each begins.
  std::uint64_t t = slice.begin;
  PlainRun& run = slice.run;
  run = PlainRun{};
  run.end = t;
  std::fill(slice.marks.begin(), slice.marks.end(), -1);
  std::uint64_t until = std::min(slice.end, slice.begin + kResyncBits);
  while (t < until) {
    slice.marks[t - slice.begin] = static_cast<std::int32_t>(run.cycles);
    Match match = plain_.Step(bits, t);
    if (!PlainDecoder::Usable(match)) {
      run.error = true;
      break;
    }
    slice.out[run.cycles++] = plain_.Byte(match);
    run.last_start = t;
    t += static_cast<std::uint64_t>(match.length);
  }
  run.end = t;
  return t;
}

void ParallelDecoder::Append(Slice& slice, const PlainRun& rest) {
  if (rest.cycles > 0) slice.run.last_start = rest.last_start;
  slice.run.cycles += rest.cycles;
  slice.run.end = rest.end;
  slice.run.error = rest.error;
}

void ParallelDecoder::Run(BitSpan bits, Slice& slice, bool record) const {
  std::uint64_t t = slice.begin;
  slice.run = PlainRun{};
  slice.run.end = t;
  if (record) {
    t = Record(bits, slice);
    if (slice.run.error) return;
  }
  Append(slice, plain_.Decode(bits, t, slice.end, slice.out.get() + slice.run.cycles,
                              slice.room - slice.run.cycles));
}

void ParallelDecoder::RunPair(BitSpan bits, Slice& first, Slice& second) const {
  std::uint64_t t = Record(bits, second);
  if (second.run.error) {
    Run(bits, first, false);
    return;
  }
  first.run = PlainRun{};
  PlainRun a, b;
  plain_.DecodeTwo(bits, first.begin, first.end, first.out.get(), first.room, &a, t, second.end,
                   second.out.get() + second.run.cycles, second.room - second.run.cycles, &b);
  first.run.end = first.begin;
  Append(first, a);
  Append(second, b);
}

PlainRun ParallelDecoder::Decode(BitSpan bits, std::uint64_t t, std::uint64_t stop,
                                 const std::function<bool(std::span<const std::uint8_t>)>& sink,
                                 bool* sunk) {
  *sunk = true;
  const std::uint64_t length = stop > t ? stop - t : 0;
  // Slices much longer than the bits it takes to fall into step, or one. On one thread, two
  // slices are decoded in one loop.
  const unsigned n = static_cast<unsigned>(
      std::clamp<std::uint64_t>(length / (4 * kResyncBits), 1, threads_ == 1 ? 2 : threads_));
  for (unsigned i = 0; i < n; ++i) {
    Slice& slice = slices_[i];
    std::uint64_t begin = t + length * i / n;
    if (i > 0) begin -= begin % step_;
    slice.begin = std::max(begin, t);
    slice.end = i + 1 == n ? stop : t + length * (i + 1) / n;
    if (i + 1 < n) slice.end -= slice.end % step_;
    slice.end = std::max(slice.end, slice.begin);
    // One byte per bit at most, plus the cycles past the end and the fast loop's margin.
    std::size_t room = static_cast<std::size_t>(slice.end - slice.begin) + 64;
    if (slice.room < room) {
      slice.out.reset(new std::uint8_t[room]);
      slice.room = room;
    }
    slice.marks.resize(kResyncBits);
  }
  if (threads_ == 1 && n == 2) {
    RunPair(bits, slices_[0], slices_[1]);
  } else {
    ParallelFor(n, [&](unsigned i) { Run(bits, slices_[i], i > 0); });
  }

  // Stitch: follow the true sequence from slice 0 through the others.
  PlainRun result = slices_[0].run;
  if (!sink({slices_[0].out.get(), static_cast<std::size_t>(result.cycles)})) {
    *sunk = false;
    return result;
  }
  std::uint8_t step_bytes[kResyncBits];
  for (unsigned i = 1; i < n && !result.error; ++i) {
    Slice& slice = slices_[i];
    if (result.end >= stop) break;
    // Decode on, one cycle at a time, until a recorded first bit of this slice is met.
    std::size_t stepped = 0;
    std::uint64_t p = result.end;
    bool in_step = false;
    while (p < stop) {
      if (p >= slice.begin) {
        std::uint64_t offset = p - slice.begin;
        if (offset >= kResyncBits || offset >= slice.end - slice.begin) break;
        if (slice.marks[offset] >= 0) {
          in_step = true;
          break;
        }
      }
      Match match = plain_.Step(bits, p);
      if (!PlainDecoder::Usable(match)) {
        result.error = true;
        break;
      }
      step_bytes[stepped++] = plain_.Byte(match);
      result.last_start = p;
      ++result.cycles;
      p += static_cast<std::uint64_t>(match.length);
      if (stepped == sizeof step_bytes) {
        if (!sink({step_bytes, stepped})) {
          *sunk = false;
          return result;
        }
        stepped = 0;
      }
    }
    result.end = p;
    if (stepped > 0 && !sink({step_bytes, stepped})) {
      *sunk = false;
      return result;
    }
    if (result.error || p >= stop) break;
    std::size_t from = 0;
    if (in_step) {
      from = static_cast<std::size_t>(slice.marks[p - slice.begin]);
    } else {
      // No common first bit: this slice is decoded again from the true sequence.
      slice.begin = p;
      Run(bits, slice, false);
    }
    // From here the slice's bytes are those of the true sequence.
    std::size_t count = static_cast<std::size_t>(slice.run.cycles) - from;
    if (!sink({slice.out.get() + from, count})) {
      *sunk = false;
      return result;
    }
    if (count > 0) result.last_start = slice.run.last_start;
    result.cycles += count;
    result.end = slice.run.end;
    result.error = slice.run.error;
  }
  return result;
}

}  // namespace kipp

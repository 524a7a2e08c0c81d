// SPDX-License-Identifier: MIT
#include "lib/parallel_decoder.h"

#include <algorithm>


namespace kipp {

ParallelDecoder::ParallelDecoder(const PlainDecoder& plain, WorkerPool* pool, unsigned threads,
                                 unsigned step, std::uint64_t stretch_bits)
    : plain_(plain), pool_(pool), threads_(std::max(threads, 1u)), step_(std::max(step, 1u)), slices_(2 * threads_) {
  // A slice of a long stretch is a (2 * threads)th of it; a slice of a shorter one is below
  // 8 * kResyncBits; either grows by a step in rounding, and has the margin of Prepare.
  std::uint64_t longest = std::max<std::uint64_t>(stretch_bits / (2 * threads_), 8 * kResyncBits);
  least_room_ = stretch_bits == 0 ? 0 : static_cast<std::size_t>(longest + step_ + 1 + 64);
}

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

void ParallelDecoder::RunPair(BitSpan bits, Slice& first, Slice& second, bool record_first) const {
  std::uint64_t t1 = first.begin;
  first.run = PlainRun{};
  first.run.end = t1;
  if (record_first) {
    t1 = Record(bits, first);
    if (first.run.error) {
      Run(bits, second, true);
      return;
    }
  }
  std::uint64_t t2 = Record(bits, second);
  if (second.run.error) {
    Append(first, plain_.Decode(bits, t1, first.end, first.out.get() + first.run.cycles, first.room - first.run.cycles));
    return;
  }
  PlainRun a, b;
  plain_.DecodeTwo(bits, t1, first.end, first.out.get() + first.run.cycles, first.room - first.run.cycles, &a, t2,
                   second.end, second.out.get() + second.run.cycles, second.room - second.run.cycles, &b);
  Append(first, a);
  Append(second, b);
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
  const std::uint64_t length = stop > t ? stop - t : 0;
  // Slices much longer than the bits it takes to fall into step, or one; two a thread, decoded
  // in one loop.
  const unsigned n = static_cast<unsigned>(std::clamp<std::uint64_t>(length / (4 * kResyncBits), 1, 2 * threads_));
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
      room = std::max(room, least_room_);
      slice.out.reset(new std::uint8_t[room]);
      slice.room = room;
    }
    slice.marks.resize(kResyncBits);
  }
  ParallelFor(pool_, (n + 1) / 2, [&](unsigned pair) {
    const unsigned i = 2 * pair;
    if (i + 1 < n) {
      RunPair(bits, slices_[i], slices_[i + 1], i > 0);
    } else {
      Run(bits, slices_[i], i > 0);
    }
  });
  used_ = n;
  stop_ = stop;
}

PlainRun ParallelDecoder::Stitch(BitSpan bits, std::vector<std::span<const std::uint8_t>>* bytes) {
  const std::uint64_t stop = stop_;
  bytes->clear();
  // Follow the true sequence from slice 0 through the others.
  PlainRun result = slices_[0].run;
  auto add = [bytes](const std::uint8_t* data, std::size_t size) {
    if (size > 0) bytes->push_back({data, size});
  };
  add(slices_[0].out.get(), static_cast<std::size_t>(result.cycles));
  for (unsigned i = 1; i < used_ && !result.error; ++i) {
    Slice& slice = slices_[i];
    if (result.end >= stop) break;
    // Decode on, one cycle at a time, until a recorded first bit of this slice is met.
    slice.lead.clear();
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
      slice.lead.push_back(plain_.Byte(match));
      result.last_start = p;
      ++result.cycles;
      p += static_cast<std::uint64_t>(match.length);
    }
    result.end = p;
    add(slice.lead.data(), slice.lead.size());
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
    add(slice.out.get() + from, count);
    if (count > 0) result.last_start = slice.run.last_start;
    result.cycles += count;
    result.end = slice.run.end;
    result.error = slice.run.error;
  }
  return result;
}

}  // namespace kipp

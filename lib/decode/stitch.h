// SPDX-License-Identifier: MIT
// The true sequence of cycles stitched through decodes that started apart.
//
// A stretch of plain cycles is cut into parts, each decoded from a guessed first bit (a
// multiple of the code lengths' greatest common divisor) while the others are decoded beside
// it: the lanes of one thread (PlainDecoder::DecodeLanes) and the slices of several
// (ParallelDecoder). Part 0 starts at a true first bit. From the end of the part before, the
// true sequence is followed one cycle at a time (PlainDecoder::Meet) until it lands on a first
// bit of the part's own cycles; from there the part's own bytes are the true sequence's. A part
// that is not met within `window` bits is decoded again from the true sequence.
#pragma once

#include <cstdint>

#include "lib/decode/bulk_decoder.h"

namespace kipp {

// Follows the true sequence through `parts`, which is asked, for part k:
//   count(), stop()         the parts, and the bit where the stretch ends;
//   Begin(k), End(k)        where part k's own cycles begin and end, for Meet;
//   Lead(k), Led(k, n)      where the true sequence's bytes before it meets part k go, and
//                           that n of them were written there;
//   Own(k, skipped)         part k's own run, handed on from its cycle `skipped` on;
//   Again(k, from)          part k decoded again from the true first bit `from`, handed on;
//   Anchor(at)              `at` is a true first bit, where a part's bytes join the sequence.
// Returns the run of the true sequence, as one decode from part 0's begin would end it.
template <class Parts>
PlainRun StitchParts(const PlainDecoder& plain, BitSpan bits, Parts& parts, std::uint64_t window) {
  PlainRun result = parts.Own(0, 0);
  const std::uint64_t stop = parts.stop();
  for (unsigned k = 1; k < parts.count() && !result.error && result.end < stop; ++k) {
    const PlainDecoder::Meeting meeting =
        plain.Meet(bits, result.end, parts.Begin(k), parts.End(k), window, parts.Lead(k));
    parts.Led(k, meeting.cycles);
    result.Extend(meeting.cycles, meeting.last_start, meeting.at);
    if (meeting.error) {
      result.error = true;
      break;
    }
    if (result.end >= stop) break;
    parts.Anchor(result.end);
    const PlainRun rest = meeting.in_step ? parts.Own(k, meeting.skipped) : parts.Again(k, result.end);
    result.Extend(rest.cycles, rest.last_start, rest.end);
    result.error = rest.error;
  }
  return result;
}

}  // namespace kipp

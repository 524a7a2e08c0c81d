// SPDX-License-Identifier: MIT
// What the plain loops would have reported and left, where a fast path ran many of their steps
// at once.
//
// The plain loop of each coder takes one step at a time (the encoder codes a byte, the decoder
// runs a cycle), makes the progress call of each step whose count exceeds the threshold that
// the last call returned (Progress::Step), and hands its output on in whole blocks as each one
// fills: a sink that fails stops the loop at the step whose output completes the first block
// that the sink did not take, after the calls of the steps before it. The fast paths take many
// steps between two looks at the progress and the sink. They note anchors, steps whose place
// they know, and ask here what the loop would have done meanwhile; each side describes its
// steps to these functions with a Loop:
//
//   std::uint64_t Count(at)       the count that the step at input position `at` reports;
//                                 it does not decrease from one step to the next;
//   std::uint64_t FirstOver(c)    the least position of a step whose count exceeds c (a value
//                                 past every step when none can);
//   std::uint64_t Next(at)        the position of the step after the one at `at`;
//   std::uint64_t SkipTo(at, p)   the position of the first step at or after p, from the one
//                                 at `at` (Next until there, or faster);
//   std::uint64_t Out(at)         the units of output (bits or bytes) of the step at `at`, 0
//                                 where the loop has no step (it fails, or the input ends).
//
// Tests: PlainPaths.* in library_test.cpp (every path against the plain loop, calls and bytes);
// the failing sinks of fault_matrix_test.cpp and encoder_fast_path_test.cpp.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "lib/common/callbacks.h"

namespace kipp {

// The first output unit past the block that a sink failed in, after it had taken `taken`
// units: the loop stops at the step whose output reaches it.
constexpr std::uint64_t FailedBlockEnd(std::uint64_t taken, std::uint64_t block) { return (taken / block + 1) * block; }

// The progress calls of the steps from the one at `first` to the one at `last`, as the loop
// makes them: call(count) for each step whose count exceeds the threshold at the time. The
// steps are walked only near the calls, from the nearest of `anchors` (positions of steps, in
// ascending order) before each.
template <class Loop, class Call>
void CallsThrough(const Progress& progress, const Loop& loop, std::uint64_t first, std::uint64_t last,
                  std::span<const std::uint64_t> anchors, const Call& call) {
  std::uint64_t at = first;
  std::size_t next_anchor = 0;
  while (true) {
    // The first step whose count exceeds the threshold: none before it calls.
    const std::uint64_t target = std::max(loop.FirstOver(progress.threshold()), at);
    if (target > last) return;
    for (; next_anchor < anchors.size() && anchors[next_anchor] <= target; ++next_anchor) {
      at = std::max(at, anchors[next_anchor]);
    }
    at = loop.SkipTo(at, target);
    call(loop.Count(at));
    if (at >= last) return;
    at = loop.Next(at);
  }
}

// Where the loop stops when the sink fails: the steps from the one at `at`, whose output
// begins at unit `out`, up to the first whose output reaches `stop_out` (FailedBlockEnd), or
// that is not there.
struct LoopStop {
  std::uint64_t at = 0;     // the position of the step the loop stops at
  std::uint64_t steps = 0;  // steps run before it
  std::uint64_t last = 0;   // the position of the last of them, when steps > 0
};

template <class Loop>
LoopStop StopAt(const Loop& loop, std::uint64_t at, std::uint64_t out, std::uint64_t stop_out) {
  LoopStop stop;
  while (true) {
    const std::uint64_t units = loop.Out(at);
    if (units == 0 || out + units >= stop_out) break;
    out += units;
    stop.last = at;
    ++stop.steps;
    at = loop.Next(at);
  }
  stop.at = at;
  return stop;
}

}  // namespace kipp

// SPDX-License-Identifier: MIT
// The progress meter's rule (common/meter.h) as the tests state it, and a progress callback
// that keeps it without drawing: after the k-th dot (k from 0) the threshold is
// size x 5k / 100, and a step whose count exceeds it makes the next dot, 20 at most.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kipp::test {

inline constexpr int kMeterDots = 20;

// The threshold that the count must exceed for the dot after `dots` dots, without overflow.
inline std::uint64_t MeterThreshold(std::uint64_t size, int dots) {
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(size) * static_cast<unsigned>(5 * dots) / 100);
}

// The counts at which a meter over `size` makes its dots when the pass steps at every count
// from 1 to `last`: at most one dot a step.
inline std::vector<std::uint64_t> MeterDotCounts(std::uint64_t size, std::uint64_t last) {
  std::vector<std::uint64_t> dots;
  std::uint64_t previous = 0;
  for (int k = 0; k < kMeterDots; ++k) {
    const std::uint64_t at = std::max(previous + 1, MeterThreshold(size, k) + 1);
    if (at > last) break;
    dots.push_back(at);
    previous = at;
  }
  return dots;
}

// The dots of a meter over `size` once a pass that steps at every count has reached `count`.
inline int MeterDots(std::uint64_t count, std::uint64_t size) {
  return static_cast<int>(MeterDotCounts(size, count).size());
}

// A kipp_progress_fn (`opaque` the MeterRecorder) that keeps the meter's rule over a reference
// size, a row of dots for each pass (a call with done 0 begins one), and notes each call's
// `done` and `expected`.
struct MeterRecorder {
  explicit MeterRecorder(std::uint64_t reference = 0) : reference(reference) {}

  std::uint64_t reference;
  int dots = 0;
  std::vector<std::uint64_t> calls;
  std::vector<std::uint64_t> expected;

  static std::uint64_t Progress(void* opaque, std::uint64_t done, std::uint64_t expected) {
    auto* self = static_cast<MeterRecorder*>(opaque);
    self->dots = done == 0 ? 0 : self->dots + 1;
    self->calls.push_back(done);
    self->expected.push_back(expected);
    return self->dots >= kMeterDots ? ~std::uint64_t{0} : MeterThreshold(self->reference, self->dots);
  }
  bool operator==(const MeterRecorder& other) const { return calls == other.calls && expected == other.expected; }
};

}  // namespace kipp::test

// SPDX-License-Identifier: MIT
// The progress meter: a bracketed row of 20 cells that a long pass fills with dots.
//
// When the pass begins the meter writes "\n<label>[" and 20 blanks, "]", a carriage return and
// "<label>[" again, leaving the cursor on the first cell. Each step of the pass then tests its
// running count: if the count is greater than reference size × mult ÷ 100 (mult starts at 0),
// one dot is written and mult rises by 5. The library's passes make those tests (their step
// rule is Progress's, lib/common/callbacks.h): they call Progress at the steps whose count
// exceeds Threshold(), and only there. Once the 20 cells are filled no more dots come, so that
// a pass that counts past the reference size (a file of /proc reports 0 bytes, and a file may
// grow) still draws its row once. Nothing is written when the pass ends.
//
// The arithmetic is 64-bit, so the rule holds exactly for any file size. When the reference
// file's size cannot be had (a pipe has none), the meter draws its empty row and never a dot.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/console.h"

namespace kipp {

// Where a meter's reference size comes from: asked for when the meter is drawn.
struct MeterReference {
  const char* name = nullptr;  // the size of the file of this name, or
  int fd = -1;                 // the size of this open regular file less `base`, or
  std::int64_t base = 0;
  std::int64_t size = -1;  // this size; -1 when there is none

  // The reference size in bytes, -1 when it cannot be had.
  std::int64_t Size() const;
};

// 20 cells of 5 percent each.
inline constexpr int kMeterCells = 20;
inline constexpr int kMeterStep = 5;
static_assert(kMeterCells * kMeterStep == 100);

class ProgressMeter {
 public:
  // Draws the empty row; the reference size is that of the file named `reference`, asked for
  // now by its name.
  ProgressMeter(Console& console, std::string_view label, const char* reference);
  ProgressMeter(Console& console, std::string_view label, const MeterReference& reference);

  // For tests: a meter whose reference size is given.
  ProgressMeter(Console& console, std::string_view label, std::int64_t reference_size);

  // The library's progress callback, `opaque` a ProgressMeter: the coder calls it when its pass
  // begins (done 0) and then only at a step whose count exceeds Threshold(), which makes a
  // dot. Returns the next Threshold().
  static std::uint64_t Progress(void* opaque, std::uint64_t done, std::uint64_t expected);

  // The count that the next step must exceed for a dot: reference size × mult ÷ 100. A meter
  // without a reference size, or with its 20 dots made, returns the largest count.
  std::int64_t Threshold() const;

  // The reference size in bytes, -1 when unknown.
  std::int64_t reference_size() const { return filelen_; }

 private:
  void Draw(std::string_view label);

  Console& console_;
  std::int64_t filelen_ = -1;  // -1: the size is unknown
  std::int64_t mult_ = 0;
};

}  // namespace kipp

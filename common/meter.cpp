// SPDX-License-Identifier: MIT
#include "common/meter.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>


namespace kipp {

ProgressMeter::ProgressMeter(Console& console, std::string_view label, const char* reference)
    : console_(console) {
  Draw(label);
  std::error_code error;
  std::uintmax_t size = std::filesystem::file_size(reference, error);
  if (!error && size <= static_cast<std::uintmax_t>(std::numeric_limits<std::int64_t>::max() / 200)) {
    filelen_ = static_cast<std::int64_t>(size);
  }
}

ProgressMeter::ProgressMeter(Console& console, std::string_view label,
                             std::int64_t reference_size)
    : console_(console), filelen_(reference_size) {
  Draw(label);
}

void ProgressMeter::Draw(std::string_view label) {
  std::string row = "\n";
  row.append(label).append("[").append(kMeterCells, ' ').append("]\r");
  row.append(label).append("[");
  console_.Write(row);
}

std::int64_t ProgressMeter::Threshold() const {
  if (filelen_ < 0 || mult_ >= kMeterCells * kMeterStep) return std::numeric_limits<std::int64_t>::max();
  return filelen_ * mult_ / 100;
}

void ProgressMeter::Test(std::int64_t count) {
  if (count > Threshold()) {
    mult_ += kMeterStep;
    console_.Write(".");
  }
}

std::uint64_t ProgressMeter::Progress(void* opaque, std::uint64_t done, std::uint64_t) {
  auto* meter = static_cast<ProgressMeter*>(opaque);
  if (done > 0) {
    meter->mult_ += kMeterStep;
    meter->console_.Write(".");
  }
  return static_cast<std::uint64_t>(meter->Threshold());
}

void ProgressMeter::Advance(std::int64_t count) {
  // The next dot falls on the first step after the last one made whose count exceeds the
  // threshold; each dot raises the threshold, so this loops once per dot.
  while (true) {
    std::int64_t threshold = Threshold();
    if (threshold >= count) break;
    std::int64_t step = std::max(steps_ + 1, threshold + 1);
    if (step > count) break;
    mult_ += kMeterStep;
    console_.Write(".");
    steps_ = step;
  }
  steps_ = std::max(steps_, count);
}

}  // namespace kipp

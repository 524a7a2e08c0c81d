// SPDX-License-Identifier: MIT
#include "common/meter.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

namespace kipp {

namespace {

// Sizes up to this keep the products of the rule within 64 bits.
constexpr std::int64_t kLargestReference = std::numeric_limits<std::int64_t>::max() / 200;

}  // namespace

std::int64_t MeterReference::Size() const {
  if (name != nullptr) {
    std::error_code error;
    std::uintmax_t bytes = std::filesystem::file_size(name, error);
    if (error || bytes > static_cast<std::uintmax_t>(kLargestReference)) return -1;
    return static_cast<std::int64_t>(bytes);
  }
  if (fd >= 0) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kLargestReference) return -1;
    // A base past the end of the file counts as size 0: with 100 bytes and base 120 the difference
    // is -20, which Threshold() would take for an unknown size and so draw no dots.
    return std::max<std::int64_t>(st.st_size - base, 0);
  }
  return size <= kLargestReference ? size : -1;
}

ProgressMeter::ProgressMeter(Console& console, std::string_view label, const char* reference)
    : ProgressMeter(console, label, MeterReference{reference}) {}

ProgressMeter::ProgressMeter(Console& console, std::string_view label, const MeterReference& reference)
    : console_(console) {
  Draw(label);
  filelen_ = reference.Size();
}

ProgressMeter::ProgressMeter(Console& console, std::string_view label, std::int64_t reference_size)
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
  // Both cases give a count no pass reaches, so no dot follows; mult_ is 100 once 20 dots of 5 are
  // written.
  if (filelen_ < 0 || mult_ >= kMeterCells * kMeterStep) return std::numeric_limits<std::int64_t>::max();
  // With 1000 bytes and mult_ 15 the result is 150, so a count of 151 makes the fourth dot.
  // Rounding down is harmless, as whole counts above 1.5 are those above 1.
  return filelen_ * mult_ / 100;
}

std::uint64_t ProgressMeter::Progress(void* opaque, std::uint64_t done, std::uint64_t) {
  auto* meter = static_cast<ProgressMeter*>(opaque);
  // The opening call, done 0, only fetches the first threshold. Later calls make one dot each,
  // even where the count has jumped several thresholds.
  if (done > 0) {
    meter->mult_ += kMeterStep;
    meter->console_.Write(".");
  }
  return static_cast<std::uint64_t>(meter->Threshold());
}

}  // namespace kipp

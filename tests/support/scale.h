// SPDX-License-Identifier: MIT
// How much a test runs: one knob, KIPP_TEST_SCALE. By default the counts and sizes that keep
// the suite fast in a debug build; KIPP_TEST_SCALE=n (1 to 1000) multiplies the generated cases,
// and above 1 also makes the thorough runs (larger inputs, every offset). The CTest entries
// labelled "slow" run the same tests with KIPP_TEST_SCALE=10.
#pragma once

#include <cstdlib>

namespace kipp::test {

inline int TestScale() {
  const char* text = std::getenv("KIPP_TEST_SCALE");
  if (text == nullptr) return 1;
  long scale = std::strtol(text, nullptr, 10);
  return scale < 1 ? 1 : scale > 1000 ? 1000 : static_cast<int>(scale);
}

// `cases` times the scale.
inline int Scaled(int cases) { return cases * TestScale(); }

// Whether this is a thorough run: larger inputs and stretches, every offset.
inline bool Thorough() { return TestScale() > 1; }

}  // namespace kipp::test

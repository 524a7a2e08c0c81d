// SPDX-License-Identifier: MIT
// How many generated cases a randomised test runs. By default the counts that keep the suite
// fast in a debug build; KIPP_TEST_SCALE=n (1 to 1000) multiplies them, and the CTest entries
// labelled "slow" run the same tests with a larger scale.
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

}  // namespace kipp::test

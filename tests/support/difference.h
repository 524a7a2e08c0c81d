// SPDX-License-Identifier: MIT
// Where two byte strings part, for a failure message: "" when they are equal.
#pragma once

#include <algorithm>
#include <string>

namespace kipp::test {

inline std::string Difference(const std::string& actual, const std::string& expected) {
  if (actual == expected) return "";
  const std::size_t common = std::min(actual.size(), expected.size());
  const std::size_t at = static_cast<std::size_t>(
      std::mismatch(actual.begin(), actual.begin() + static_cast<std::ptrdiff_t>(common), expected.begin()).first -
      actual.begin());
  return "first difference at byte " + std::to_string(at) + " of " + std::to_string(actual.size()) + " (expected " +
         std::to_string(expected.size()) + " bytes)";
}

}  // namespace kipp::test

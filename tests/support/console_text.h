// SPDX-License-Identifier: MIT
// Lines of kipp's console text, as the tests expect them.
#pragma once

#include <string>

namespace kipp::test {

// A meter's empty row and the start of the row its dots follow.
inline std::string EmptyRow(const std::string& label) {
  return "\n" + label + "[" + std::string(20, ' ') + "]\r" + label + "[";
}

// The five lines of the size estimate, each value right-aligned in 15 places.
inline std::string Estimate(const char* input, const char* table, const char* data, const char* compressed,
                            const char* percent) {
  auto right = [](const char* value) { return std::string(15 - std::string(value).size(), ' ') + value; };
  return "\nSize of Input file             " + right(input) + " bytes" + "\nApprox size of Code table      " +
         right(table) + " bytes" + "\nApprox size of Data Code       " + right(data) + " bits" +
         "\nApprox size of Compressed file " + right(compressed) + " bytes" + "\nCompression percent            " +
         right(percent) + " %";
}

}  // namespace kipp::test

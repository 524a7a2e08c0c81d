// SPDX-License-Identifier: MIT
// The console sink and the seconds of the time line.
#include "common/console.h"

#include <gtest/gtest.h>

#include <string>

namespace kipp {
namespace {

// Each row pins one formatting rule: 0.0001 and 9999999 still print plainly, while 0.00005 and 1e7
// switch to exponent form, and zero stays "0".
TEST(FormatSeconds, SixDecimalsWithoutTrailingZerosOrExponentFormOutsideTheRange) {
  struct Case {
    double seconds;
    const char* text;
  };
  // 2 / 18.2 is 0.109890109..., which rounds to 0.109890 at six decimals and loses its last zero,
  // giving "0.10989".
  const Case cases[] = {
      {0.0, "0"},
      {1 / 18.2, "0.054945"},
      {2 / 18.2, "0.10989"},
      {18 / 18.2, "0.989011"},
      {50 / 18.2, "2.747253"},
      {91 / 18.2, "5"},
      {182 / 18.2, "10"},
      {0.5, "0.5"},
      {0.0001, "0.0001"},
      {0.0000004, "4e-07"},
      {0.00005, "5e-05"},
      {0.000012345678, "1.234568e-05"},
      {9999999.0, "9999999"},
      {1e7, "1e+07"},
      {12345678.9, "1.234568e+07"},
      {2.5e100, "2.5e+100"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatSeconds(c.seconds), c.text) << c.seconds;
  }
}

TEST(StringConsole, PrintfKeepsTextOfAnyLength) {
  StringConsole console;
  // Long enough that formatting through a small fixed buffer would cut the text.
  std::string name(1000, 'x');
  console.Printf("\n%s opened successfully", name.c_str());
  console.Printf("\nTotal Symbols %i", 256);
  // Both calls must accumulate in order, with nothing added between or after them.
  EXPECT_EQ(console.text(), "\n" + name + " opened successfully\nTotal Symbols 256");
}

}  // namespace
}  // namespace kipp

// SPDX-License-Identifier: MIT
// The progress meter: the row it draws and when its dots fall, for small and for large files,
// driven as the programs drive it: as the progress callback of the library's passes, which
// make a call at each step whose count exceeds its threshold (Progress::Step), or at the steps
// of one each up to a count (Progress::AdvanceTo).
#include "common/meter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/console.h"
#include "lib/common/callbacks.h"
#include "tests/support/meter_rule.h"
#include "tests/support/random.h"
#include "tests/support/run.h"

namespace kipp {
namespace {

// A meter behind the library's progress of a pass that has begun.
struct Driven {
  Driven(Console& console, const char* label, std::int64_t size) : meter(console, label, size) { Begin(); }
  Driven(Console& console, const char* label, const char* reference) : meter(console, label, reference) { Begin(); }
  void Begin() {
    progress.Set(&ProgressMeter::Progress, &meter);
    progress.Begin(0);
  }
  // One step of the pass, whose running count is now `count`.
  void Test(std::int64_t count) { progress.Step(static_cast<std::uint64_t>(count)); }
  // Steps of one each up to `count`.
  void Advance(std::int64_t count) { progress.AdvanceTo(static_cast<std::uint64_t>(count)); }

  ProgressMeter meter;
  Progress progress;
};

std::string EmptyRow(const std::string& label) {
  return "\n" + label + "[" + std::string(20, ' ') + "]\r" + label + "[";
}

std::int64_t Dots(const StringConsole& console) {
  return std::count(console.text().begin(), console.text().end(), '.');
}

// The threshold of the dot after k dots, and the counts of the dots of a pass that steps at
// every count from 1 to `last` (tests/support/meter_rule.h).
std::int64_t Threshold(std::int64_t size, int k) {
  return static_cast<std::int64_t>(test::MeterThreshold(static_cast<std::uint64_t>(size), k));
}

std::vector<std::int64_t> ReferenceDots(std::int64_t size, std::int64_t last) {
  const std::vector<std::uint64_t> dots =
      test::MeterDotCounts(static_cast<std::uint64_t>(size), static_cast<std::uint64_t>(last));
  return std::vector<std::int64_t>(dots.begin(), dots.end());
}

TEST(ProgressMeter, DrawsTheEmptyRowAndLeavesTheCursorOnTheFirstCell) {
  for (const char* label : {"Counting Symbols", "Encoding file", "Decoding data"}) {
    StringConsole console;
    ProgressMeter meter(console, label, std::int64_t{1000});
    EXPECT_EQ(console.text(), EmptyRow(label));
  }
}

TEST(ProgressMeter, DotsFallAfterEachFivePercent) {
  struct Case {
    std::int64_t size;
    std::vector<std::int64_t> dots;  // the counts after which a dot appears
  };
  std::vector<std::int64_t> thousand;
  for (std::int64_t c = 1; c <= 951; c += 50) thousand.push_back(c);
  const Case cases[] = {
      {0, {}},
      {1, {1}},
      {5, {1, 2, 3, 4, 5}},
      {19, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
      {20, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
      {21, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
      {30, {1, 2, 4, 5, 7, 8, 10, 11, 13, 14, 16, 17, 19, 20, 22, 23, 25, 26, 28, 29}},
      {1000, thousand},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("reference size " + std::to_string(c.size));
    StringConsole console;
    Driven meter(console, "Counting Symbols", c.size);
    std::vector<std::int64_t> dots;
    for (std::int64_t count = 1; count <= c.size; ++count) {
      std::int64_t before = Dots(console);
      meter.Test(count);
      if (Dots(console) > before) dots.push_back(count);
    }
    EXPECT_EQ(dots, c.dots);
    EXPECT_EQ(console.text(), EmptyRow("Counting Symbols") + std::string(c.dots.size(), '.'));
    EXPECT_EQ(dots, ReferenceDots(c.size, c.size));
  }
}

// A pass that counts more than the reference size (a file of /proc or /sys reports 0 bytes,
// and a file may grow) still draws at most its 20 cells.
TEST(ProgressMeter, AtMostTwentyDotsWhateverTheReferenceSize) {
  for (std::int64_t size : {0, 1, 10, 19, 20}) {
    SCOPED_TRACE("reference size " + std::to_string(size));
    StringConsole stepwise;
    Driven tested(stepwise, "Counting Symbols", size);
    std::vector<std::int64_t> dots;
    for (std::int64_t count = 1; count <= 1000; ++count) {
      std::int64_t before = Dots(stepwise);
      tested.Test(count);
      if (Dots(stepwise) > before) dots.push_back(count);
    }
    EXPECT_EQ(dots, ReferenceDots(size, 1000));
    EXPECT_EQ(dots.size(), 20u);

    StringConsole console;
    Driven advanced(console, "Counting Symbols", size);
    advanced.Advance(5000000);
    EXPECT_EQ(console.text(), EmptyRow("Counting Symbols") + std::string(20, '.'));
  }
}

TEST(ProgressMeter, ReferenceSizeIsTheNamedFilesSize) {
  test::TempDir dir;
  struct Case {
    std::size_t size;
    std::int64_t dots;
  };
  for (const Case& c : {Case{0, 0}, Case{5, 5}, Case{1000, 20}}) {
    SCOPED_TRACE(c.size);
    std::string file = dir.Write(std::to_string(c.size) + ".bytes", std::string(c.size, 'x'));
    StringConsole console;
    Driven meter(console, "Encoding file", file.c_str());
    meter.Advance(static_cast<std::int64_t>(c.size));
    EXPECT_EQ(console.text(), EmptyRow("Encoding file") + std::string(static_cast<std::size_t>(c.dots), '.'));
  }
}

TEST(ProgressMeter, WithoutAReferenceSizeMakesNoDot) {
  test::TempDir dir;
  StringConsole console;
  Driven meter(console, "Counting Symbols", (dir / "missing").c_str());
  meter.Test(1);
  meter.Advance(1000);
  EXPECT_EQ(console.text(), EmptyRow("Counting Symbols"));
}

// Sizes at which size × mult no longer fits 32 bits from some mult on: the rule must hold there.
TEST(ProgressMeter, LargeReferenceSizesKeepTheRuleExact) {
  for (std::int64_t size : {std::int64_t{21474836}, std::int64_t{21474837}, std::int64_t{22000000},
                            std::int64_t{100000000}, std::int64_t{4294967295}, std::int64_t{1} << 40}) {
    SCOPED_TRACE("reference size " + std::to_string(size));
    StringConsole console;
    Driven meter(console, "Counting Symbols", size);
    for (int k = 0; k < 20; ++k) {
      EXPECT_EQ(meter.meter.Threshold(), Threshold(size, k));
      meter.Test(Threshold(size, k));
      EXPECT_EQ(Dots(console), k) << "no dot at the threshold itself";
      meter.Test(Threshold(size, k) + 1);
      EXPECT_EQ(Dots(console), k + 1) << "a dot just above it";
    }
    meter.Test(size);
    EXPECT_EQ(Dots(console), 20) << "no 21st dot at the end of the file";
  }
}

// AdvanceTo makes, in one call, the dots that a step at every count up to its argument would.
TEST(ProgressMeter, AdvanceMakesTheDotsOfATestAtEveryCount) {
  test::SplitMix64 random(42);
  // A number from lo to hi.
  auto between = [&](std::int64_t lo, std::int64_t hi) {
    return lo + static_cast<std::int64_t>(random.Next() % static_cast<std::uint64_t>(hi - lo + 1));
  };
  auto sizes = [&](int round) -> std::int64_t {
    switch (round % 4) {
      case 0:
        return between(0, 40);
      case 1:
        return between(41, 20000);
      case 2:
        return between(21474837, 200000000);
      default:
        return between(200000001, std::int64_t{1} << 36);
    }
  };
  for (int round = 0; round < 400; ++round) {
    std::int64_t size = sizes(round);
    SCOPED_TRACE("reference size " + std::to_string(size));
    // The counts to advance to: a few random points, the end of the file, sometimes beyond it.
    std::vector<std::int64_t> points;
    const std::int64_t splits = between(0, 30);
    for (int k = 0; k < splits; ++k) {
      points.push_back(between(0, size));
    }
    points.push_back(size);
    if (round % 5 == 0) points.push_back(size + 3);
    std::sort(points.begin(), points.end());

    std::vector<std::int64_t> expected;
    if (size <= 20000) {
      // Small enough to test at every count.
      StringConsole stepwise;
      Driven meter(stepwise, "Counting Symbols", size);
      for (std::int64_t count = 1; count <= points.back(); ++count) {
        std::size_t before = stepwise.text().size();
        meter.Test(count);
        if (stepwise.text().size() > before) expected.push_back(count);
      }
      EXPECT_EQ(expected, ReferenceDots(size, points.back()));
    } else {
      expected = ReferenceDots(size, points.back());
    }

    StringConsole console;
    Driven meter(console, "Counting Symbols", size);
    for (std::int64_t point : points) {
      meter.Advance(point);
      std::int64_t due = std::upper_bound(expected.begin(), expected.end(), point) - expected.begin();
      ASSERT_EQ(Dots(console), due) << "after Advance(" << point << ")";
    }
  }
}

}  // namespace
}  // namespace kipp

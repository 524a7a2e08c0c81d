// SPDX-License-Identifier: MIT
// unkipp on an archive that another program cuts while unkipp reads it (a shim loaded into
// unkipp cuts the file after so many of its reads): the run fails with status 1 and says so,
// whatever the decoder made of the bytes it read, on one thread and on several.
#include <gtest/gtest.h>
#include <kipp.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/random.h"
#include "tests/support/run.h"
#include "tests/support/library_calls.h"
#include "tests/support/spawn.h"

namespace kipp::test {
namespace {

TEST(ArchiveChanges, ACutWhileItIsReadFailsAndSaysSo) {
  TempDir dir;
  // Large enough for many reads, and for the decoder's stretches on several threads.
  const std::string input = RandomText(std::size_t{6} << 20, 51);
  const std::string archive = Compress(input);
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool quiet;
  };
  const std::vector<Case> cases = {{"two names", {}, false},
                                   {"quiet, one thread", {"-qf", "-T1"}, true},
                                   {"quiet, eight threads", {"-qf", "-T8"}, true}};
  for (const Case& c : cases) {
    for (int after : {1, 2, 4}) {
      for (std::size_t to : {std::size_t{0}, archive.size() / 2, archive.size() - 1}) {
        SCOPED_TRACE(std::string(c.name) + ", cut to " + std::to_string(to) + " after " + std::to_string(after) +
                     " reads");
        const std::string in = dir.Write("a.kipp", archive);
        const std::string out = dir / "a.out";
        std::filesystem::remove(out);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {in, out});
        RunOptions options;
        const char* asan = std::getenv("ASAN_OPTIONS");
        options.environment = {std::string("LD_PRELOAD=") + KIPP_SHRINK_SHIM, "KIPP_TEST_SHRINK=" + in,
                               "KIPP_TEST_SHRINK_AFTER=" + std::to_string(after),
                               "KIPP_TEST_SHRINK_TO=" + std::to_string(to),
                               // A sanitizer build wants its runtime first among the loaded libraries.
                               std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                                   "verify_asan_link_order=0"};
        options.timeout_seconds = 120;
        const RunResult run = RunWith(UnkippPath(), args, options);
        EXPECT_EQ(run.status, 1);
        const std::string message = in + " changed while it was being read";
        if (c.quiet) {
          EXPECT_EQ(run.err, "unkipp: " + message + "\n");
        } else {
          EXPECT_NE(run.out.find("\n" + message), std::string::npos) << run.out;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kipp::test

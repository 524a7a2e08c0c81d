// SPDX-License-Identifier: MIT
// The check trailer on the built programs: kipp writes it with -C alone, in every form, and
// its console text stays that of the run without; unkipp restores a checked archive in every
// form, fails each with the check's message when the archive's bytes were changed, and -t says
// when an archive carries no check.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/common/crc32c.h"
#include "tests/support/programs.h"
#include "tests/support/random.h"
#include "tests/support/run.h"

namespace kipp::test {
namespace {

namespace fs = std::filesystem;

// Text of a few hundred KB, enough for the meters' dots.
std::string Text() {
  SplitMix64 random(31);
  static const char kCommon[] = "etaoin shrdlu\n";
  std::string bytes(400000, '\0');
  for (char& c : bytes)
    c = random.Chance(19, 20) ? kCommon[random.Below(sizeof kCommon - 1)] : static_cast<char>(random.Below(256));
  return bytes;
}

std::string TrailerOf(const std::string& input) {
  std::string t = "ZCHK";
  for (int k = 0; k < 8; ++k) t += static_cast<char>(static_cast<std::uint64_t>(input.size()) >> (8 * k));
  const std::uint32_t crc = Crc32c(0, reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  for (int k = 0; k < 4; ++k) t += static_cast<char>(crc >> (8 * k));
  return t;
}

TEST(CheckOption, KippWritesTheTrailerWithDashCAlone) {
  TempDir dir;
  const std::string input = Text();
  dir.Write("in", input);
  RunResult plain = test::Run(KippPath(), {"in", "plain"}, "", dir.path());
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::string archive = ReadFile(dir / "plain");
  struct Case {
    std::vector<std::string> args;  // the output is "out", or standard output with -c
    bool checked;
  };
  const Case cases[] = {
      {{"-C", "in", "out"}, true},
      {{"--check", "-T1", "in", "out"}, true},
      {{"-CT4", "in", "out"}, true},
      {{"-Cc", "in"}, true},
      {{"-C", "-", "out"}, true},  // standard input, kept in memory
      {{"-C", "--no-check", "in", "out"}, false},
      {{"--no-check", "in", "out"}, false},
      {{"-q", "in", "out"}, false},
  };
  for (const Case& c : cases) {
    std::string words;
    for (const std::string& word : c.args) words += " " + word;
    SCOPED_TRACE(words);
    fs::remove(dir / "out");
    const bool to_stdout = c.args[0] == "-Cc";
    RunResult r = test::Run(KippPath(), c.args, c.args[1] == "-" ? input : "", dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string written = to_stdout ? r.out : ReadFile(dir / "out");
    EXPECT_EQ(written, c.checked ? archive + TrailerOf(input) : archive);
  }
  // The console text of -C is that of the run without, but for the time.
  RunResult checked = test::Run(KippPath(), {"-f", "-C", "in", "out"}, "", dir.path());
  EXPECT_EQ(Phases(checked.out, "in"), Phases(plain.out, "in"));
  EXPECT_TRUE(IsCompleteRun(checked.out, "kipp", "in")) << checked.out;
}

// Many names on the kept encoder: each archive gets its own trailer.
TEST(CheckOption, EachOfManyNamesGetsItsTrailer) {
  TempDir dir;
  const std::vector<std::string> inputs = {"hello world\n", Text(), ""};
  std::vector<std::string> args = {"-C", "-k"};
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    dir.Write("in" + std::to_string(k), inputs[k]);
    args.push_back("in" + std::to_string(k));
  }
  RunResult r = test::Run(KippPath(), args, "", dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    SCOPED_TRACE(k);
    const std::string name = "in" + std::to_string(k);
    ASSERT_EQ(test::Run(KippPath(), {name, "plain"}, "", dir.path()).status, 0);
    EXPECT_EQ(ReadFile(dir / (name + ".kipp")), ReadFile(dir / "plain") + TrailerOf(inputs[k]));
    std::filesystem::remove(dir / "plain");
  }
}

TEST(CheckOption, UnkippRestoresAndChecksInEveryForm) {
  TempDir dir;
  const std::string input = Text();
  dir.Write("in", input);
  ASSERT_EQ(test::Run(KippPath(), {"-C", "in", "good"}, "", dir.path()).status, 0);
  const std::string good = ReadFile(dir / "good");
  // Flips in the data and in the trailer's CRC: both restore, and both fail the check.
  std::string data_flip = good, crc_flip = good;
  data_flip[good.size() / 2] ^= 0x01;
  crc_flip[good.size() - 1] ^= 0x80;
  const std::string failed = ": check failed: the restored bytes differ from those compressed\n";
  struct Form {
    std::vector<std::string> args;  // "arch" is the archive
    bool from_stdin = false;
  };
  const Form forms[] = {
      {{"arch", "out"}}, {{"-T1", "arch", "out"}}, {{"-c", "arch"}},
      {{"-t", "arch"}},  {{"-", "out"}, true},     {{"-T3", "-t", "-"}, true},
  };
  for (const Form& form : forms) {
    std::string words;
    for (const std::string& word : form.args) words += " " + word;
    const std::string name = form.from_stdin ? "standard input" : "arch";
    for (const std::string* archive : std::vector<const std::string*>{&good, &data_flip, &crc_flip}) {
      SCOPED_TRACE(words + (archive == &good ? ", good" : archive == &data_flip ? ", data flipped" : ", crc flipped"));
      fs::remove(dir / "out");
      dir.Write("arch", *archive);
      std::vector<std::string> args = form.args;
      RunResult r = test::Run(UnkippPath(), args, form.from_stdin ? *archive : "", dir.path());
      std::vector<std::string> quiet_args = args;
      quiet_args.insert(quiet_args.begin(), "-qf");
      RunResult quiet = test::Run(UnkippPath(), quiet_args, form.from_stdin ? *archive : "", dir.path());
      if (archive == &good) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ((r.out + r.err).find("carries no check"), std::string::npos);
        if (args[0] == "-c") {
          EXPECT_TRUE(r.out.ends_with(input.substr(input.size() - 100)));
        }
        if (fs::exists(dir / "out")) {
          EXPECT_TRUE(ReadFile(dir / "out") == input);
        }
        EXPECT_EQ(quiet.status, 0);
      } else {
        EXPECT_EQ(r.status, 1);
        // Standard error holds the console text too with -c.
        EXPECT_TRUE(("\n" + r.err).ends_with("\nunkipp: " + name + failed)) << r.err;
        EXPECT_EQ((r.out + r.err).find("\nTime:"), std::string::npos);
        EXPECT_EQ(quiet.status, 1);
        EXPECT_EQ(quiet.err, "unkipp: " + name + failed);
      }
    }
  }
}

TEST(CheckOption, TestSaysWhenAnArchiveCarriesNoCheck) {
  TempDir dir;
  const std::string input = Text();
  dir.Write("in", input);
  ASSERT_EQ(test::Run(KippPath(), {"in", "plain"}, "", dir.path()).status, 0);
  // Bytes after the archive that are no trailer: still no check.
  const std::string plain = ReadFile(dir / "plain");
  dir.Write("two", plain + TrailerOf(input) + TrailerOf(input));
  for (const char* name : {"plain", "two"}) {
    SCOPED_TRACE(name);
    RunResult r = test::Run(UnkippPath(), {"-t", name}, "", dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(
        Phases(r.out, name)
            .ends_with(std::string("\n") + name + " carries no check: it decodes, but its data cannot be verified"))
        << r.out;
    EXPECT_TRUE(IsCompleteRun(r.out, "unkipp", name)) << r.out;
    RunResult quiet = test::Run(UnkippPath(), {"-qt", name}, "", dir.path());
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out + quiet.err, "");
    // Restoring one says nothing of it: the two-name form prints what it always has.
    RunResult restore = test::Run(UnkippPath(), {name, std::string(name) + ".out"}, "", dir.path());
    EXPECT_EQ(restore.status, 0);
    EXPECT_EQ(restore.out.find("carries no check"), std::string::npos);
    EXPECT_TRUE(ReadFile(dir / (std::string(name) + ".out")) == input);
  }
}

// -l: a checked archive's restored size comes from its trailer, without decoding (a damage in
// its data does not show), and its line says it is checked; from a pipe it is decoded, and
// checked.
TEST(CheckOption, ListTakesTheSizeFromTheTrailer) {
  TempDir dir;
  const std::string input = Text();
  dir.Write("in", input);
  ASSERT_EQ(test::Run(KippPath(), {"-C", "in", "checked.kipp"}, "", dir.path()).status, 0);
  ASSERT_EQ(test::Run(KippPath(), {"in", "plain.kipp"}, "", dir.path()).status, 0);
  std::string damaged = ReadFile(dir / "checked.kipp");
  damaged[damaged.size() / 2] ^= 0x01;
  dir.Write("damaged.kipp", damaged);
  const std::string size = std::to_string(input.size());
  // The fields of a line: compressed, restored, ratio, entries, longest, checked, name.
  auto fields = [](const std::string& line) {
    std::vector<std::string> split;
    for (std::size_t at = line.find_first_not_of(' '); at != std::string::npos; at = line.find_first_not_of(' ', at)) {
      const std::size_t end = line.find(' ', at);
      split.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
      at = end;
    }
    return split;
  };
  RunResult r = test::Run(UnkippPath(), {"-lq", "checked.kipp", "plain.kipp", "damaged.kipp"}, "", dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < r.out.size();) {
    const std::size_t end = r.out.find('\n', at);
    lines.push_back(r.out.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << r.out;
  const std::vector<std::string> checked = fields(lines[0]), plain = fields(lines[1]), damaged_line = fields(lines[2]);
  ASSERT_EQ(checked.size(), 7u) << lines[0];
  EXPECT_EQ(checked[0], std::to_string(ReadFile(dir / "checked.kipp").size()));
  EXPECT_EQ(checked[1], size);
  EXPECT_EQ(checked[5], "yes");
  ASSERT_EQ(plain.size(), 7u) << lines[1];
  EXPECT_EQ(plain[1], size);
  EXPECT_EQ(plain[5], "no");
  EXPECT_EQ(checked[3], plain[3]);
  EXPECT_EQ(checked[4], plain[4]);
  ASSERT_EQ(damaged_line.size(), 7u) << lines[2];
  EXPECT_EQ(damaged_line[1], size);
  EXPECT_EQ(damaged_line[5], "yes");
  // From a pipe: decoded, and checked.
  RunResult piped = test::Run(UnkippPath(), {"-lq", "-"}, ReadFile(dir / "checked.kipp"), dir.path());
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(fields(piped.out.substr(0, piped.out.find('\n')))[5], "yes");
  RunResult bad = test::Run(UnkippPath(), {"-lq", "-"}, damaged, dir.path());
  EXPECT_EQ(bad.status, 1);
}

}  // namespace
}  // namespace kipp::test

// SPDX-License-Identifier: MIT
// The many-names form on the built programs: each name's output beside it or in -o, suffixes,
// directories, removal of the inputs, standard output, existing outputs, failures and signals
// in the middle of a run; the listing of -l; kipp -d.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/programs.h"
#include "tests/support/run.h"
#include "tests/support/spawn.h"

namespace kipp::test {
namespace {

namespace fs = std::filesystem;

// Lines of words, skewed so that the codes have several lengths.
std::string Text(std::size_t size, std::uint32_t seed) {
  static const char* const kWords[] = {"the", "of", "kipp", "archive", "a", "bits", "tree", "1024", "\t", "x"};
  std::string text;
  std::uint32_t x = seed;
  while (text.size() < size) {
    x = x * 1103515245u + 12345u;
    const std::uint32_t r = (x >> 16) % 100;
    text += kWords[r < 30 ? 0 : r < 50 ? 1 : r % 10];
    text += r % 13 == 0 ? "\n" : " ";
  }
  text.resize(size);
  return text;
}

// The archive that the two-name form writes for `input`.
std::string TwoNameArchive(const std::string& input) {
  TempDir dir;
  RunResult r = test::Run(KippPath(), {dir.Write("in", input), dir / "arc"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return ReadFile(dir / "arc");
}

// What the two-name form of unkipp leaves for `archive`, restored completely or not.
std::string TwoNameRestored(const std::string& archive) {
  TempDir dir;
  test::Run(UnkippPath(), {dir.Write("arc", archive), dir / "out"});
  return ReadFile(dir / "out");
}

// The files of every case, made afresh for each: three texts, one in a subdirectory, their
// archives as the two-name form writes them, an archive cut short, and an old file.
struct Tree {
  std::string a = Text(20000, 1), b = Text(7000, 2), c = Text(3000, 3);
  std::string a_kipp = TwoNameArchive(a), b_kipp = TwoNameArchive(b), c_kipp = TwoNameArchive(c);
  std::string cut = a_kipp.substr(0, a_kipp.size() / 2);
  std::string cut_restored = TwoNameRestored(cut);

  std::map<std::string, std::string> Files() const {
    return {{"a.txt", a},
            {"b.txt", b},
            {"sub/c.txt", c},
            {"sub/deep/a.txt.kipp", a_kipp},
            {"arc/a.txt.kipp", a_kipp},
            {"arc/b.txt.kipp", b_kipp},
            {"arc/cut.kipp", cut},
            {"arc/plain", "no archive"}};
  }
};

const Tree& Files() {
  static const Tree* tree = new Tree;
  return *tree;
}

constexpr const char* kAbsent = "<absent>";

struct ManyCase {
  std::string name;
  bool decodes;                               // unkipp
  std::vector<std::string> args;              // run in the tree's directory
  std::map<std::string, std::string> before;  // files made (or replaced) before the run
  int status;
  std::string err;                           // standard error, exactly
  std::string out;                           // standard output, exactly
  std::map<std::string, std::string> after;  // files and what they hold, or kAbsent
};

void PrintTo(const ManyCase& c, std::ostream* os) { *os << c.name; }

std::vector<ManyCase> Cases() {
  const Tree& t = Files();
  return {
      {"KeepEach",
       false,
       {"-k", "a.txt", "b.txt"},
       {},
       0,
       "",
       "",
       {{"a.txt.kipp", t.a_kipp}, {"b.txt.kipp", t.b_kipp}, {"a.txt", t.a}, {"b.txt", t.b}}},
      {"RemoveEachOnceDone",
       false,
       {"--rm", "a.txt", "sub/c.txt"},
       {},
       0,
       "",
       "",
       {{"a.txt.kipp", t.a_kipp}, {"sub/c.txt.kipp", t.c_kipp}, {"a.txt", kAbsent}, {"sub/c.txt", kAbsent}}},
      {"Suffix", false, {"-k", "-S", ".hz", "a.txt"}, {}, 0, "", "", {{"a.txt.hz", t.a_kipp}, {"a.txt.kipp", kAbsent}}},
      {"OutputDirectoryByBaseName",
       false,
       {"-k", "a.txt", "-o", "arc", "sub/c.txt"},
       {{"arc/a.txt.kipp", "old"}},
       1,
       "kipp: arc/a.txt.kipp exists; use -f to replace it\n",
       "",
       {{"arc/a.txt.kipp", "old"}, {"arc/c.txt.kipp", t.c_kipp}, {"sub/c.txt.kipp", kAbsent}}},
      // Two inputs of one base name into one directory: the second would replace the first's
      // output, whose input is gone.
      {"TwoNamesOfOneOutput",
       false,
       {"--rm", "-f", "-o", "arc", "a.txt", "sub/a.txt"},
       {{"sub/a.txt", "other"}},
       1,
       "kipp: sub/a.txt: its output arc/a.txt.kipp is another name's of this run: left alone\n",
       "",
       {{"arc/a.txt.kipp", t.a_kipp}, {"a.txt", kAbsent}, {"sub/a.txt", "other"}}},
      {"RecursivePassesOverArchives",
       false,
       {"-kr", "sub"},
       {},
       0,
       "",
       "",
       {{"sub/c.txt.kipp", t.c_kipp}, {"sub/deep/a.txt.kipp", t.a_kipp}, {"sub/deep/a.txt.kipp.kipp", kAbsent}}},
      {"StandardOutputOneAfterTheOther",
       false,
       {"-c", "a.txt", "b.txt"},
       {},
       0,
       "",
       t.a_kipp + t.b_kipp,
       {{"a.txt.kipp", kAbsent}, {"a.txt", t.a}}},
      {"ExistingOutputKept",
       false,
       {"-k", "a.txt", "b.txt"},
       {{"a.txt.kipp", "old"}},
       1,
       "kipp: a.txt.kipp exists; use -f to replace it\n",
       "",
       {{"a.txt.kipp", "old"}, {"b.txt.kipp", t.b_kipp}}},
      {"ExistingOutputForced",
       false,
       {"-kf", "a.txt", "b.txt"},
       {{"a.txt.kipp", "old"}},
       0,
       "",
       "",
       {{"a.txt.kipp", t.a_kipp}, {"b.txt.kipp", t.b_kipp}}},
      {"RemoveKeepsTheInputOfAFailure",
       false,
       {"--rm", "a.txt", "b.txt"},
       {{"b.txt.kipp", "old"}},
       1,
       "kipp: b.txt.kipp exists; use -f to replace it\n",
       "",
       {{"a.txt", kAbsent}, {"b.txt", t.b}, {"b.txt.kipp", "old"}}},
      {"FailingNameInTheMiddle",
       false,
       {"-k", "a.txt", "missing", "sub", "arc/a.txt.kipp", "b.txt"},
       {},
       1,
       "kipp: missing: No such file or directory\n"
       "kipp: sub is a directory: left alone (-r walks into it)\n"
       "kipp: arc/a.txt.kipp: has the .kipp suffix already: left alone\n",
       "",
       {{"a.txt.kipp", t.a_kipp}, {"b.txt.kipp", t.b_kipp}, {"arc/a.txt.kipp.kipp", kAbsent}}},
      {"Verbose",
       false,
       {"-kv", "sub/c.txt"},
       {},
       0,
       "sub/c.txt: 3000 -> " + std::to_string(t.c_kipp.size()) + " bytes, " +
           [&] {
             char saved[16];
             std::snprintf(saved, sizeof saved, "%.1f", (3000.0 - static_cast<double>(t.c_kipp.size())) / 30.0);
             return std::string(saved);
           }() +
           "% saved, sub/c.txt.kipp\n",
       "",
       {{"sub/c.txt.kipp", t.c_kipp}}},
      // unkipp, and kipp -d alike.
      {"RestoreEach",
       true,
       {"-k", "arc/a.txt.kipp", "arc/b.txt.kipp"},
       {},
       0,
       "",
       "",
       {{"arc/a.txt", t.a}, {"arc/b.txt", t.b}, {"arc/a.txt.kipp", t.a_kipp}}},
      {"RestoreAndRemove",
       true,
       {"--rm", "-o", "sub", "arc/a.txt.kipp"},
       {},
       0,
       "",
       "",
       {{"sub/a.txt", t.a}, {"arc/a.txt.kipp", kAbsent}}},
      {"RestoreRefusesANameWithoutTheSuffix",
       true,
       {"-k", "arc/plain", "arc/b.txt.kipp"},
       {},
       1,
       "unkipp: arc/plain: no .kipp suffix: left alone\n",
       "",
       {{"arc/b.txt", t.b}}},
      {"RestoreRecursive",
       true,
       {"-kr", "arc"},
       {},
       1,
       "unkipp: arc/cut.kipp: the archive ends before its data bits do\n",
       "",
       {{"arc/a.txt", t.a}, {"arc/b.txt", t.b}, {"arc/cut", t.cut_restored}}},
      {"RestoreToStandardOutput",
       true,
       {"-c", "arc/b.txt.kipp", "arc/a.txt.kipp"},
       {},
       0,
       "",
       t.b + t.a,
       {{"arc/b.txt", kAbsent}}},
      {"TestEach",
       true,
       {"-t", "arc/a.txt.kipp", "arc/cut.kipp", "arc/b.txt.kipp"},
       {},
       1,
       "unkipp: arc/cut.kipp: the archive ends before its data bits do\n",
       "",
       {{"arc/cut", kAbsent}}},
  };
}

class ManyNames : public testing::TestWithParam<ManyCase> {};

TEST_P(ManyNames, EachNameAsItsOwnRun) {
  const ManyCase& c = GetParam();
  const std::vector<std::string> programs =
      c.decodes ? std::vector<std::string>{UnkippPath(), KippPath()} : std::vector<std::string>{KippPath()};
  for (const std::string& program : programs) {
    const bool kipp_decodes = c.decodes && program == KippPath();
    SCOPED_TRACE(kipp_decodes ? "kipp -d" : program);
    TempDir dir;
    for (const auto& [name, bytes] : Files().Files()) {
      fs::create_directories((dir.path() / name).parent_path());
      dir.Write(name, bytes);
    }
    for (const auto& [name, bytes] : c.before) dir.Write(name, bytes);
    std::vector<std::string> args = c.args;
    if (kipp_decodes) args.insert(args.begin(), "-d");
    RunResult r = test::Run(program, args, "", dir.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    // kipp -d speaks as kipp.
    std::string err = c.err;
    if (kipp_decodes) {
      for (std::size_t at = err.find("unkipp: "); at != std::string::npos; at = err.find("unkipp: ", at))
        err.erase(at, 2);
    }
    EXPECT_EQ(r.err, err);
    EXPECT_TRUE(r.out == c.out) << r.out.size() << " bytes on standard output, not " << c.out.size();
    for (const auto& [name, bytes] : c.after) {
      if (bytes == kAbsent) {
        EXPECT_FALSE(fs::exists(dir / name)) << name;
      } else {
        EXPECT_TRUE(fs::exists(dir / name) && ReadFile(dir / name) == bytes) << name;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, ManyNames, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<ManyCase>& info) { return info.param.name; });

// Each output takes its own input's mode and times, as a single file's does; a round trip
// through both programs keeps them.
TEST(ManyNamesMetadata, EachOutputTakesItsInputs) {
  TempDir dir;
  const std::vector<std::pair<std::string, mode_t>> files = {{"a", 0640}, {"b", 0600}, {"c", 0755}};
  for (std::size_t k = 0; k < files.size(); ++k) {
    const std::string path = dir.Write(files[k].first, Text(3000, static_cast<std::uint32_t>(k)));
    ASSERT_EQ(chmod(path.c_str(), files[k].second), 0);
    const timespec times[2] = {{1000000000 + static_cast<time_t>(k), 0}, {1200000000 + static_cast<time_t>(k), 5}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  ASSERT_EQ(test::Run(KippPath(), {"--rm", "a", "b", "c"}, "", dir.path()).status, 0);
  ASSERT_EQ(test::Run(UnkippPath(), {"--rm", "a.kipp", "b.kipp", "c.kipp"}, "", dir.path()).status, 0);
  for (std::size_t k = 0; k < files.size(); ++k) {
    struct stat st = {};
    ASSERT_EQ(stat((dir / files[k].first).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, files[k].second) << files[k].first;
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000 + static_cast<time_t>(k)) << files[k].first;
    EXPECT_EQ(st.st_mtim.tv_nsec, 5) << files[k].first;
    EXPECT_EQ(ReadFile(dir / files[k].first), Text(3000, static_cast<std::uint32_t>(k)));
  }
}

// A signal in the middle of a run removes the output in progress alone: the outputs before it
// are complete and stay, the names after it are not begun.
TEST(ManyNamesSignal, RemovesOnlyTheOutputInProgress) {
  TempDir dir;
  const std::string first = dir.Write("first", Text(5000, 4));
  const std::string large = dir.Write("large", "");
  fs::resize_file(large, std::uint64_t{1} << 30);
  const std::string last = dir.Write("last", Text(5000, 5));
  TerminalResult r =
      RunOnTerminal(KippPath(), {"-kv", "-T2", first, large, last}, {"", SIGTERM, false, first + ": 5000 -> "}, 120);
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.screen;
  EXPECT_TRUE(ReadFile(first + ".kipp") == TwoNameArchive(Text(5000, 4)));
  EXPECT_FALSE(fs::exists(large + ".kipp"));
  EXPECT_FALSE(fs::exists(last + ".kipp"));
  EXPECT_TRUE(fs::exists(large) && fs::exists(last));
}

// On a terminal without -f, the question is asked for each output that exists, on standard
// error: "n" keeps it and the run goes on, any other key replaces it.
TEST(ManyNamesQuestion, IsAskedForEachExistingOutput) {
  TempDir dir;
  const std::string a = dir.Write("a", "aab"), b = dir.Write("b", "aab");
  dir.Write("a.kipp", "old");
  for (const char* key : {"n", "y"}) {
    SCOPED_TRACE(key);
    dir.Write("a.kipp", "old");
    fs::remove(dir / "b.kipp");
    TerminalResult r = RunOnTerminal(KippPath(), {"-k", a, b}, {key, 0, false, ""});
    EXPECT_TRUE(r.prompted);
    EXPECT_NE(r.screen.find("kipp: " + a + ".kipp exists; overwrite (y/n)? " + key), std::string::npos) << r.screen;
    EXPECT_EQ(r.status, key[0] == 'n' ? 1 : 0) << r.screen;
    EXPECT_EQ(ReadFile(a + ".kipp"), key[0] == 'n' ? "old" : AabArchive());
    EXPECT_EQ(ReadFile(b + ".kipp"), AabArchive());
    EXPECT_TRUE(SameTerminalSettings(r.before, r.after));
  }
}

// -v on a terminal: the meters of each file on standard error, then its line; without a
// terminal, the line alone (the Verbose case above).
TEST(ManyNamesVerbose, DrawsTheMetersOnATerminal) {
  TempDir dir;
  const std::string a = dir.Write("a", "aab");
  TerminalResult r = RunOnTerminal(KippPath(), {"-kv", a}, {});
  EXPECT_EQ(r.status, 0) << r.screen;
  EXPECT_NE(r.screen.find("\rCounting Symbols[...\r\n"), std::string::npos) << testing::PrintToString(r.screen);
  EXPECT_NE(r.screen.find("\rEncoding file[...\r\n"), std::string::npos) << r.screen;
  EXPECT_TRUE(r.screen.ends_with("\r\n" + a + ": 3 -> 14 bytes, -366.7% saved, " + a + ".kipp\r\n")) << r.screen;
}

// -l: one line per archive under a header, aligned; the restored size found by decoding, the
// same that unkipp restores; a damaged archive's line names the damage, and the run fails.
TEST(List, OneLinePerArchive) {
  TempDir dir;
  const Tree& t = Files();
  dir.Write("aab.kipp", AabArchive());
  dir.Write("empty.kipp", TwoNameArchive(""));
  dir.Write("a.txt.kipp", t.a_kipp);
  dir.Write("cut.kipp", t.cut);
  dir.Write("plain", "no archive");
  auto line = [](const std::string& compressed, const std::string& restored, const std::string& ratio,
                 const std::string& entries, const std::string& longest, const std::string& checked,
                 const std::string& name) {
    char text[256];
    std::snprintf(text, sizeof text, "%12s %12s %7s %7s %7s %7s  %s\n", compressed.c_str(), restored.c_str(),
                  ratio.c_str(), entries.c_str(), longest.c_str(), checked.c_str(), name.c_str());
    return std::string(text);
  };
  const std::string header = line("compressed", "restored", "ratio", "entries", "longest", "checked", "name");
  const std::string aab = line("14", "3", "-366.7%", "2", "1", "no", "aab.kipp");
  const std::string empty = line("12", "0", "0.0%", "1", "1", "no", "empty.kipp");
  for (const std::string& program : {UnkippPath(), KippPath()}) {
    SCOPED_TRACE(program);
    RunResult good = test::Run(program, {"-l", "aab.kipp", "empty.kipp"}, "", dir.path());
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(good.out, header + aab + empty);
    EXPECT_EQ(good.err, "");
    RunResult quiet = test::Run(program, {"-lq", "aab.kipp"}, "", dir.path());
    EXPECT_EQ(quiet.out, aab);
    RunResult verbose = test::Run(program, {"-lv", "aab.kipp"}, "", dir.path());
    EXPECT_EQ(verbose.out, header + aab + "    codes of 1 bits: 2\n");
  }
  // A text's archive: the sizes of the file and of what unkipp restores; the damaged ones.
  RunResult r = test::Run(UnkippPath(), {"-lq", "a.txt.kipp", "cut.kipp", "plain", "-"}, t.b_kipp, dir.path());
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> split;
    for (std::size_t at = 0; at < r.out.size();) {
      const std::size_t end = r.out.find('\n', at);
      split.push_back(r.out.substr(at, end - at));
      at = end + 1;
    }
    return split;
  }();
  ASSERT_EQ(lines.size(), 4u) << r.out;
  auto field = [](const std::string& text, int index) {
    std::vector<std::string> fields;
    for (std::size_t at = text.find_first_not_of(' '); at != std::string::npos; at = text.find_first_not_of(' ', at)) {
      const std::size_t end = text.find(' ', at);
      fields.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
      at = end;
    }
    return index < static_cast<int>(fields.size()) ? fields[static_cast<std::size_t>(index)] : std::string();
  };
  EXPECT_EQ(field(lines[0], 0), std::to_string(t.a_kipp.size()));
  EXPECT_EQ(field(lines[0], 1), std::to_string(t.a.size()));
  EXPECT_EQ(field(lines[0], 6), "a.txt.kipp");
  EXPECT_EQ(field(lines[1], 0), std::to_string(t.cut.size()));
  EXPECT_EQ(field(lines[1], 1), "-");
  EXPECT_EQ(field(lines[1], 3), field(lines[0], 3)) << "the entries of the table before the cut";
  EXPECT_TRUE(lines[1].ends_with("cut.kipp (the archive ends before its data bits do)")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("  plain (Not ZEPR archive)")) << lines[2];
  EXPECT_EQ(field(lines[3], 1), std::to_string(t.b.size()));
  EXPECT_TRUE(lines[3].ends_with("  standard input")) << lines[3];
}

}  // namespace
}  // namespace kipp::test

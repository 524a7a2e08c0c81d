// SPDX-License-Identifier: MIT
// The options on the built programs: each alone and combined, what the run prints on each
// stream and leaves in the files; the mistakes of a command line; every failure of a quiet run
// as its one line; and a loop of a script over a list of names.
#include <gtest/gtest.h>
#include <kipp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/archive_builder.h"
#include "tests/support/programs.h"
#include "tests/support/run.h"
#include "tests/support/spawn.h"

namespace kipp::test {
namespace {

namespace fs = std::filesystem;

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// What a stream holds after a run.
enum class Holds {
  kNothing,
  kCompleteRun,  // the console text of a complete run on "in"
  kResult,       // the bytes the run writes: the archive, or the restored file
  kHelp,         // the usage text of -h
  kText,         // `text`, exactly ({p} stands for the program's name)
};

struct Expect {
  Holds holds;
  std::string text = {};
};

// What the output file "out" holds after a run.
enum class File { kAbsent, kOld, kResult };

struct OptionCase {
  std::string name;
  std::vector<std::string> args;  // run in the directory of the files "in" and "out"
  bool output_exists;             // "out" holds old bytes before the run
  std::string keys;               // standard input, a pipe
  int status;
  Expect out, err;
  File file;
  bool unkipp_only = false;
  bool kipp_only = false;
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

std::vector<OptionCase> OptionCases() {
  const Expect nothing{Holds::kNothing};
  const Expect run{Holds::kCompleteRun};
  const Expect result{Holds::kResult};
  const Expect help{Holds::kHelp};
  const Expect version{Holds::kText, std::string("{p} ") + KIPP_VERSION_STRING + "\n"};
  auto line = [](const std::string& text) { return Expect{Holds::kText, "{p}: " + text + "\n"}; };
  const std::string lists = " ({p} -h lists the options)";
  const Expect refused{Holds::kText, FrameHead("{p}") + "\nin opened successfully\nout exists; use -f to replace it"};
  std::vector<OptionCase> cases = {
      // Each option alone.
      {"Help", {"-h"}, false, "", 0, help, nothing, File::kAbsent},
      {"HelpLong", {"--help"}, false, "", 0, help, nothing, File::kAbsent},
      {"HelpEndsTheParsing", {"--help", "--bogus", "in", "out"}, false, "", 0, help, nothing, File::kAbsent},
      {"Version", {"-V"}, false, "", 0, version, nothing, File::kAbsent},
      {"VersionLong", {"--version"}, false, "", 0, version, nothing, File::kAbsent},
      {"Force", {"-f", "in", "out"}, true, "n", 0, run, nothing, File::kResult},
      {"ForceLong", {"--force", "in", "out"}, true, "n", 0, run, nothing, File::kResult},
      {"ForceNewOutput", {"-f", "in", "out"}, false, "", 0, run, nothing, File::kResult},
      {"Quiet", {"-q", "in", "out"}, false, "", 0, nothing, nothing, File::kResult},
      {"QuietLong", {"--quiet", "in", "out"}, false, "", 0, nothing, nothing, File::kResult},
      // No question in a quiet run: the existing output is kept, and the key is not read.
      {"QuietKeepsAnExistingOutput",
       {"-q", "in", "out"},
       true,
       "y",
       1,
       nothing,
       line("out exists; use -f to replace it"),
       File::kOld},
      {"Stdout", {"-c", "in"}, false, "", 0, result, run, File::kAbsent},
      {"StdoutLong", {"--stdout", "in"}, false, "", 0, result, run, File::kAbsent},
      {"StdoutLeavesAnExistingOutput", {"-c", "in"}, true, "", 0, result, run, File::kOld},
      {"OutputDash", {"in", "-"}, false, "", 0, result, run, File::kAbsent},
      {"Threads1", {"-T", "1", "in", "out"}, false, "", 0, run, nothing, File::kResult},
      {"Threads8", {"-T8", "in", "out"}, false, "", 0, run, nothing, File::kResult},
      {"ThreadsLong", {"--threads=0", "in", "out"}, false, "", 0, run, nothing, File::kResult},
      {"ThreadsLongApart", {"--threads", "3", "in", "out"}, false, "", 0, run, nothing, File::kResult},
      {"Test", {"-t", "in"}, false, "", 0, run, nothing, File::kAbsent, true},
      {"TestLong", {"--test", "in"}, false, "", 0, run, nothing, File::kAbsent, true},
      {"TestLeavesAnExistingOutput", {"-t", "in"}, true, "", 0, run, nothing, File::kOld, true},
      // An option without a terminal: the question is not asked and no key is read.
      {"OptionWithoutTerminalKeepsAnExistingOutput",
       {"-T", "1", "in", "out"},
       true,
       "y",
       1,
       refused,
       nothing,
       File::kOld},
      // Combined.
      {"QuietForce", {"-qf", "in", "out"}, true, "n", 0, nothing, nothing, File::kResult},
      {"QuietStdout", {"-qc", "in"}, false, "", 0, result, nothing, File::kAbsent},
      {"QuietTest", {"-qt", "in"}, false, "", 0, nothing, nothing, File::kAbsent, true},
      {"ForceStdoutThreads", {"-fcT2", "in"}, false, "", 0, result, run, File::kAbsent},
      {"AllApart", {"-f", "-q", "-T", "4", "--", "in", "out"}, true, "", 0, nothing, nothing, File::kResult},
      {"LongPrefixes", {"--for", "--qu", "--th=2", "in", "out"}, true, "", 0, nothing, nothing, File::kResult},
      // Mistakes: one line on standard error, nothing done.
      {"UnknownOption", {"-x", "in", "out"}, false, "", 1, nothing, line("unknown option -x" + lists), File::kAbsent},
      {"UnknownOptionAmongOthers",
       {"-fxq", "in", "out"},
       true,
       "",
       1,
       nothing,
       line("unknown option -x" + lists),
       File::kOld},
      {"UnknownLongOption",
       {"--bogus", "in", "out"},
       false,
       "",
       1,
       nothing,
       line("unknown option --bogus" + lists),
       File::kAbsent},
      {"BadThreads",
       {"-T", "many", "in", "out"},
       false,
       "",
       1,
       nothing,
       line("the number of threads must be a whole number from 0 on, not 'many'" + lists),
       File::kAbsent},
      // In the two-name form (no option first), a word after the names is a name, and the
      // form ignores a third one, as it always did.
      {"OptionAfterTheNamesIsAName", {"in", "out", "-T"}, false, "", 0, run, nothing, File::kResult},
      {"NoName", {"-f"}, false, "", 1, nothing, line("no input name ({p} -h shows the usage)"), File::kAbsent},
      {"NoOutputName",
       {"-f", "in"},
       false,
       "",
       1,
       nothing,
       line("no output name: give one, or -c for standard output"),
       File::kAbsent,
       false,
       true},
      {"NoOutputNameUnkipp",
       {"-f", "in"},
       false,
       "",
       1,
       nothing,
       line("no output name: give one, or -c for standard output, or -t to test the archive"),
       File::kAbsent,
       true},
      {"NameTooMany",
       {"-f", "in", "out", "extra"},
       false,
       "",
       1,
       nothing,
       line("one name too many: 'extra'"),
       File::kAbsent},
      {"ManyNamesSayWhatBecomesOfTheInputs",
       {"-r", "in"},
       false,
       "",
       1,
       nothing,
       line("with many names, say what becomes of the inputs: -k keeps them, --rm removes them"),
       File::kAbsent},
      {"KeepAndRemove",
       {"-k", "--rm", "in"},
       false,
       "",
       1,
       nothing,
       line("-k and --rm exclude each other: -k keeps the inputs, --rm removes them"),
       File::kAbsent},
      // Once the first word is an option, options stand anywhere.
      {"OptionsAnywhere", {"-q", "in", "out", "-f"}, true, "", 0, nothing, nothing, File::kResult},
      {"StdoutAndTest",
       {"-ct", "in"},
       false,
       "",
       1,
       nothing,
       line("-c and -t exclude each other: -t writes nothing"),
       File::kAbsent,
       true},
  };
  return cases;
}

class Options : public testing::TestWithParam<OptionCase> {};

TEST_P(Options, PrintAndLeave) {
  const OptionCase& c = GetParam();
  for (const ProgramCase& program : BothPrograms()) {
    if ((c.unkipp_only && !program.decodes) || (c.kipp_only && program.decodes)) continue;
    SCOPED_TRACE(program.name);
    TempDir dir;
    dir.Write("in", program.input);
    const std::string old = "old output\n";
    if (c.output_exists) dir.Write("out", old);
    RunResult r = test::Run(program.path, c.args, c.keys, dir.path());
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    auto check = [&](const Expect& expect, const std::string& got, const char* stream) {
      SCOPED_TRACE(stream);
      switch (expect.holds) {
        case Holds::kNothing:
          EXPECT_EQ(got, "");
          break;
        case Holds::kCompleteRun:
          EXPECT_TRUE(IsCompleteRun(got, program.name, "in")) << got;
          EXPECT_EQ(got.find("Overwrite"), std::string::npos) << got;
          break;
        case Holds::kResult:
          EXPECT_TRUE(got == program.output) << Hex(got);
          break;
        case Holds::kHelp:
          EXPECT_TRUE(got.starts_with("Usage: " + program.name + " [OPTION]...")) << got;
          // Every option, in both programs (kipp -d works as unkipp), and the forms with names.
          for (const char* option : {"-c, --stdout", "-d, --decompress", "-f, --force", "-k, --keep", "--rm",
                                     "-l, --list", "-o, --output-dir=DIR", "-q, --quiet", "-r, --recursive",
                                     "-S, --suffix=SUF", "-t, --test", "-T, --threads=N", "-v, --verbose", "-h, --help",
                                     "-V, --version", " -k|--rm [OPTION]... ", "Examples:"}) {
            EXPECT_NE(got.find(option), std::string::npos) << option;
          }
          break;
        case Holds::kText:
          EXPECT_EQ(got, Replace(expect.text, "{p}", program.name));
          break;
      }
    };
    check(c.out, r.out, "standard output");
    check(c.err, r.err, "standard error");
    const bool exists = fs::exists(dir / "out");
    switch (c.file) {
      case File::kAbsent:
        EXPECT_FALSE(exists);
        break;
      case File::kOld:
        EXPECT_EQ(ReadFile(dir / "out"), old);
        break;
      case File::kResult:
        EXPECT_TRUE(ReadFile(dir / "out") == program.output) << Hex(ReadFile(dir / "out"));
        break;
    }
    EXPECT_EQ(ReadFile(dir / "in"), program.input);
  }
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, Options, testing::ValuesIn(OptionCases()),
                         [](const testing::TestParamInfo<OptionCase>& info) { return info.param.name; });

// unkipp -t on archives that fail: status 1 with the decoder's message, as a run that writes.
TEST(TestOption, ADamagedArchiveFailsWithItsMessage) {
  struct Case {
    const char* name;
    std::string archive;
    std::string last;  // the end of standard output
    std::string err;
  };
  const Case cases[] = {
      {"not an archive", "ZEPX....", "\nNot ZEPR archive", ""},
      {"cut in the table", AabArchive().substr(0, 11), "\nNo of Chars is 2",
       "unkipp: in: the archive ends inside its code table\n"},
      {"data that begins no code", ArchiveBuilder().Entry('a', "11").Entry('b', "10").Input("aba").DataBits(12).Build(),
       "\nLogical Error", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write("in", c.archive);
    RunResult r = test::Run(UnkippPath(), {"-t", "in"}, "", dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with(c.last)) << r.out;
    EXPECT_EQ(r.err, c.err);
    RunResult quiet = test::Run(UnkippPath(), {"-qt", "in"}, "", dir.path());
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(std::count(quiet.err.begin(), quiet.err.end(), '\n'), 1) << quiet.err;
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

// Every failure a quiet run can meet, as the one line on standard error that reports it: the
// program's name, then the file and the reason. Nothing on standard output, status 1.
struct QuietCase {
  std::string name;
  bool unkipp_only;
  std::vector<std::string> args;
  std::string line;          // {p}: the program
  std::string archive = {};  // unkipp's input, when not the program's complete one
  std::vector<std::string> environment = {};
  rlim_t file_size_limit = 0;
};

void PrintTo(const QuietCase& c, std::ostream* os) { *os << c.name; }

std::vector<QuietCase> QuietCases() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  // A sanitizer build wants its runtime first among the loaded libraries.
  const std::string asan_options =
      std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
  std::vector<QuietCase> cases = {
      {"InputMissing", false, {"-q", "missing", "out"}, "{p}: missing: No such file or directory"},
      {"InputDirectory", false, {"-q", "sub", "out"}, "{p}: sub: Is a directory"},
      {"InputEmptyName", false, {"-q", "", "out"}, "{p}: '': No such file or directory"},
      {"OutputDirectory", false, {"-q", "in", "sub"}, "{p}: sub: Is a directory"},
      {"OutputFolderMissing", false, {"-q", "in", "none/out"}, "{p}: none/out: No such file or directory"},
      {"SameFile", false, {"-q", "in", "./in"}, "{p}: in and ./in are the same file: nothing done"},
      {"OutputExists", false, {"-q", "in", "old"}, "{p}: old exists; use -f to replace it"},
      {"WriteFails", false, {"-q", "in", "/dev/full"}, "{p}: Error writing /dev/full: No space left on device"},
      {"CloseFails",
       false,
       {"-q", "in", "out"},
       "{p}: Error writing out: Input/output error",
       {},
       {std::string("LD_PRELOAD=") + KIPP_CLOSE_SHIM, "KIPP_TEST_FAIL_CLOSE=out", asan_options}},
      {"FileSizeLimit", false, {"-q", "in", "out"}, "{p}: Error writing out: File too large", {}, {}, 2048},
      {"InputFifo", false, {"-q", "fifo", "out"}, "kipp: fifo: not a seekable file (kipp reads its input twice)"},
      {"NotAnArchive", true, {"-q", "in", "out"}, "unkipp: in: Not ZEPR archive", "ZEPX...."},
      {"NoHeader", true, {"-q", "in", "out"}, "unkipp: in: Unable to read header", "ZEP"},
      {"HeaderOnly",
       true,
       {"-q", "in", "out"},
       "unkipp: in: Error reading from input stream",
       std::string("ZEPR\3\0\0", 7)},
      {"CodeTooLong",
       true,
       {"-q", "in", "out"},
       "unkipp: in: Bit Len 17 , Cannot write",
       ArchiveBuilder().Entry('a', 17, 0).Entry('b', "1").Input("ab").Build()},
      {"CutInTheTable",
       true,
       {"-q", "in", "out"},
       "unkipp: in: the archive ends inside its code table",
       AabArchive().substr(0, 11)},
      {"CutInTheData",
       true,
       {"-q", "in", "out"},
       "unkipp: in: the archive ends before its data bits do",
       ArchiveBuilder().Entry('a', "1").Entry('b', "0").Input("aab").DataBits(100).Build()},
      {"DataBeginsNoCode",
       true,
       {"-q", "in", "out"},
       "unkipp: in: Logical Error",
       ArchiveBuilder().Entry('a', "11").Entry('b', "10").Input("aba").DataBits(12).Build()},
      // The last window, cut short, begins no code: the console's "Logical Error", and a line
      // that names the cut.
      {"CutInsideACode",
       true,
       {"-q", "in", "out"},
       "unkipp: in: the archive ends before its data bits do",
       ArchiveBuilder().Entry('a', "0").Entry('b', "10").Entry('c', "11").Input("b").Bits("1").DataBits(4).Build()},
  };
  return cases;
}

class QuietFailure : public testing::TestWithParam<QuietCase> {};

TEST_P(QuietFailure, IsOneLine) {
  const QuietCase& c = GetParam();
  for (const ProgramCase& program : BothPrograms()) {
    if (c.unkipp_only && !program.decodes) continue;
    if (c.name == "InputFifo" && program.decodes) continue;  // unkipp reads a FIFO
    SCOPED_TRACE(program.name);
    TempDir dir;
    dir.Write("in", c.archive.empty() ? program.input : c.archive);
    dir.Write("old", "old output\n");
    fs::create_directory(dir / "sub");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    RunResult r;
    if (c.file_size_limit != 0) {
      // A larger input, whose output passes the limit.
      std::string text;
      for (int k = 0; k < 20000; ++k) text += std::to_string(k) + "\n";
      dir.Write("big", text);
      std::vector<std::string> args = c.args;
      args[1] = "big";
      if (program.decodes) {
        ASSERT_EQ(test::Run(KippPath(), {"-q", "big", "big.kipp"}, "", dir.path()).status, 0);
        args[1] = "big.kipp";
      }
      for (std::string& arg : args) arg = (dir.path() / arg).string();
      args[0] = "-q";
      r = RunWithFileSizeLimit(program.path, args, c.file_size_limit);
      EXPECT_EQ(r.err, program.name + ": Error writing " + dir / "out" + ": File too large\n");
    } else {
      RunOptions options;
      options.environment = c.environment;
      std::vector<std::string> args = c.args;
      // In the directory: a shell would run it there; RunWith runs where the test does.
      std::string script = "cd \"$0\" && exec \"$@\"";
      args.insert(args.begin(), {"-c", script, dir.path().string(), program.path});
      r = RunWith("/bin/sh", args, options);
      EXPECT_EQ(r.err, Replace(c.line, "{p}", program.name) + "\n");
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ReadFile(dir / "old"), "old output\n");
  }
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, QuietFailure, testing::ValuesIn(QuietCases()),
                         [](const testing::TestParamInfo<QuietCase>& info) { return info.param.name; });

// A loop of a script over a list of names, whose archives exist: with -q (or any option)
// nothing reads the list but the loop, which sees every name; with -f each is replaced.
TEST(Script, ALoopOverAListReadsEveryName) {
  struct Case {
    const char* options;
    const char* printed;
    bool replaced;
  };
  const Case cases[] = {{"-q", "kept a\nkept b\nkept c\n", false}, {"-qf", "made a\nmade b\nmade c\n", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    TempDir dir;
    for (const char* name : {"a", "b", "c"}) {
      dir.Write(name, std::string(name) + "ab");
      dir.Write(std::string(name) + ".kipp", "old");
    }
    dir.Write("list", "a\nb\nc\n");
    const std::string script = std::string("cd \"$1\" && while read -r f; do \"$0\" ") + c.options +
                               " \"$f\" \"$f.kipp\" && echo \"made $f\" || echo \"kept $f\"; done < list";
    RunResult r = test::Run("/bin/sh", {"-c", script, KippPath(), dir.path().string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.printed);
    for (const char* name : {"a", "b", "c"}) {
      EXPECT_EQ(ReadFile(dir / (std::string(name) + ".kipp")) != "old", c.replaced) << name;
    }
  }
}

}  // namespace
}  // namespace kipp::test

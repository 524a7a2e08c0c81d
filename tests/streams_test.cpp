// SPDX-License-Identifier: MIT
// The programs between pipes and terminals: standard input and output as data, a reader that
// goes away, a terminal where data would be; signals in the middle of a pass; and the
// permissions and times that a run hands on to its output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/programs.h"
#include "tests/support/run.h"
#include "tests/support/spawn.h"

namespace kipp::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Lines of words, skewed so that the codes have several lengths.
std::string Text(std::size_t size, std::uint32_t seed = 7) {
  static const char* const kWords[] = {"the", "of", "kipp", "archive", "a", "bits", "tree", "1024", "\t", "x"};
  std::string text;
  text.reserve(size + 16);
  std::uint32_t x = seed;
  while (text.size() < size) {
    x = x * 1103515245u + 12345u;
    std::uint32_t r = (x >> 16) % 100;
    text += kWords[r < 30 ? 0 : r < 50 ? 1 : r % 10];
    text += r % 13 == 0 ? "\n" : " ";
  }
  text.resize(size);
  return text;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The archive kipp writes for `input`, from a file.
std::string ArchiveOf(const std::string& input) {
  TempDir dir;
  RunResult k = test::Run(KippPath(), {dir.Write("in", input), dir / "arc"});
  EXPECT_EQ(k.status, 0) << k.out << k.err;
  return ReadFile(dir / "arc");
}

// A meter's row with its dots taken out, for runs whose references differ.
std::string WithoutDots(std::string text) {
  const std::string row = "Decoding data[";
  for (std::size_t at = text.find(row); at != std::string::npos; at = text.find(row, at + 1)) {
    std::size_t dots = at + row.size();
    while (dots < text.size() && text[dots] == '.') text.erase(dots, 1);
  }
  return text;
}

// ---------------------------------------------------------------------------------------------
// Standard input.

// kipp keeps a piped input whole (in memory up to 1 MiB, in an anonymous file beyond) and runs
// its passes on it as on a file: the same archive, and the same console text with its meters.
TEST(StandardInput, KippCompressesAPipeAsTheFileOfItsBytes) {
  const std::size_t sizes[] = {0, 3, 100000, kMiB, kMiB + 1, 3 * kMiB + 17};
  for (std::size_t size : sizes) {
    for (const char* threads : {"1", "8"}) {
      SCOPED_TRACE(std::to_string(size) + " bytes on " + threads + " threads");
      TempDir dir;
      const std::string input = Text(size);
      dir.Write("in", input);
      TempDir spool;
      RunResult file = test::Run(KippPath(), {"-T", threads, "in", "file.kipp"}, "", dir.path());
      ASSERT_EQ(file.status, 0) << file.err;
      RunResult pipe =
          test::Run("/usr/bin/env", {"TMPDIR=" + spool.path().string(), KippPath(), "-T", threads, "-", "pipe.kipp"},
                    input, dir.path());
      ASSERT_EQ(pipe.status, 0) << pipe.err;
      EXPECT_EQ(pipe.err, "");
      EXPECT_TRUE(ReadFile(dir / "pipe.kipp") == ReadFile(dir / "file.kipp")) << "the archives differ";
      EXPECT_TRUE(IsCompleteRun(pipe.out, "kipp", "standard input")) << pipe.out;
      EXPECT_EQ(Phases(pipe.out, "standard input"), Phases(file.out, "in"));
      EXPECT_TRUE(fs::is_empty(spool.path())) << "the kept input has a name";
    }
  }
}

// Where the anonymous file cannot be made, a small input still goes, kept in memory; a large one
// fails before the output is touched.
TEST(StandardInput, KippKeepsASmallInputInMemory) {
  TempDir dir;
  dir.Write("out", "old output\n");
  const std::string missing = (dir.path() / "missing").string();
  RunResult small = test::Run("/usr/bin/env", {"TMPDIR=" + missing, KippPath(), "-", "small.kipp"}, "aab", dir.path());
  EXPECT_EQ(small.status, 0) << small.out << small.err;
  EXPECT_TRUE(ReadFile(dir / "small.kipp") == AabArchive());
  RunResult large =
      test::Run("/usr/bin/env", {"TMPDIR=" + missing, KippPath(), "-f", "-", "out"}, Text(2 * kMiB), dir.path());
  EXPECT_EQ(large.status, 1);
  EXPECT_TRUE(
      large.out.ends_with("\nstandard input opened successfully\nError keeping standard input in a temporary "
                          "file in " +
                          missing + ": No such file or directory"))
      << large.out;
  EXPECT_EQ(ReadFile(dir / "out"), "old output\n");
}

// unkipp reads an archive from a pipe in pieces, with no size for its meter: the same bytes,
// and the console text of a file but for the meter's dots.
TEST(StandardInput, UnkippRestoresFromAPipe) {
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, 300 * std::size_t{1000}, 5 * kMiB}) {
    SCOPED_TRACE(size);
    TempDir dir;
    const std::string input = Text(size, 11);
    const std::string archive = ArchiveOf(input);
    dir.Write("arc", archive);
    RunResult file = test::Run(UnkippPath(), {"arc", "file.out"}, "", dir.path());
    ASSERT_EQ(file.status, 0);
    for (const char* threads : {"1", "8"}) {
      RunResult pipe = test::Run(UnkippPath(), {"-fT", threads, "-", "pipe.out"}, archive, dir.path());
      ASSERT_EQ(pipe.status, 0) << pipe.out << pipe.err;
      EXPECT_EQ(pipe.err, "");
      EXPECT_TRUE(ReadFile(dir / "pipe.out") == input);
      EXPECT_TRUE(IsCompleteRun(pipe.out, "unkipp", "standard input")) << pipe.out;
      const std::string phases = Phases(pipe.out, "standard input");
      EXPECT_TRUE(phases.ends_with("\nDecoding data[                    ]\rDecoding data[")) << "no dot: " << phases;
      EXPECT_EQ(phases, WithoutDots(Phases(file.out, "arc")));
    }
  }
}

// Damaged archives from a pipe end as they do from a file: the status, the bytes restored
// before the failure, the message and the note.
TEST(StandardInput, UnkippEndsADamagedArchiveFromAPipeAsFromAFile) {
  const std::string archive = ArchiveOf(Text(70000, 5));
  ASSERT_GT(archive.size(), 1000u);
  std::vector<std::string> damaged;
  for (std::size_t size :
       {std::size_t{0}, std::size_t{3}, std::size_t{4}, std::size_t{6}, std::size_t{8}, std::size_t{9}, std::size_t{10},
        std::size_t{12}, std::size_t{20}, archive.size() / 2, archive.size() - 1}) {
    damaged.push_back(archive.substr(0, size));
  }
  for (std::size_t bit : {std::size_t{3}, std::size_t{40}, std::size_t{75}, std::size_t{100}, std::size_t{300},
                          archive.size() * 4, archive.size() * 8 - 9}) {
    std::string flipped = archive;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (0x80 >> (bit % 8)));
    damaged.push_back(flipped);
  }
  damaged.push_back(archive + "trailing bytes");
  for (std::size_t k = 0; k < damaged.size(); ++k) {
    SCOPED_TRACE("archive " + std::to_string(k) + " of " + std::to_string(damaged[k].size()) + " bytes");
    TempDir dir;
    dir.Write("arc", damaged[k]);
    RunResult file = test::Run(UnkippPath(), {"arc", "file.out"}, "", dir.path());
    RunResult pipe = test::Run(UnkippPath(), {"-", "pipe.out"}, damaged[k], dir.path());
    EXPECT_EQ(pipe.status, file.status);
    EXPECT_EQ(Replace(pipe.err, "standard input", "arc"), file.err);
    EXPECT_EQ(Phases(pipe.out, "standard input"), WithoutDots(Phases(file.out, "arc")));
    EXPECT_TRUE(ReadFile(dir / "pipe.out") == ReadFile(dir / "file.out"));
  }
}

// A regular file on standard input is read from where it stands, as any program reads it; the
// meters have its size from there on.
TEST(StandardInput, ARegularFileIsReadFromItsPosition) {
  TempDir dir;
  const std::string input = Text(50000, 3);
  const std::string archive = ArchiveOf(input);
  const std::string skipped = "a first line that the shell read\n";
  dir.Write("text", skipped + input);
  dir.Write("archives", skipped + archive);
  RunOptions options;
  options.input_file = dir / "text";
  options.input_offset = static_cast<off_t>(skipped.size());
  RunResult k = RunWith(KippPath(), {"-", dir / "arc"}, options);
  ASSERT_EQ(k.status, 0) << k.out << k.err;
  EXPECT_TRUE(ReadFile(dir / "arc") == archive);
  EXPECT_NE(k.out.find("Counting Symbols[....................\nTotal Count 50000"), std::string::npos) << k.out;
  options.input_file = dir / "archives";
  RunResult u = RunWith(UnkippPath(), {"-", dir / "out"}, options);
  ASSERT_EQ(u.status, 0) << u.out << u.err;
  EXPECT_TRUE(ReadFile(dir / "out") == input);
  EXPECT_NE(u.out.find("Decoding data[..."), std::string::npos) << "the meter has a size: " << u.out;
}

// Standard input under a name of its own, /dev/stdin, is standard input.
TEST(StandardInput, UnderItsOwnName) {
  if (!fs::exists("/dev/stdin")) GTEST_SKIP() << "no /dev/stdin";
  TempDir dir;
  RunResult k = test::Run(KippPath(), {"/dev/stdin", "arc"}, "aab", dir.path());
  EXPECT_EQ(k.status, 0) << k.out << k.err;
  EXPECT_TRUE(ReadFile(dir / "arc") == AabArchive());
  EXPECT_TRUE(IsCompleteRun(k.out, "kipp", "/dev/stdin")) << k.out;
  RunResult u = test::Run(UnkippPath(), {"/dev/stdin", "out"}, AabArchive(), dir.path());
  EXPECT_EQ(u.status, 0) << u.out << u.err;
  EXPECT_EQ(ReadFile(dir / "out"), "aab");
}

// Where standard input is the data, no key can answer the question: an existing output is kept
// unless -f, in the two-name form too.
TEST(StandardInput, TheDataIsNoKey) {
  for (const ProgramCase& program : BothPrograms()) {
    SCOPED_TRACE(program.name);
    TempDir dir;
    dir.Write("out", "old output\n");
    RunResult kept = test::Run(program.path, {"-", "out"}, program.input, dir.path());
    EXPECT_EQ(kept.status, 1);
    EXPECT_EQ(kept.out,
              FrameHead(program.name) + "\nstandard input opened successfully\nout exists; use -f to replace it");
    EXPECT_EQ(ReadFile(dir / "out"), "old output\n");
    RunResult forced = test::Run(program.path, {"-f", "-", "out"}, program.input, dir.path());
    EXPECT_EQ(forced.status, 0) << forced.out;
    EXPECT_TRUE(ReadFile(dir / "out") == program.output);
  }
}

// ---------------------------------------------------------------------------------------------
// Standard output.

// Wherever the data goes to standard output, standard output carries it alone and the console
// text goes to standard error: -c, the output "-", and the output file that is standard output's
// own (/dev/stdout, /proc/self/fd/1, the name of the file it is redirected to).
TEST(StandardOutput, CarriesTheDataAlone) {
  const std::string input = Text(200000, 9);
  const std::string archive = ArchiveOf(input);
  struct Program {
    const char* name;
    std::string path, input, output;
  };
  const Program programs[] = {{"kipp", KippPath(), input, archive}, {"unkipp", UnkippPath(), archive, input}};
  for (const Program& program : programs) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-c", "in"}, {"in", "-"}, {"in", "/dev/stdout"}, {"in", "/proc/self/fd/1"}}) {
      if (!fs::exists(args.back()) && args.back() != "in" && args.back() != "-") continue;
      SCOPED_TRACE(std::string(program.name) + " " + args[0] + " " + args[1]);
      TempDir dir;
      dir.Write("in", program.input);
      RunResult r = test::Run(program.path, args, "", dir.path());
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(r.out == program.output) << r.out.size() << " bytes on standard output";
      EXPECT_TRUE(IsCompleteRun(r.err, program.name, "in")) << r.err;
    }
    // Standard output redirected to a file that is also named as the output, in the two-name
    // form: the shell has made the file, so the question comes, on standard error too.
    SCOPED_TRACE(std::string(program.name) + ", standard output a file named as the output");
    TempDir dir;
    dir.Write("in", program.input);
    TerminalResult r =
        RunOnTerminal("/bin/sh", {"-c", "cd \"$1\" && exec \"$0\" in out >out", program.path, dir.path().string()},
                      {"y", 0, false, ""});
    EXPECT_EQ(r.status, 0) << r.screen;
    EXPECT_TRUE(ReadFile(dir / "out") == program.output);
    EXPECT_NE(r.screen.find("\r\nout file exists. Overwrite(y/n)y"), std::string::npos) << r.screen;
    EXPECT_TRUE(r.screen.ends_with("\r\nTime:") || r.screen.find("\r\nTime:") != std::string::npos) << r.screen;
  }
}

// A reader that goes away: where the data goes to standard output in a form with options, the
// run ends silently by SIGPIPE, as a filter does; the two-name form, and a process started with
// SIGPIPE ignored, end with a failed write, status 1. Never a hang.
TEST(StandardOutput, AReaderThatGoesAwayEndsTheRun) {
  const std::string input = Text(3 * kMiB, 4);
  TempDir dir;
  dir.Write("in", input);
  const std::string archive = ArchiveOf(input);
  dir.Write("arc", archive);
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int status;
    std::string err_tail;  // with status 1
  };
  const Case cases[] = {
      {UnkippPath(), {"arc", "/dev/stdout"}, 1, "\nError writing /dev/stdout: Broken pipe"},
      {UnkippPath(), {"arc", "-"}, 1, "\nError writing standard output: Broken pipe"},
      {UnkippPath(), {"-c", "arc"}, 128 + SIGPIPE, ""},
      {UnkippPath(), {"-qc", "arc"}, 128 + SIGPIPE, ""},
      {UnkippPath(), {"-qT1", "arc", "-"}, 128 + SIGPIPE, ""},
      {KippPath(), {"-c", "in"}, 128 + SIGPIPE, ""},
      {KippPath(), {"-qcT8", "in"}, 128 + SIGPIPE, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    RunOptions options;
    options.read_output_bytes = 10;
    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(arg.starts_with("-") || arg[0] == '/' ? arg : dir / arg);
    RunResult r = RunWith(c.program, args, options);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.find("Broken pipe"), c.status == 1 ? r.err.size() - 11 : std::string::npos) << r.err;
    if (c.status == 1) {
      EXPECT_TRUE(r.err.ends_with(c.err_tail)) << r.err;
    }
  }
}

// The same through a shell's pipe into `head -c 1`: status 141 and no message, in both programs;
// with SIGPIPE ignored from the start, the failed write is reported.
TEST(StandardOutput, APipeIntoHeadEndsSilently) {
  TempDir dir;
  dir.Write("in", Text(3 * kMiB, 5));
  dir.Write("arc", ArchiveOf(Text(3 * kMiB, 5)));
  struct Case {
    std::string command;
    std::string expected;  // the pipeline's status, then standard error
  };
  const std::string kipp = KippPath(), unkipp = UnkippPath();
  const Case cases[] = {
      {kipp + " -qc in | head -c 1 >/dev/null", "141\n"},
      {unkipp + " -qc arc | head -c 1 >/dev/null", "141\n"},
      {kipp + " -d -qc arc | head -c 1 >/dev/null", "141\n"},
      {kipp + " -kc in in | head -c 1 >/dev/null", "141\n"},
      {"trap '' PIPE; " + unkipp + " -qc arc | head -c 1 >/dev/null",
       "1\nunkipp: Error writing standard output: Broken pipe\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // RunWith: SIGPIPE at its default in the shell, as in a terminal's.
    RunResult r = RunWith(
        "/bin/bash",
        {"-c", "cd " + dir.path().string() + " && set -o pipefail && { " + c.command + "; } 2>err; echo $?; cat err"},
        {});
    EXPECT_EQ(r.out, c.expected);
  }
}

// A closed standard descriptor that would carry the data fails the run before anything is
// read or written; console text for a closed descriptor is only dropped (the fault matrix).
TEST(ClosedStreams, DataThroughAClosedDescriptorFails) {
  TempDir dir;
  dir.Write("in", "aab");
  dir.Write("arc", AabArchive());
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int closed;
    std::string err;
  };
  const Case cases[] = {
      {KippPath(), {"-qc", dir / "in"}, STDOUT_FILENO, "kipp: standard output is closed\n"},
      {UnkippPath(), {"-qc", dir / "arc"}, STDOUT_FILENO, "unkipp: standard output is closed\n"},
      {UnkippPath(), {"-q", dir / "arc", "-"}, STDOUT_FILENO, "unkipp: standard output is closed\n"},
      {KippPath(), {"-qf", "-", dir / "out.kipp"}, STDIN_FILENO, "kipp: standard input is closed\n"},
      {UnkippPath(), {"-qf", "-", dir / "out"}, STDIN_FILENO, "unkipp: standard input is closed\n"},
      {KippPath(), {"-c", dir / "in"}, STDOUT_FILENO, "\nstandard output is closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " with descriptor " + std::to_string(c.closed) + " closed");
    fs::remove(dir / "out.kipp");
    fs::remove(dir / "out");
    RunOptions options;
    options.closed = {c.closed};
    RunResult r = RunWith(c.program, c.args, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out.kipp"));
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
}

// The capacity of the pipe between this test and a run of `program` with `args` (-1 if the
// run fails): its standard input when `input` is given, once the test has written it all,
// else its standard output, once the test has read it to the end.
int PipeSizeAfterRun(const std::string& program, const std::vector<std::string>& args, const std::string* input) {
  int ends[2];
  if (pipe(ends) != 0) return -1;
  const int child_end = input != nullptr ? ends[0] : ends[1];
  const int own_end = input != nullptr ? ends[1] : ends[0];
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, child_end, input != nullptr ? 0 : 1);
  posix_spawn_file_actions_addclose(&actions, own_end);
  if (input != nullptr) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(child_end);
  if (spawned == 0 && input != nullptr) {
    for (std::size_t done = 0; done < input->size();) {
      const ssize_t k = write(own_end, input->data() + done, input->size() - done);
      if (k <= 0) break;
      done += static_cast<std::size_t>(k);
    }
  } else if (spawned == 0) {
    std::vector<char> sink(1 << 16);
    while (read(own_end, sink.data(), sink.size()) > 0) {
    }
  }
  // With an input, the run has read from the pipe before the last of it could be written.
  const int size = fcntl(own_end, F_GETPIPE_SZ);
  close(own_end);
  int status = 0;
  if (spawned == 0) waitpid(pid, &status, 0);
  return spawned == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? size : -1;
}

// The programs make the pipes they read and write 1 MiB, where the system lets them, so that
// each end moves large pieces; files are left as they are (the other tests).
TEST(Pipes, TheProgramsGrowThePipesTheyReadAndWrite) {
  std::string limit = ReadFile("/proc/sys/fs/pipe-max-size");
  if (limit.empty() || std::stoll(limit) < static_cast<long long>(kMiB)) GTEST_SKIP() << "pipes of 1 MiB not allowed";
  TempDir dir;
  const std::string input = Text(3 * kMiB, 5);
  const std::string archive = ArchiveOf(input);
  dir.Write("in", input);
  dir.Write("arc", archive);
  EXPECT_EQ(PipeSizeAfterRun(KippPath(), {"-c", dir / "in"}, nullptr), static_cast<int>(kMiB));
  EXPECT_EQ(PipeSizeAfterRun(UnkippPath(), {"-c", dir / "arc"}, nullptr), static_cast<int>(kMiB));
  EXPECT_EQ(PipeSizeAfterRun(KippPath(), {"-", dir / "from-pipe.kipp"}, &input), static_cast<int>(kMiB));
  EXPECT_EQ(PipeSizeAfterRun(UnkippPath(), {"-", dir / "from-pipe"}, &archive), static_cast<int>(kMiB));
  EXPECT_TRUE(ReadFile(dir / "from-pipe.kipp") == archive);
  EXPECT_TRUE(ReadFile(dir / "from-pipe") == input);
}

// ---------------------------------------------------------------------------------------------
// Terminals.

// Data typed on a terminal is refused, and so is an archive written to one, unless -f: at once,
// without waiting for a key.
TEST(Terminal, IsNoPlaceForData) {
  TempDir dir;
  dir.Write("in", "aab");
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {KippPath(),
       {"-", dir / "out"},
       "standard input: a terminal; kipp does not read data typed on it (use -f to force)"},
      {UnkippPath(),
       {"-", dir / "out"},
       "standard input: a terminal; unkipp does not read an archive typed on it (use -f to force)"},
      {UnkippPath(),
       {"-t", "/dev/stdin"},
       "/dev/stdin: a terminal; unkipp does not read an archive typed on it (use -f to force)"},
      {KippPath(),
       {"-c", dir / "in"},
       "standard output: a terminal; kipp does not write an archive to it (use -f to force)"},
      {KippPath(),
       {"-q", "-", dir / "out"},
       "kipp: standard input: a terminal; kipp does not read data typed on it (use -f to force)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    TerminalResult r = RunOnTerminal(c.program, c.args, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.prompted);
    EXPECT_TRUE(r.screen.ends_with("\r\n" + c.message + "\r\n") || r.screen == c.message + "\r\n") << r.screen;
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_TRUE(SameTerminalSettings(r.before, r.after));
  }
  // Forced: what is typed, up to the end of input (Ctrl-D), is the data.
  TerminalResult typed = RunOnTerminal(KippPath(), {"-f", "-", dir / "out"},
                                       {"aab\x04\x04", 0, false, "standard input opened successfully"});
  EXPECT_EQ(typed.status, 0) << typed.screen;
  EXPECT_TRUE(ReadFile(dir / "out") == AabArchive());
}

// The two-name form's question takes its key from the controlling terminal when standard input
// is a pipe: the pipe's bytes are no answer and stay unread for whoever reads them next (the
// shell's `cat` here), and the terminal's settings are put back.
TEST(Terminal, TheKeyComesFromTheTerminalNotTheInputPipe) {
  for (const ProgramCase& program : BothPrograms()) {
    for (const char* key : {"n", "y"}) {
      SCOPED_TRACE(program.name + " answered " + key);
      TempDir dir;
      const std::string in = dir.Write("in", program.input);
      const std::string out = dir.Write("out", "old");
      TerminalResult r =
          RunOnTerminal("/bin/sh",
                        {"-c", "printf 'b\\nnext lines\\n' | { \"$0\" \"$1\" \"$2\"; echo \" status $?\"; cat; }",
                         program.path, in, out},
                        {key, 0, false, ""});
      EXPECT_TRUE(r.prompted);
      const bool replaced = key[0] == 'y';
      EXPECT_NE(r.screen.find(out + " file exists. Overwrite(y/n)" + key), std::string::npos) << r.screen;
      EXPECT_TRUE(r.screen.ends_with(std::string(replaced ? " status 0" : " status 1") + "\r\nb\r\nnext lines\r\n"))
          << r.screen;
      EXPECT_EQ(ReadFile(out), replaced ? program.output : "old");
      EXPECT_TRUE(SameTerminalSettings(r.before, r.after));
    }
  }
}

// With options, the question is asked where there is a terminal to answer it, as in the
// two-name form; a quiet run asks nothing.
TEST(Terminal, AnswersTheQuestionWithOptions) {
  for (const ProgramCase& program : BothPrograms()) {
    SCOPED_TRACE(program.name);
    TempDir dir;
    dir.Write("in", program.input);
    dir.Write("out", "old output\n");
    TerminalResult no = RunOnTerminal(program.path, {"-T", "2", dir / "in", dir / "out"}, {"n", 0, false, ""});
    EXPECT_TRUE(no.prompted);
    EXPECT_EQ(no.status, 1);
    EXPECT_EQ(ReadFile(dir / "out"), "old output\n");
    TerminalResult quiet = RunOnTerminal(program.path, {"-q", dir / "in", dir / "out"}, {"y", 0, false, ""});
    EXPECT_FALSE(quiet.prompted);
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.screen, program.name + ": " + dir / "out" + " exists; use -f to replace it\r\n");
    TerminalResult yes = RunOnTerminal(program.path, {"-T", "2", dir / "in", dir / "out"}, {"y", 0, false, ""});
    EXPECT_TRUE(yes.prompted);
    EXPECT_EQ(yes.status, 0);
    EXPECT_TRUE(ReadFile(dir / "out") == program.output);
  }
}

// ---------------------------------------------------------------------------------------------
// Signals in the middle of a pass.

// An input of 1 GiB, sparse: a pass over it takes long enough for a signal to come in its middle.
constexpr std::uint64_t kLargeBytes = std::uint64_t{1} << 30;

std::string LargeInput(const TempDir& dir) {
  std::string path = dir.Write("large", "");
  fs::resize_file(path, kLargeBytes);
  return path;
}

// The archive of kLargeBytes zero bytes, sparse: one entry, the byte 0 of code 0, and as many
// data bits of 0.
std::string LargeArchive(const TempDir& dir) {
  std::string header = "ZEPR";
  for (int k = 0; k < 4; ++k) header.push_back(static_cast<char>(kLargeBytes >> (8 * k)));
  header += std::string("\0\0\x01", 3);
  std::string path = dir.Write("large.kipp", header);
  fs::resize_file(path, 9 + (16 + 1 + kLargeBytes + 7) / 8);
  return path;
}

struct SignalCase {
  std::string name;
  bool decodes;
  std::string threads;
  int signal;              // sent; 0: Ctrl-C typed on the terminal
  std::string when_shown;  // the pass in whose middle it comes
  bool output_exists;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class SignalMidPass : public testing::TestWithParam<SignalCase> {};

// The output that the run created, or truncated, is removed; the process ends by the signal
// (128 + its number to the shell), and the terminal is as it was.
TEST_P(SignalMidPass, RemovesTheOutput) {
  const SignalCase& c = GetParam();
  TempDir dir;
  const std::string in = c.decodes ? LargeArchive(dir) : LargeInput(dir);
  const std::string out = dir / "out";
  if (c.output_exists) dir.Write("out", "old output\n");
  const int expected = c.signal == 0 ? SIGINT : c.signal;
  TerminalResult r = RunOnTerminal(c.decodes ? UnkippPath() : KippPath(), {"-f", "-T", c.threads, in, out},
                                   {c.signal == 0 ? "\x03" : "", c.signal, false, c.when_shown}, 120);
  EXPECT_EQ(r.status, 128 + expected) << r.screen;
  EXPECT_NE(r.screen.find(c.when_shown), std::string::npos);
  EXPECT_EQ(r.screen.find("\nTime:"), std::string::npos) << "the run was not stopped midway";
  EXPECT_FALSE(fs::exists(fs::symlink_status(out))) << "the output is left";
  EXPECT_TRUE(SameTerminalSettings(r.before, r.after));
}

INSTANTIATE_TEST_SUITE_P(
    BothPrograms, SignalMidPass,
    testing::Values(SignalCase{"KippCtrlCFirstPass", false, "1", 0, "Counting Symbols[", false},
                    SignalCase{"KippTerminateFirstPassThreads", false, "8", SIGTERM, "Counting Symbols[", true},
                    SignalCase{"KippHangUpSecondPass", false, "8", SIGHUP, "Encoding file[", false},
                    SignalCase{"KippInterruptSecondPassReplaced", false, "1", SIGINT, "Encoding file[", true},
                    SignalCase{"UnkippCtrlC", true, "8", 0, "Decoding data[", false},
                    SignalCase{"UnkippTerminate", true, "1", SIGTERM, "Decoding data[", true},
                    SignalCase{"UnkippHangUpThreads", true, "8", SIGHUP, "Decoding data[", false}),
    [](const testing::TestParamInfo<SignalCase>& info) { return info.param.name; });

// What a signal leaves alone: a file that the output's name reaches through a symbolic link
// (the link and its file stay), and a run where the signal was ignored from the start (nohup),
// which goes on to its end.
TEST(SignalMidPassLeaves, ALinkedFileAndAnIgnoredSignal) {
  TempDir dir;
  const std::string in = LargeInput(dir);
  dir.Write("target", "old output\n");
  fs::create_symlink(dir / "target", dir / "link");
  TerminalResult linked =
      RunOnTerminal(KippPath(), {"-f", "-T", "8", in, dir / "link"}, {"", SIGTERM, false, "Counting Symbols["}, 120);
  EXPECT_EQ(linked.status, 128 + SIGTERM);
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_TRUE(fs::exists(dir / "target"));

  std::string small = dir.Write("small", "");
  fs::resize_file(small, 64 * kMiB);
  TerminalResult ignored =
      RunOnTerminal("/bin/sh", {"-c", "trap '' HUP; exec \"$0\" \"$@\"", KippPath(), "-T", "8", small, dir / "ignored"},
                    {"", SIGHUP, false, "Counting Symbols["}, 120);
  EXPECT_EQ(ignored.status, 0) << ignored.screen;
  EXPECT_EQ(fs::file_size(dir / "ignored"), 9 + (16 + 1 + 64 * kMiB + 7) / 8);
}

// ---------------------------------------------------------------------------------------------
// Permissions and times.

struct FileTimes {
  timespec access, modification;
};

void SetMetadata(const std::string& path, mode_t mode, const FileTimes& times) {
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
  const timespec both[2] = {times.access, times.modification};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), both, 0), 0);
}

struct stat StatOf(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

mode_t Umask() {
  mode_t mask = umask(022);
  umask(mask);
  return mask;
}

// kipp gives the archive the original's permission bits and times, unkipp the restored file the
// archive's: a round trip keeps them. Set-user-ID and the like are not handed on.
TEST(Metadata, ARoundTripKeepsPermissionsAndTimes) {
  const FileTimes times = {{1000000000, 123456789}, {1234567890, 987654321}};
  struct Case {
    mode_t mode;
    std::vector<std::string> options;
    bool outputs_exist;
  };
  const Case cases[] = {
      {0755, {}, false},          {0600, {}, false},    {0640, {"-q"}, false}, {04755, {}, false},
      {0444, {"-T", "8"}, false}, {0700, {"-f"}, true}, {0751, {"-qf"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + (c.outputs_exist ? " over existing outputs" : ""));
    TempDir dir;
    const std::string in = dir.Write("in", Text(30000));
    if (c.outputs_exist) {
      dir.Write("arc", "old");
      dir.Write("out", "old");
    }
    SetMetadata(in, c.mode, times);
    // Each file looked at before anything reads it, which may set its access time.
    auto expect_metadata = [&](const std::string& file) {
      SCOPED_TRACE(file);
      struct stat st = StatOf(file);
      EXPECT_EQ(st.st_mode & 07777, c.mode & 0777);
      EXPECT_TRUE(SameTime(st.st_mtim, times.modification)) << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
      EXPECT_TRUE(SameTime(st.st_atim, times.access)) << st.st_atim.tv_sec << "." << st.st_atim.tv_nsec;
    };
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {in, dir / "arc"});
    ASSERT_EQ(test::Run(KippPath(), args).status, 0);
    expect_metadata(dir / "arc");
    args.resize(args.size() - 2);
    args.insert(args.end(), {dir / "arc", dir / "out"});
    ASSERT_EQ(test::Run(UnkippPath(), args).status, 0);
    expect_metadata(dir / "out");
    EXPECT_EQ(ReadFile(dir / "out"), ReadFile(in));
  }
}

// Only a regular input hands them on, and only to a regular output that a complete run wrote:
// not from a pipe, and not to an output left by a failure.
TEST(Metadata, OnlyFromARegularFileToACompleteOne) {
  const mode_t fresh = 0666 & ~Umask();
  TempDir dir;
  const FileTimes times = {{1000000000, 0}, {1000000000, 0}};
  // From a pipe: the mode of any new file.
  ASSERT_EQ(test::Run(KippPath(), {"-", dir / "piped.kipp"}, "aab").status, 0);
  EXPECT_EQ(StatOf(dir / "piped.kipp").st_mode & 07777, fresh);
  // From a regular file on standard input: its own.
  const std::string aab = dir.Write("aab", "aab");
  SetMetadata(aab, 0700, times);
  RunOptions options;
  options.input_file = aab;
  ASSERT_EQ(RunWith(KippPath(), {"-", dir / "redirected.kipp"}, options).status, 0);
  EXPECT_EQ(StatOf(dir / "redirected.kipp").st_mode & 07777, 0700u);
  EXPECT_TRUE(SameTime(StatOf(dir / "redirected.kipp").st_mtim, times.modification));
  // A damaged archive: the output the failure leaves has the input's mode, so that a secret
  // file's data stays secret, but not its times, which would make it look complete.
  const std::string cut = dir.Write("cut.kipp", AabArchive().substr(0, 12));
  for (mode_t mode : {0600, 0750}) {
    SetMetadata(cut, mode, times);
    EXPECT_EQ(test::Run(UnkippPath(), {"-f", cut, dir / "cut.out"}).status, 1);
    EXPECT_EQ(StatOf(dir / "cut.out").st_mode & 07777, mode);
    EXPECT_FALSE(SameTime(StatOf(dir / "cut.out").st_mtim, times.modification));
  }
}

// While a run writes its output, only the owner may read it: a new file is made 0600 (less the
// umask), an existing one narrowed to its owner's bits; at the end it has the mode it would
// have had: a new file's from a pipe, the one it had before.
TEST(Metadata, TheOutputIsTheOwnersWhileItIsWritten) {
  TempDir dir;
  const std::string archive = ArchiveOf(Text(200000));
  for (bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "existing output" : "new output");
    const std::string out = dir / (exists ? "old" : "new");
    if (exists) {
      dir.Write("old", "old contents");
      ASSERT_EQ(chmod(out.c_str(), 0664), 0);
    }
    // The archive's first half from a pipe that stays open: the run waits with its output open.
    std::FILE* pipe = popen(("exec " + UnkippPath() + " -qf - " + out).c_str(), "w");
    ASSERT_NE(pipe, nullptr);
    ASSERT_EQ(std::fwrite(archive.data(), 1, archive.size() / 2, pipe), archive.size() / 2);
    std::fflush(pipe);
    struct stat st = {};
    // Until it is there, or truncated.
    for (int wait = 0; wait < 1000; ++wait) {
      if (stat(out.c_str(), &st) == 0 && st.st_size == 0) break;
      usleep(10000);
    }
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, (exists ? 0600u : 0600u & ~Umask()));
    EXPECT_NE(pclose(pipe), 0);  // cut: the run fails
    EXPECT_EQ(StatOf(out).st_mode & 07777, exists ? 0664u : 0666u & ~Umask());
  }
}

// A second run that would write the output while another writes it fails at once and leaves the
// file to the first; once the first has closed it, it may be written again.
TEST(Output, TwoRunsNeverWriteOneFile) {
  TempDir dir;
  const std::string in = dir.Write("in", "aab");
  const std::string out = dir.Write("out", "the first run's bytes");
  const int held = open(out.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  for (const ProgramCase& program : BothPrograms()) {
    SCOPED_TRACE(program.name);
    const std::string input = dir.Write("input", program.input);
    RunResult r = test::Run(program.path, {"-qf", input, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, program.name + ": " + out + " is being written by another run: nothing done\n");
    EXPECT_EQ(ReadFile(out), "the first run's bytes");
  }
  close(held);
  EXPECT_EQ(test::Run(KippPath(), {"-qf", in, out}).status, 0);
  EXPECT_EQ(ReadFile(out), AabArchive());
}

// Where the permissions or times cannot be set, the run says so on standard error and still
// succeeds; a quiet run says nothing.
TEST(Metadata, AFailureToSetThemIsAWarning) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  for (const ProgramCase& program : BothPrograms()) {
    for (bool quiet : {false, true}) {
      SCOPED_TRACE(program.name + (quiet ? " -q" : ""));
      TempDir dir;
      dir.Write("in", program.input);
      RunOptions options;
      options.environment = {
          std::string("LD_PRELOAD=") + KIPP_METADATA_SHIM, "KIPP_TEST_FAIL_METADATA=" + dir / "out",
          std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"};
      std::vector<std::string> args = {dir / "in", dir / "out"};
      if (quiet) args.insert(args.begin(), "-q");
      RunResult r = RunWith(program.path, args, options);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(ReadFile(dir / "out") == program.output);
      const std::string warning = program.name + ": " + dir / "out" + ": cannot take the ";
      const std::string expected = quiet ? ""
                                         : warning + "permissions of " + dir / "in" + ": Operation not permitted\n" +
                                               warning + "times of " + dir / "in" + ": Operation not permitted\n";
      EXPECT_EQ(r.err, expected);
      if (!quiet) {
        EXPECT_TRUE(IsCompleteRun(r.out, program.name, dir / "in")) << r.out;
      }
    }
  }
}

}  // namespace
}  // namespace kipp::test

// SPDX-License-Identifier: MIT
// Faults around the built programs, one row each: how the run ends (exit status, message), that
// the input is left as it was, and what the output holds afterwards. Then damaged archives: cut
// at every offset, every bit flipped, a forged data bit count.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/reference/literal_decoder.h"
#include "tests/support/random.h"
#include "tests/support/run.h"
#include "tests/support/spawn.h"

namespace kipp {
namespace {

namespace fs = std::filesystem;

enum class Program { kKipp, kUnkipp };

// How the input and the output stand before the run.
enum class Layout {
  kNewOutput,        // the input, and no file of the output's name
  kExistingOutput,   // the input, and an ordinary output file with old bytes
  kSameName,         // the output is the input's own name
  kHardLink,         // the output is a hard link to the input
  kSymbolicLink,     // the output is a symbolic link to the input
  kOutputDirectory,  // the output is an empty directory
  kOutputNoFolder,   // the output's folder does not exist
  kInputDirectory,   // the input is an empty directory
  kInputMissing,     // there is no input
  kOutputDevFull,    // the output is /dev/full: every write fails for want of space
  kSmallDevFull,     // the same for a small input, whose few bytes fail only at the end
  kOutputFifo,       // the output is a FIFO, whose reader comes a while after the program starts
  kInputFifo,        // the input is a FIFO that nothing writes
  kInputFifoLate,    // the input is a FIFO whose writer comes a while after the program starts
  kInputEmptyName,   // the input's name is empty
  kOutputEmptyName,  // the output's name is empty
  kLongOutputName,   // as kExistingOutput, the output's name over 3,000 characters long
};

// How the program is started.
enum class Launch {
  kPipe,             // standard input from a pipe holding `keys`, then closed
  kFileSizeLimit,    // as kPipe, with the files it writes limited to kFileSizeLimit bytes
  kTerminal,         // on a pseudo-terminal: `keys` typed, or `signal` sent, once it waits for a key
  kTerminalSuspend,  // as kTerminal, with Ctrl-Z and `fg` (see AtPrompt::suspend) before the keys
  kTerminalNoKey,    // on a pseudo-terminal, where no key is awaited and nothing is typed
  kClosedInput,      // as kPipe, but standard input closed
  kClosedStandard,   // standard input, output and error closed: only the status and files are seen
  kCloseFails,       // as kPipe, with the close of the output made to fail with EIO
};

// What the output holds afterwards.
enum class Output {
  kUntouched,    // the bytes it held before
  kAbsent,       // no file of that name
  kComplete,     // the whole result: the archive of the input, or the file it restores
  kLimitPrefix,  // the first kFileSizeLimit bytes of the whole result
  kDirectory,    // still an empty directory
  kDevice,       // a device, nothing to look at
  kFifoReader,   // a FIFO, whose reader got the whole result
};

constexpr rlim_t kFileSizeLimit = 4096;

struct Fault {
  std::string name;
  Program program;
  Layout layout;
  Launch launch;
  std::string keys;  // kPipe: standard input; kTerminal: typed at the prompt
  int signal = 0;    // kTerminal: sent at the prompt instead
  int status;
  // A piece of standard output (the screen, on a terminal) that must appear exactly once, and
  // whether the output ends with it. "{in}" and "{out}" stand for the names given.
  std::string shows;
  bool last;
  std::string stderr_is;  // standard error, exactly (not checked on a terminal)
  Output output;
};

std::ostream& operator<<(std::ostream& os, const Fault& fault) { return os << fault.name; }

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::size_t Occurrences(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// A file's state, to compare before and after a run.
struct Snapshot {
  bool exists = false;
  bool directory = false;
  std::string bytes;
  bool operator==(const Snapshot&) const = default;
};

Snapshot Take(const std::string& path) {
  Snapshot shot;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return shot;
  shot.exists = true;
  shot.directory = S_ISDIR(st.st_mode);
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) shot.bytes = test::ReadFile(path);
  if (shot.directory) {
    for (const auto& entry : fs::directory_iterator(path)) shot.bytes += entry.path().filename().string() + "\n";
  }
  return shot;
}

// Reads a FIFO as a program that comes late: opens it `delay` after it is made, then reads
// until the FIFO's writer has closed it, or until Stop() once no writer has come.
class LateReader {
 public:
  LateReader(const std::string& path, std::chrono::milliseconds delay)
      : thread_([this, path, delay] { Read(path, delay); }) {}
  ~LateReader() { Stop(); }

  // What was read, once no more can come: call after the writer has ended.
  const std::string& Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return bytes_;
  }

 private:
  void Read(const std::string& path, std::chrono::milliseconds delay) {
    std::this_thread::sleep_for(delay);
    // Not blocking in open: no writer may ever come.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return;
    while (true) {
      pollfd poll_fd = {fd, POLLIN, 0};
      bool last = stop_;  // after the writer has ended, what is left is read once more
      poll(&poll_fd, 1, 20);
      char block[65536];
      ssize_t n;
      while ((n = read(fd, block, sizeof block)) > 0) bytes_.append(block, static_cast<std::size_t>(n));
      // 0: a writer came and has closed its end (or, once stopped, none is left).
      if ((n == 0 && (poll_fd.revents & POLLHUP) != 0) || last) break;
    }
    close(fd);
  }

  std::string bytes_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Writes a FIFO as a program that comes late: opens it `delay` after it is made, once a reader
// has it open, and writes `bytes` into it; gives up when Stop() comes first.
class LateWriter {
 public:
  LateWriter(const std::string& path, std::string bytes, std::chrono::milliseconds delay)
      : bytes_(std::move(bytes)), thread_([this, path, delay] { Write(path, delay); }) {}
  ~LateWriter() { Stop(); }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Write(const std::string& path, std::chrono::milliseconds delay) {
    std::this_thread::sleep_for(delay);
    int fd = -1;
    // Not blocking in open: the reader may never come (ENXIO until it does).
    while (!stop_ && (fd = open(path.c_str(), O_WRONLY | O_NONBLOCK)) < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd < 0) return;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::size_t written = 0;
    while (written < bytes_.size()) {
      ssize_t n = write(fd, bytes_.data() + written, bytes_.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    close(fd);
  }

  std::string bytes_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The name of `file` in `dir` under folders of 250 characters, over 3,000 characters in all,
// with the folders made.
std::string LongName(const fs::path& dir, const std::string& file) {
  fs::path path = dir;
  for (char c = 'a'; c < 'a' + 12; ++c) path /= std::string(250, c);
  fs::create_directories(path);
  return (path / file).string();
}

class FaultMatrix : public ::testing::TestWithParam<Fault> {
 protected:
  // A text of 64 KiB with a skewed spread of byte values, and its archive: both outputs are
  // well past kFileSizeLimit and past one block of every buffer on the way to the file.
  static void SetUpTestSuite() {
    std::string text;
    std::uint32_t x = 12345;
    while (text.size() < 65536) {
      x = x * 1103515245u + 12345u;
      unsigned pick = (x >> 16) % 100;
      text += pick < 60 ? static_cast<char>('a' + pick % 26) : pick < 90 ? ' ' : static_cast<char>(pick * 7);
    }
    test::TempDir dir;
    std::string in = dir.Write("text", text);
    test::RunResult k = test::Run(test::KippPath(), {in, dir / "archive"});
    ASSERT_EQ(k.status, 0) << k.out;
    text_ = new std::string(text);
    archive_ = new std::string(test::ReadFile(dir / "archive"));
    test::RunResult small = test::Run(test::KippPath(), {dir.Write("small", "aab"), dir / "small.kipp"});
    ASSERT_EQ(small.status, 0) << small.out;
    small_archive_ = new std::string(test::ReadFile(dir / "small.kipp"));
  }
  static void TearDownTestSuite() {
    delete text_;
    delete archive_;
    delete small_archive_;
  }

  static std::string* text_;
  static std::string* archive_;
  static std::string* small_archive_;  // of "aab"
};

std::string* FaultMatrix::text_ = nullptr;
std::string* FaultMatrix::archive_ = nullptr;
std::string* FaultMatrix::small_archive_ = nullptr;

TEST_P(FaultMatrix, Row) {
  const Fault& fault = GetParam();
  const bool kipp = fault.program == Program::kKipp;
  const bool small = fault.layout == Layout::kSmallDevFull;
  const std::string small_text = "aab";
  const std::string& text = small ? small_text : *text_;
  const std::string& archive = small ? *small_archive_ : *archive_;
  const std::string& input_bytes = kipp ? text : archive;
  const std::string& result_bytes = kipp ? archive : text;

  test::TempDir dir;
  std::string in = dir / "input";
  std::string out = dir / "output";
  switch (fault.layout) {
    case Layout::kInputDirectory:
      fs::create_directory(in);
      break;
    case Layout::kInputMissing:
      break;
    case Layout::kInputFifo:
    case Layout::kInputFifoLate:
      ASSERT_EQ(mkfifo(in.c_str(), 0600), 0);
      break;
    case Layout::kInputEmptyName:
      in = "";
      break;
    default:
      test::WriteFile(in, input_bytes);
  }
  switch (fault.layout) {
    case Layout::kExistingOutput:
      test::WriteFile(out, "old output\n");
      break;
    case Layout::kSameName:
      out = in;
      break;
    case Layout::kHardLink:
      ASSERT_EQ(link(in.c_str(), out.c_str()), 0);
      break;
    case Layout::kSymbolicLink:
      fs::create_symlink(in, out);
      break;
    case Layout::kOutputDirectory:
      fs::create_directory(out);
      break;
    case Layout::kOutputNoFolder:
      out = dir / "missing/output";
      break;
    case Layout::kOutputDevFull:
    case Layout::kSmallDevFull:
      out = "/dev/full";
      break;
    case Layout::kOutputFifo:
      ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
      break;
    case Layout::kOutputEmptyName:
      out = "";
      break;
    case Layout::kLongOutputName:
      out = LongName(dir.path(), "output");
      test::WriteFile(out, "old output\n");
      break;
    default:
      break;
  }
  const Snapshot input_before = Take(in);
  const Snapshot output_before = Take(out);

  const std::string program = kipp ? test::KippPath() : test::UnkippPath();
  std::optional<LateReader> reader;
  if (fault.layout == Layout::kOutputFifo) reader.emplace(out, std::chrono::milliseconds(300));
  std::optional<LateWriter> writer;
  if (fault.layout == Layout::kInputFifoLate) writer.emplace(in, input_bytes, std::chrono::milliseconds(300));
  int status = -1;
  std::string screen, errors;
  auto take = [&](const test::RunResult& r) {
    status = r.status;
    screen = r.out;
    errors = r.err;
  };
  test::RunOptions options;
  options.input = fault.keys;
  switch (fault.launch) {
    case Launch::kPipe:
      take(test::Run(program, {in, out}, fault.keys, {}, 20));
      break;
    case Launch::kClosedInput:
      options.closed = {STDIN_FILENO};
      take(test::RunWith(program, {in, out}, options));
      break;
    case Launch::kClosedStandard:
      options.closed = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
      take(test::RunWith(program, {in, out}, options));
      break;
    case Launch::kCloseFails: {
      const char* asan = std::getenv("ASAN_OPTIONS");
      options.environment = {
          std::string("LD_PRELOAD=") + KIPP_CLOSE_SHIM, "KIPP_TEST_FAIL_CLOSE=" + out,
          // A sanitizer build wants its runtime first among the loaded libraries.
          std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"};
      take(test::RunWith(program, {in, out}, options));
      break;
    }
    case Launch::kFileSizeLimit: {
      test::RunResult r = test::RunWithFileSizeLimit(program, {in, out}, kFileSizeLimit, fault.keys, 20);
      status = r.status;
      screen = r.out;
      errors = r.err;
      break;
    }
    case Launch::kTerminal:
    case Launch::kTerminalSuspend:
    case Launch::kTerminalNoKey: {
      const bool suspend = fault.launch == Launch::kTerminalSuspend;
      test::TerminalResult r = test::RunOnTerminal(program, {in, out}, {fault.keys, fault.signal, suspend, ""}, 20);
      status = r.status;
      screen = Replace(r.screen, "\r\n", "\n");
      if (fault.launch == Launch::kTerminalNoKey) {
        EXPECT_FALSE(r.prompted) << "the program waited for a key";
      } else {
        EXPECT_TRUE(r.prompted) << "the program never waited for a key";
      }
      if (suspend) {
        EXPECT_TRUE(r.stopped) << "Ctrl-Z did not stop the program";
        EXPECT_TRUE(test::SameTerminalSettings(r.before, r.while_stopped))
            << "the terminal's settings were not restored while the program was stopped";
        EXPECT_TRUE(r.prompted_again) << "the program did not wait for one key again once continued";
      }
      EXPECT_TRUE(test::SameTerminalSettings(r.before, r.after)) << "the terminal's settings were not restored";
      EXPECT_EQ(r.after.c_lflag & (ICANON | ECHO), r.before.c_lflag & (ICANON | ECHO));
      break;
    }
  }
  const bool terminal = fault.launch == Launch::kTerminal || fault.launch == Launch::kTerminalSuspend ||
                        fault.launch == Launch::kTerminalNoKey;
  const bool seen = fault.launch != Launch::kClosedStandard;

  EXPECT_EQ(status, fault.status) << screen << errors;
  if (seen) {
    std::string shows = Replace(Replace(fault.shows, "{in}", in), "{out}", out);
    EXPECT_EQ(Occurrences(screen, shows), 1u) << "expected once: " << shows << "\nin:\n" << screen;
    if (fault.last) {
      EXPECT_TRUE(screen.ends_with(shows)) << screen;
    }
    if (status == 0) {
      EXPECT_TRUE(screen.find("\nTime:") != std::string::npos && screen.ends_with("\n")) << screen;
    } else {
      EXPECT_EQ(screen.find("\nTime:"), std::string::npos) << screen;
    }
  }
  if (seen && !terminal) {
    EXPECT_EQ(errors, Replace(Replace(fault.stderr_is, "{in}", in), "{out}", out));
  }

  EXPECT_EQ(Take(in), input_before) << "the input changed";
  Snapshot output_after = Take(out);
  switch (fault.output) {
    case Output::kUntouched:
      EXPECT_EQ(output_after, output_before) << "the output changed";
      break;
    case Output::kAbsent:
      EXPECT_FALSE(output_after.exists);
      break;
    case Output::kComplete:
      EXPECT_TRUE(output_after.bytes == result_bytes) << "the output is not the whole result";
      break;
    case Output::kLimitPrefix:
      EXPECT_EQ(output_after.bytes.size(), kFileSizeLimit);
      EXPECT_TRUE(result_bytes.starts_with(output_after.bytes)) << "the output is not the result's beginning";
      break;
    case Output::kDirectory:
      EXPECT_TRUE(output_after.directory);
      EXPECT_EQ(output_after, output_before);
      break;
    case Output::kDevice:
      break;
    case Output::kFifoReader:
      EXPECT_TRUE(reader->Stop() == result_bytes)
          << "the FIFO's reader got " << reader->Stop().size() << " bytes of " << result_bytes.size();
      break;
  }
}

std::vector<Fault> Faults() {
  std::vector<Fault> rows;
  for (Program program : {Program::kKipp, Program::kUnkipp}) {
    std::string p = program == Program::kKipp ? "Kipp" : "Unkipp";
    auto row = [&](std::string name, Layout layout, Launch launch, std::string keys, int signal, int status,
                   std::string shows, bool last, std::string stderr_is, Output output) {
      rows.push_back({p + name, program, layout, launch, std::move(keys), signal, status, std::move(shows), last,
                      std::move(stderr_is), output});
    };
    const std::string same = "\n{in} and {out} are the same file: nothing done";
    const std::string question = "\n{out} file exists. Overwrite(y/n)";
    const std::string unchanged = "\n{out} left unchanged";

    // Input and output one file: refused before anything is asked or truncated.
    row("SameName", Layout::kSameName, Launch::kPipe, "y", 0, 1, same, true, "", Output::kUntouched);
    row("HardLink", Layout::kHardLink, Launch::kPipe, "y", 0, 1, same, true, "", Output::kUntouched);
    row("SymbolicLink", Layout::kSymbolicLink, Launch::kPipe, "y", 0, 1, same, true, "", Output::kUntouched);

    // Files that cannot be opened.
    row("OutputDirectory", Layout::kOutputDirectory, Launch::kPipe, "", 0, 1, "\n{in} opened successfully", true,
        "{out}: Is a directory\n", Output::kDirectory);
    row("OutputFolderMissing", Layout::kOutputNoFolder, Launch::kPipe, "", 0, 1, "\n{in} opened successfully", true,
        "{out}: No such file or directory\n", Output::kAbsent);
    row("InputDirectory", Layout::kInputDirectory, Launch::kPipe, "", 0, 1, "\nUsage:", false, "{in}: Is a directory\n",
        Output::kAbsent);
    row("InputMissing", Layout::kInputMissing, Launch::kPipe, "", 0, 1, "\nUsage:", false,
        "{in}: No such file or directory\n", Output::kAbsent);

    // Writes that fail.
    row("OutputDevFull", Layout::kOutputDevFull, Launch::kPipe, "", 0, 1,
        "\nError writing {out}: No space left on device", true, "", Output::kDevice);
    row("SmallOutputDevFull", Layout::kSmallDevFull, Launch::kPipe, "", 0, 1,
        "\nError writing {out}: No space left on device", true, "", Output::kDevice);
    row("PastFileSizeLimit", Layout::kNewOutput, Launch::kFileSizeLimit, "", 0, 1,
        "\nError writing {out}: File too large", true, "", Output::kLimitPrefix);

    // The overwrite question with a pipe on standard input and no terminal: the key comes from
    // the keyboard alone, so none comes, and the pipe's bytes are no answer.
    for (const char* keys : {"n", "N", "y", "\n", "q"}) {
      row(std::string("PipeKeyIsNoAnswer") + (keys[0] == '\n' ? "Enter" : keys), Layout::kExistingOutput, Launch::kPipe,
          keys, 0, 1, question + unchanged, true, "", Output::kUntouched);
    }
    row("AnswerNone", Layout::kExistingOutput, Launch::kPipe, "", 0, 1, question + unchanged, true, "",
        Output::kUntouched);
    row("NoQuestionForNewOutput", Layout::kNewOutput, Launch::kPipe, "n", 0, 0, "\n{in} opened successfully", false, "",
        Output::kComplete);

    // The question on a terminal: the key counts without Enter, and whatever ends the wait, the
    // terminal's settings are put back.
    row("TerminalKeyN", Layout::kExistingOutput, Launch::kTerminal, "n", 0, 1, question + "n", true, "",
        Output::kUntouched);
    row("TerminalKeyY", Layout::kExistingOutput, Launch::kTerminal, "y", 0, 0, question + "y", false, "",
        Output::kComplete);
    row("TerminalCtrlC", Layout::kExistingOutput, Launch::kTerminal, "\x03", 0, 1, question + unchanged, false, "",
        Output::kUntouched);
    row("TerminalCtrlBackslash", Layout::kExistingOutput, Launch::kTerminal, "\x1c", 0, 1, question + unchanged, false,
        "", Output::kUntouched);
    row("TerminalTerminate", Layout::kExistingOutput, Launch::kTerminal, "", SIGTERM, 1, question + unchanged, false,
        "", Output::kUntouched);
    row("TerminalHangUp", Layout::kExistingOutput, Launch::kTerminal, "", SIGHUP, 1, question + unchanged, false, "",
        Output::kUntouched);
    // The whole name in the message, however long.
    row("TerminalCtrlCLongName", Layout::kLongOutputName, Launch::kTerminal, "\x03", 0, 1, question + unchanged, false,
        "", Output::kUntouched);
    // Any other signal whose default action ends the process ends it so, the terminal restored.
    const std::pair<const char*, int> ending[] = {{"User1", SIGUSR1},
                                                  {"User2", SIGUSR2},
                                                  {"Alarm", SIGALRM},
                                                  {"BrokenPipe", SIGPIPE},
                                                  {"RealTime", SIGRTMIN + 1}};
    for (const auto& [name, signal] : ending) {
      row(std::string("TerminalSignal") + name, Layout::kExistingOutput, Launch::kTerminal, "", signal, 128 + signal,
          question, true, "", Output::kUntouched);
    }
    // Ctrl-Z gives the terminal back as it was; after `fg` the question takes one key again.
    row("TerminalSuspendThenKeyN", Layout::kExistingOutput, Launch::kTerminalSuspend, "n", 0, 1, question + "n", true,
        "", Output::kUntouched);
    row("TerminalSuspendThenKeyY", Layout::kExistingOutput, Launch::kTerminalSuspend, "y", 0, 0, question + "y", false,
        "", Output::kComplete);

    // Reports on standard error begin a line of their own on the terminal that standard output
    // shares, and only one.
    row("TerminalOutputDirectory", Layout::kOutputDirectory, Launch::kTerminalNoKey, "", 0, 1,
        "\n{in} opened successfully\n{out}: Is a directory\n", true, "", Output::kDirectory);
    row("TerminalInputMissing", Layout::kInputMissing, Launch::kTerminalNoKey, "", 0, 1,
        " inputfile outputfile\n{in}: No such file or directory\n", true, "", Output::kAbsent);

    // Standard descriptors closed at the start: no file of the run takes their numbers, and a
    // closed standard input gives no key.
    row("ClosedInputGivesNoKey", Layout::kExistingOutput, Launch::kClosedInput, "", 0, 1, question + unchanged, true,
        "", Output::kUntouched);
    row("ClosedStandardDescriptors", Layout::kNewOutput, Launch::kClosedStandard, "", 0, 0, "", false, "",
        Output::kComplete);

    // FIFOs: an output waits for its reader and is written as a pipe. kipp, which reads its
    // input twice, refuses an input FIFO at once; unkipp waits for its writer and reads it as
    // a pipe.
    row("OutputFifo", Layout::kOutputFifo, Launch::kPipe, "", 0, 0, "\n{in} opened successfully", false, "",
        Output::kFifoReader);
    if (program == Program::kKipp) {
      row("InputFifoWithoutWriter", Layout::kInputFifo, Launch::kPipe, "", 0, 1, "\nUsage:", false,
          "{in}: not a seekable file (kipp reads its input twice)\n", Output::kAbsent);
    } else {
      row("InputFifoWaitsForItsWriter", Layout::kInputFifoLate, Launch::kPipe, "", 0, 0,
          "\n{in} opened successfully\nHeader is ZEPR ", false, "", Output::kComplete);
    }

    // Empty names are named.
    row("InputEmptyName", Layout::kInputEmptyName, Launch::kPipe, "", 0, 1, "\nUsage:", false,
        "'': No such file or directory\n", Output::kAbsent);
    row("OutputEmptyName", Layout::kOutputEmptyName, Launch::kPipe, "", 0, 1, "\n{in} opened successfully", true,
        "'': No such file or directory\n", Output::kAbsent);

    // A close that fails (a file system that reports a failed write only then) fails the run.
    row("CloseFails", Layout::kNewOutput, Launch::kCloseFails, "", 0, 1, "\nError writing {out}: Input/output error",
        true, "", Output::kComplete);
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Programs, FaultMatrix, ::testing::ValuesIn(Faults()),
                         [](const ::testing::TestParamInfo<Fault>& info) { return info.param.name; });

// Damaged archives. What unkipp must leave behind is what the literal reference decoder
// computes from the decoder's rules: the same console text, the same restored bytes (also those
// decoded before a failure), a note on standard error exactly when the bit stream ran dry, and
// status 0 only for a complete run. The production decoder runs in-process for every case and
// the built program for a sample of them, each run bounded in time.

// The production decoder in-process against the reference: empty when they agree, else what
// differs.
std::string Difference(const std::string& archive, const reference::DecodeOutcome& expected) {
  reference::DecodeOutcome got = reference::ProductionDecode(archive);
  std::string differs;
  if (got.ok != expected.ok) differs += " status";
  if (got.note != expected.note) differs += " note '" + got.note + "', expected '" + expected.note + "'";
  if (got.console != expected.console) differs += " console:\n" + got.console + "\nexpected:\n" + expected.console;
  if (got.output != expected.output) {
    differs +=
        " output: " + std::to_string(got.output.size()) + " bytes, expected " + std::to_string(expected.output.size());
  }
  return differs.empty() ? differs
                         : "archive of " + std::to_string(archive.size()) + " bytes (" +
                               test::Hex(archive.substr(0, 16)) + " ...):" + differs;
}

// The built program on `archive` against the reference: status, standard output after the
// frame's lines, standard error, and the restored file.
void ExpectProgramAsReference(const std::string& archive, const reference::DecodeOutcome& expected,
                              const std::string& what) {
  test::TempDir dir;
  std::string in = dir.Write("archive", archive);
  std::string out = dir / "restored";
  test::RunResult r = test::Run(test::UnkippPath(), {in, out}, "", {}, 10);
  ASSERT_TRUE(r.status == 0 || r.status == 1) << what << ": status " << r.status;
  EXPECT_EQ(r.status, expected.ok ? 0 : 1) << what;
  std::string opened = "\n" + in + " opened successfully";
  std::size_t at = r.out.find(opened);
  ASSERT_NE(at, std::string::npos) << what << ": " << r.out;
  std::string phases = r.out.substr(at + opened.size());
  if (expected.ok) {
    EXPECT_TRUE(phases.starts_with(expected.console + "\nTime:")) << what << ": " << phases;
  } else {
    EXPECT_EQ(phases, expected.console) << what;
  }
  EXPECT_EQ(reference::NoteReason(r.err, in), expected.note) << what;
  EXPECT_TRUE(test::ReadFile(out) == expected.output) << what;
}

// A sample archive, and damaged copies of it.
class DamagedArchive : public ::testing::Test {
 protected:
  // An archive of more than 10,000 bits: every byte value twice and a few of them more often,
  // shuffled, so that the codes run from 4 to 9 bits and the table has all 256 entries.
  static void SetUpTestSuite() {
    std::string text;
    for (int round = 0; round < 2; ++round) {
      for (int value = 0; value < 256; ++value) text += static_cast<char>(value);
    }
    text +=
        std::string(40, 'e') + std::string(24, 't') + std::string(16, 'a') + std::string(12, 'o') + std::string(8, 'n');
    test::SplitMix64 shuffle(1);
    std::shuffle(text.begin(), text.end(), shuffle);
    test::TempDir dir;
    test::RunResult k = test::Run(test::KippPath(), {dir.Write("text", text), dir / "archive"});
    ASSERT_EQ(k.status, 0) << k.out;
    text_ = new std::string(text);
    archive_ = new std::string(test::ReadFile(dir / "archive"));
  }
  static void TearDownTestSuite() {
    delete text_;
    delete archive_;
  }

  static std::string* text_;
  static std::string* archive_;
};

std::string* DamagedArchive::text_ = nullptr;
std::string* DamagedArchive::archive_ = nullptr;

TEST_F(DamagedArchive, SampleIsLargeAndRestores) {
  ASSERT_GE(archive_->size() * 8, 10000u);
  ASSERT_EQ(static_cast<unsigned char>((*archive_)[8]), 0xFF) << "256 table entries";
  reference::DecodeOutcome whole = reference::ReferenceDecode(*archive_);
  EXPECT_TRUE(whole.ok);
  EXPECT_TRUE(whole.output == *text_);
  ExpectProgramAsReference(*archive_, whole, "the whole archive");
}

// The reference's outcome for each archive, with the decoder in-process checked against it on
// every one, on all cores (the cases are many and each runs the slow reference). Adds a failure
// for each of the first few archives where the two differ.
std::vector<reference::DecodeOutcome> ExpectAllAsReference(const std::vector<std::string>& archives,
                                                           const std::string& what) {
  const std::size_t count = archives.size();
  std::vector<reference::DecodeOutcome> outcomes(count);
  std::vector<std::string> failures(count);
  unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      for (std::size_t i = w; i < count; i += workers) {
        try {
          outcomes[i] = reference::ReferenceDecode(archives[i]);
          failures[i] = Difference(archives[i], outcomes[i]);
        } catch (const std::exception& error) {
          failures[i] = error.what();
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  int reported = 0;
  for (std::size_t i = 0; i < count && reported < 5; ++i) {
    if (failures[i].empty()) continue;
    ADD_FAILURE() << what << " " << i << ": " << failures[i];
    ++reported;
  }
  return outcomes;
}

// The cases to run the built program on: the first `head`, the first of each kind of outcome
// (complete, a note, or the last line of the console with its numbers and dots left out), and
// every `spread`-th.
std::vector<std::size_t> ProgramSample(const std::vector<reference::DecodeOutcome>& outcomes, std::size_t head,
                                       std::size_t spread) {
  std::set<std::string> kinds;
  std::vector<std::size_t> sample;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const reference::DecodeOutcome& o = outcomes[i];
    std::string last = o.console.substr(o.console.rfind('\n') + 1);
    std::erase_if(last, [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
    std::string kind = std::to_string(o.ok) + o.note + last;
    if (kinds.insert(kind).second || i < head || i % spread == 0) sample.push_back(i);
  }
  return sample;
}

// The bit of a whole archive where its code table ends, counted from the file's first bit.
std::size_t TableEnd(const std::string& archive) {
  auto field = [&](std::size_t bit, int length) {
    std::uint32_t value = 0;
    for (int k = 0; k < length; ++k, ++bit) {
      value = value << 1 | ((static_cast<unsigned char>(archive.at(bit / 8)) >> (7 - bit % 8)) & 1u);
    }
    return value;
  };
  std::size_t bit = 8 * 9;
  for (int entry = 0; entry <= static_cast<unsigned char>(archive.at(8)); ++entry) bit += 16 + field(bit + 8, 8);
  return bit;
}

// Cut after every byte offset: the run fails, and the bytes restored begin the text. A cut
// inside the code table ends the run there, before the decoding meter, with its note.
TEST_F(DamagedArchive, CutAtEveryOffset) {
  std::vector<std::string> archives;
  for (std::size_t size = 0; size < archive_->size(); ++size) archives.push_back(archive_->substr(0, size));
  std::vector<reference::DecodeOutcome> outcomes = ExpectAllAsReference(archives, "cut to");
  const std::size_t table_end = TableEnd(*archive_);
  for (std::size_t size = 0; size < archives.size(); ++size) {
    ASSERT_FALSE(outcomes[size].ok) << "cut to " << size;
    ASSERT_TRUE(text_->starts_with(outcomes[size].output)) << "cut to " << size;
    if (size > 9 && 8 * size < table_end) {
      ASSERT_EQ(outcomes[size].note, reference::kEndsInsideTable) << "cut to " << size;
      ASSERT_EQ(outcomes[size].console.find("\nDecoding data"), std::string::npos) << "cut to " << size;
    }
  }
  for (std::size_t size : ProgramSample(outcomes, 16, 64)) {
    ExpectProgramAsReference(archives[size], outcomes[size], "cut to " + std::to_string(size));
  }
}

// With standard input, output and error closed at the start, what the program prints goes
// nowhere: not into the restored file, which would otherwise take descriptor 1 and get the
// console text when a failure flushes it before its note.
TEST_F(DamagedArchive, ClosedStandardDescriptorsKeepTheConsoleOutOfTheOutput) {
  struct Case {
    const char* name;
    std::size_t size;  // of the archive's beginning
  };
  const Case cases[] = {
      {"whole", archive_->size()}, {"cut in the table", 11}, {"cut in the data", archive_->size() / 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string archive = archive_->substr(0, c.size);
    reference::DecodeOutcome expected = reference::ReferenceDecode(archive);
    test::TempDir dir;
    std::string in = dir.Write("archive", archive);
    std::string out = dir / "restored";
    test::RunOptions options;
    options.closed = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    test::RunResult r = test::RunWith(test::UnkippPath(), {in, out}, options);
    EXPECT_EQ(r.status, expected.ok ? 0 : 1);
    EXPECT_TRUE(test::ReadFile(out) == expected.output)
        << "the restored file holds " << test::ReadFile(out).size() << " bytes, not " << expected.output.size();
  }
}

// Every single bit of the archive flipped in turn.
TEST_F(DamagedArchive, EverySingleBitFlip) {
  std::vector<std::string> archives;
  for (std::size_t bit = 0; bit < archive_->size() * 8; ++bit) {
    std::string flipped = *archive_;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (0x80 >> (bit % 8)));
    archives.push_back(std::move(flipped));
  }
  std::vector<reference::DecodeOutcome> outcomes = ExpectAllAsReference(archives, "flipped bit");
  for (std::size_t bit : ProgramSample(outcomes, 0, 512)) {
    ExpectProgramAsReference(archives[bit], outcomes[bit], "flipped bit " + std::to_string(bit));
  }
}

// A header claiming 2^32 - 1 data bits on small archives: the run ends as soon as the bit stream
// runs dry, with what was decoded up to there.
TEST_F(DamagedArchive, ForgedDataBitCount) {
  struct Case {
    const char* name;
    std::string archive;
  };
  std::string sample = *archive_;
  const Case cases[] = {
      {"aab", std::string("ZEPR\x03\0\0\0\x01\x61\x01\xB1\x00\xB0", 14)},
      {"aaaa", std::string("ZEPR\x04\0\0\0\0\x61\x01\x00", 12)},
      {"table only", std::string("ZEPR\0\0\0\0\x01\x61\x01\xB1\x00\x80", 14)},
      {"the sample", sample},
  };
  for (const Case& c : cases) {
    std::string forged = c.archive;
    forged.replace(4, 4, "\xFF\xFF\xFF\xFF");
    reference::DecodeOutcome expected = reference::ReferenceDecode(forged);
    EXPECT_FALSE(expected.ok) << c.name;
    EXPECT_LE(expected.output.size(), forged.size() * 8) << c.name;
    EXPECT_EQ(Difference(forged, expected), "") << c.name;
    ExpectProgramAsReference(forged, expected, c.name);
  }
}

}  // namespace
}  // namespace kipp

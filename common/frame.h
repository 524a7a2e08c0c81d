// SPDX-License-Identifier: MIT
// The console frame around each program's phases: the clock, the command line, the banner, the
// two files with the overwrite question, the failure exit and the time line.
//
// A program's main reads as
//   Frame frame(kKippFrame, argc, argv);
//   return frame.Run(&Work);
// where Work runs the phases over frame.files() and returns their Status; Run opens the files
// before it and ends the run after it, once for each name in the many-names form.
//
// The two-name form (no option) prints its console text on standard output, or on standard
// error where the output file is standard output's own file, so that the data is never mixed
// with it. With -c or the output "-" the data is standard output and the text goes to standard
// error; with -q there is no text, and a failure is one line on standard error that begins
// with the program's name.
//
// The many-names form (-k, --rm, -l, or -c or -t with several names) runs over every name the
// same frame that a single file has, its errors, signals, permissions and times included, and
// is quiet: nothing on success, a failure one line on standard error; -v adds a line for each
// file. It goes on past a failed name and ends with status 1 if any failed.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/coders.h"
#include "common/console.h"
#include "common/jobs.h"
#include "common/meter.h"
#include "common/options.h"
#include "common/status.h"
#include "common/terminal.h"

namespace kipp {

struct FrameSettings {
  const char* program;  // "kipp" or "unkipp", for the usage line and notes
  // kipp: why a named input that cannot be read from a given position (a pipe, a terminal) is
  // refused; standard input is then kept whole for the two passes. nullptr (unkipp): such an
  // input is read as a stream.
  const char* needs_seeking;
  // unkipp: -t exists. kipp, which writes archives, writes none to a terminal unless forced.
  bool decodes;
};

inline constexpr FrameSettings kKippFrame = {"kipp", "kipp reads its input twice", false};
inline constexpr FrameSettings kUnkippFrame = {"unkipp", nullptr, true};

// How the phases read the input.
enum class InputKind {
  kFile,    // by offset, from input_base on: a regular file, or another one that can be sought
  kStream,  // in order as it comes: a pipe, a FIFO, a socket
  kMemory,  // standard input read whole into input_bytes
};

// The files of a run: the names as messages show them and their streams.
struct Files {
  const char* Input = nullptr;    // as typed; "standard input" for "-"
  const char* Output = nullptr;   // as typed; "standard output" for "-"; null when none is written
  std::FILE* hfInput = nullptr;   // null for kMemory
  std::FILE* hfOutput = nullptr;  // null when none is written (unkipp -t)
  InputKind input_kind = InputKind::kFile;
  std::uint64_t input_base = 0;
  std::vector<std::uint8_t> input_bytes;
  // The data goes to standard output as a filter's does: a reader that leaves ends the run by
  // SIGPIPE (FileSink::EndOnBrokenPipe).
  bool output_is_filter = false;
  // The meters' reference; when not given, the file named Input.
  std::optional<MeterReference> input_size;
  // Set by the phases at their end, for -v and -l: the bytes read of the input and written
  // (or, with no output, restored).
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  // Where the meters are drawn when not on the console: -v of the many-names form on a
  // terminal's standard error. Null: on the console.
  Console* meters = nullptr;
  Console& MeterConsole(Console& console) const { return meters != nullptr ? *meters : console; }
  // -l: the line the phases made for the listing, after its numbers; a failure's is its damage.
  std::string listing;

  MeterReference InputReference() const { return input_size ? *input_size : MeterReference{Input}; }
};

class Frame {
 public:
  // Reads the clock and the command line, and writes the banner and the usage line; or, for
  // -h, -V and a command line that is wrong, what they print, and the run has ended.
  Frame(const FrameSettings& settings, int argc, char** argv);
  ~Frame();

  // Checks the names and opens the two files, asking before an existing output file is
  // replaced. Returns false, after its message, when the run ends here: status() is then its
  // exit status.
  bool Open();
  int status() const { return ended_ < 0 ? 1 : ended_; }

  Console& console() { return quiet() ? static_cast<Console&>(silent_) : *console_; }
  Files& files() { return files_; }
  // -T: the threads the coder may use, 0 for the processors.
  unsigned threads() const { return line_.threads; }
  // -C: the archives written are followed by a check trailer.
  bool check() const { return line_.check; }
  // The coders, kept from one name to the next.
  Coders& coders() { return coders_; }
  // Whether the run restores (unkipp; kipp -d, -t, -l), and whether it lists (-l).
  bool decodes() const { return settings_.decodes; }
  bool lists() const { return line_.list; }
  bool verbose() const { return line_.verbose; }
  const char* program() const { return settings_.program; }

  // The whole run: the files opened, `work` run on them, and the run ended as Finish or Fail
  // end it; in the many-names form, for each name in turn. Returns the exit status.
  int Run(Status (*work)(Frame&));

  // Ends a failed run: writes the failure's message (and its note on standard error), closes
  // both files and returns the exit status 1.
  int Fail(const Status& status);

  // Ends a complete run: gives the output the input's permissions and times, closes both files,
  // then writes the time line and returns 0; or, when the output's last bytes cannot be written
  // or its close fails (a file system may report a failed write only then), writes a message
  // naming the output file and returns 1.
  int Finish();

 private:
  bool quiet() const { return line_.quiet || many_; }
  bool NamesAreRight();
  // The many-names form's rules: which options go together.
  bool ManyNamesAreRight();
  // Opens the files of one job of the many-names form.
  bool OpenJob(const char* input, const char* output);
  // After a complete job: -v's line, --rm's removal of the input. False when that fails.
  bool AfterJob();
  // The header line of -l.
  void PrintListHeader();
  void PrintUsage();
  void PrintHelp();
  // A failure of the command line: one line on standard error.
  void CommandLineError(const std::string& error);
  // A failure's message: on the console after a newline; with -q, a line on standard error.
  void Message(const std::string& text);
  // The report "<name>: <reason>" on standard error; with -q, after the program's name.
  void Report(const char* name, const char* reason = nullptr);
  // Opens the input and decides how it is read; false after its report.
  bool OpenInput();
  // Whether the existing output may be replaced: -f, or the answer to the question.
  bool MayReplace();
  // Reads standard input whole for the two passes of kipp.
  bool KeepInput();
  bool OpenOutputFile();
  // The output's final mode, from the input's (else the mode a new file gets, or the one it
  // had); and on a complete run the input's times.
  void CopyMetadata(bool complete);
  bool CloseOutput();
  // Closes both files; reports a failure to write the output's last bytes unless a write
  // failure of the output has been reported already.
  void CloseFiles(bool write_failure_reported = false);

  FrameSettings settings_;
  bool many_ = false;  // the many-names form
  std::chrono::steady_clock::time_point tstart_;
  CommandLine line_;
  int ended_ = -1;                     // the exit status once the run has ended in the constructor
  const char* input_name_ = nullptr;   // as typed
  const char* output_name_ = nullptr;  // as typed; "-" for -c
  std::optional<FileConsole> console_;
  NullConsole silent_;
  Files files_;
  std::vector<Job> jobs_;
  Coders coders_{0};  // the many-names form's, which the names of files_ point into
  struct stat input_stat_ = {};
  unsigned closed_at_start_ = 0;          // standard descriptors closed at the start, as bits
  bool input_is_standard_input_ = false;  // the data comes from the descriptor of the keys
  bool output_is_named_file_ = false;     // a regular file opened by its name
  OpenedOutput opened_output_;
  mode_t umask_ = 022;
};

// A failure as a quiet run reports it: one line (without its newline) that begins with the
// program's name, then the file the message is about where the message names none, then the
// message; the note where there is no message.
std::string QuietLine(const char* program, const Status& status);

// The message of a failed write or read of the named file, with the system's reason: `error`,
// or errno.
Status WriteFailure(const char* name, int error);
Status ReadFailure(const char* name, int error);
inline Status WriteFailure(const char* name) { return WriteFailure(name, errno); }
inline Status ReadFailure(const char* name) { return ReadFailure(name, errno); }

}  // namespace kipp

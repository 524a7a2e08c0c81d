// SPDX-License-Identifier: MIT
// The console frame around each program's phases: the clock, the banner, the arguments, the
// two files with the overwrite question, the failure exit and the time line.
//
// A program's main reads as
//   Frame frame(kKippFrame, argc, argv);
//   if (!frame.Open()) return 1;
//   ... phases, each returning a Status ...
//   return status.ok() ? frame.Finish() : frame.Fail(status);
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "common/console.h"
#include "common/status.h"

namespace kipp {

struct FrameSettings {
  const char* program;      // "kipp" or "unkipp", for the usage line and notes
  // Why an input that cannot be read from a given position (a pipe, a terminal) is refused.
  const char* needs_seeking;
};

inline constexpr FrameSettings kKippFrame = {"kipp", "kipp reads its input twice"};
// unkipp reads the archive from given positions for now; it is refused the same way.
inline constexpr FrameSettings kUnkippFrame = {"unkipp", "unkipp seeks in the archive"};

// The files of a run: the names as typed and their streams.
struct Files {
  const char* Input = nullptr;
  const char* Output = nullptr;
  std::FILE* hfInput = nullptr;
  std::FILE* hfOutput = nullptr;
};

class Frame {
 public:
  // Reads the clock and writes the banner and the usage line.
  Frame(const FrameSettings& settings, int argc, char** argv);
  ~Frame();

  // Checks the arguments and opens the two files, asking before an existing output file is
  // replaced. Returns false, after its message, when the run cannot go on; the status is 1.
  bool Open();

  Console& console() { return console_; }
  Files& files() { return files_; }

  // Ends a failed run: writes the failure's message (and its note on standard error), closes
  // both files and returns the exit status 1.
  int Fail(const Status& status);

  // Ends a complete run: closes both files, then writes the time line and returns 0; or, when
  // the output's last bytes cannot be written or its close fails (a file system may report a
  // failed write only then), writes a message naming the output file and returns 1.
  int Finish();

 private:
  void PrintUsage();
  bool CloseOutput();
  // Closes both files; reports a failure to write the output's last bytes unless a write
  // failure of the output has been reported already.
  void CloseFiles(bool write_failure_reported = false);

  FrameSettings settings_;
  int argc_;
  char** argv_;
  std::chrono::steady_clock::time_point tstart_;
  FileConsole console_;
  Files files_;
};

// The message of a failed write or read of the named file, with the system's reason: `error`,
// or errno.
Status WriteFailure(const char* name, int error);
Status ReadFailure(const char* name, int error);
inline Status WriteFailure(const char* name) { return WriteFailure(name, errno); }
inline Status ReadFailure(const char* name) { return ReadFailure(name, errno); }

}  // namespace kipp

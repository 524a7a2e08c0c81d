// SPDX-License-Identifier: MIT
// Running the built programs under conditions that Run() does not set up: a limit on the size
// of the files they write, or a pseudo-terminal in place of standard input and output.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <termios.h>

#include <string>
#include <vector>

#include "tests/support/run.h"

namespace kipp::test {

// As Run(), but the child limits the files it writes to `max_file_bytes` (RLIMIT_FSIZE) before
// it starts the program, and puts SIGXFSZ back to its default action, which ends the process:
// a program that survives a write past the limit does so by its own doing. `input` is written
// whole before the output is read, so it must fit a pipe's buffer (a few keys).
RunResult RunWithFileSizeLimit(const std::string& program, const std::vector<std::string>& args, rlim_t max_file_bytes,
                               const std::string& input = "", int timeout_seconds = 60);

// How RunWith starts the program and what it does to it while it runs.
struct RunOptions {
  // Written to standard input, which is then closed, unless `keep_input_open`: then it stays
  // open until the program has ended, so that a read of it waits. Must fit a pipe's buffer.
  std::string input;
  bool keep_input_open = false;
  // Standard descriptors (0, 1, 2) that the program starts with closed; what it would write
  // there is not seen.
  std::vector<int> closed;
  // "NAME=value" entries added to the program's environment.
  std::vector<std::string> environment;
  // Once standard output holds `signal_after`, `signal` is sent to the program, once.
  std::string signal_after;
  int signal = 0;
  // When not empty: standard input is this file, from byte `input_offset` on, instead of a pipe.
  std::string input_file;
  off_t input_offset = 0;
  // Once standard output has given this many bytes, its reader goes away: the pipe is closed.
  std::size_t read_output_bytes = static_cast<std::size_t>(-1);
  // The size of the files the program may write (RLIMIT_FSIZE); past it SIGXFSZ ends it.
  rlim_t max_file_bytes = RLIM_INFINITY;
  int timeout_seconds = 20;
};

// Runs `program` with `args` as `options` say; standard output and error go to pipes unless
// closed, standard input too unless closed or a file. Waits at most options.timeout_seconds, then kills the program
// (status 128 + SIGKILL). Every signal has its default action in the program and none is blocked.
RunResult RunWith(const std::string& program, const std::vector<std::string>& args, const RunOptions& options);

// What happens once the program waits for a single key on the terminal.
struct AtPrompt {
  std::string keys;  // typed on the terminal, or
  int signal = 0;    // sent to the program, when not 0
  // Before the keys: Ctrl-Z typed; once the program has stopped, the terminal's settings are
  // noted and put back as they were before the program started (a shell does so when a job
  // stops), and the program is continued as `fg` continues it; the keys follow once it waits
  // for a key again.
  bool suspend = false;
  // When not empty: the keys are typed, or the signal sent, as soon as the screen shows this,
  // instead of when the program waits for a key.
  std::string when_shown;
};

struct TerminalResult {
  int status = -1;              // exit status, or 128 + signal number, as in RunResult
  std::string screen;           // everything the program wrote to the terminal, both streams
  bool prompted = false;        // the program turned off canonical input: it waited for one key
  bool stopped = false;         // suspend: the program stopped
  bool prompted_again = false;  // suspend: and waited for a key again once continued
  termios before{};             // the terminal's settings before the program started
  termios while_stopped{};      // suspend: while the program was stopped
  termios after{};              // and once it had ended
};

// Runs `program` on a fresh pseudo-terminal that is its standard input, output and error, as
// the foreground job of a session whose leader stands in for a shell, so that the terminal's
// keys signal it and Ctrl-Z stops it. As soon as the terminal leaves canonical mode (the
// program reads a key without waiting for Enter), or the screen shows at_prompt.when_shown
// where that is given, `at_prompt` is done once. Waits at most `timeout_seconds`, then kills
// the program (status 128 + SIGKILL).
TerminalResult RunOnTerminal(const std::string& program, const std::vector<std::string>& args,
                             const AtPrompt& at_prompt, int timeout_seconds = 20);

// Whether two sets of terminal settings agree in their flags and control characters.
bool SameTerminalSettings(const termios& a, const termios& b);

}  // namespace kipp::test

// SPDX-License-Identifier: MIT
// Running the built programs under conditions that Run() does not set up: a limit on the size
// of the files they write, or a pseudo-terminal in place of standard input and output.
#pragma once

#include <sys/resource.h>
#include <termios.h>

#include <string>
#include <vector>

#include "tests/support/run.h"

namespace kipp::test {

// As Run(), but the child limits the files it writes to `max_file_bytes` (RLIMIT_FSIZE) before
// it starts the program, and puts SIGXFSZ back to its default action, which ends the process:
// a program that survives a write past the limit does so by its own doing. `input` is written
// whole before the output is read, so it must fit a pipe's buffer (a few keys).
RunResult RunWithFileSizeLimit(const std::string& program, const std::vector<std::string>& args,
                               rlim_t max_file_bytes, const std::string& input = "",
                               int timeout_seconds = 60);

// What happens once the program waits for a single key on the terminal.
struct AtPrompt {
  std::string keys;  // typed on the terminal, or
  int signal = 0;    // sent to the program, when not 0
};

struct TerminalResult {
  int status = -1;         // exit status, or 128 + signal number, as in RunResult
  std::string screen;      // everything the program wrote to the terminal, both streams
  bool prompted = false;   // the program turned off canonical input: it waited for one key
  termios before{};        // the terminal's settings before the program started
  termios after{};         // and once it had ended
};

// Runs `program` as the controlling process of a fresh pseudo-terminal that is its standard
// input, output and error. As soon as the terminal leaves canonical mode (the program reads a
// key without waiting for Enter), `at_prompt` is done once. Waits at most `timeout_seconds`,
// then kills the program (status 128 + SIGKILL).
TerminalResult RunOnTerminal(const std::string& program, const std::vector<std::string>& args,
                             const AtPrompt& at_prompt, int timeout_seconds = 20);

// Whether two sets of terminal settings agree in their flags and control characters.
bool SameTerminalSettings(const termios& a, const termios& b);

}  // namespace kipp::test

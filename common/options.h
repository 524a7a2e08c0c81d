// SPDX-License-Identifier: MIT
// The command line of both programs: options in GNU style before the names.
//
//   -h, --help          -V, --version       -f, --force         -q, --quiet
//   -c, --stdout        -t, --test (unkipp) -T N, --threads=N
//   -C, --check, --no-check (kipp)
//
// Short options combine (-fq, -fT4); a value follows its option in the same word or the next
// one (-T4, -T 4, --threads=4, --threads 4); a long option may be shortened to any prefix that
// names it alone (--for). "--" ends the options, and so does the first name: every word after
// it is a name, "-" (standard input or output) included.
#pragma once

#include <string>
#include <vector>

namespace kipp {

struct CommandLine {
  bool help = false;      // -h: print the usage and end
  bool version = false;   // -V: print the version and end
  bool force = false;     // -f: replace an existing output without asking
  bool quiet = false;     // -q: print nothing but failures
  bool to_stdout = false; // -c: the data goes to standard output
  bool test = false;      // -t: decode and write nothing
  bool check = false;     // -C: follow the archive with a check trailer; --no-check: don't
  unsigned threads = 0;   // -T: at most this many threads, 0 for the processors
  // Whether any option was given ("--" is none): the two-name form has none.
  bool any_option = false;
  std::vector<const char*> names;  // the words after the options, as given
};

// Reads argv[1] on into `line`. Parsing stops at -h or -V, which need nothing else. Returns
// false with `error` set (one line, without the program's name) for an unknown or ambiguous
// option, a value that is missing or not a number, or a value given to an option that takes
// none. `with_test`: whether -t exists (unkipp); -C and --no-check exist where it does not
// (kipp).
bool ParseCommandLine(int argc, char** argv, bool with_test, CommandLine* line, std::string* error);

}  // namespace kipp

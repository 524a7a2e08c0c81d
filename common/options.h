// SPDX-License-Identifier: MIT
// The command line of both programs: options in GNU style.
//
//   -h, --help          -V, --version       -f, --force         -q, --quiet
//   -c, --stdout        -t, --test          -T N, --threads=N   -v, --verbose
//   -d, --decompress (--uncompress)         -l, --list          -k, --keep
//   --rm                -r, --recursive     -S SUF, --suffix=SUF
//   -o DIR, --output-dir=DIR
//   -C, --check         --no-check
//
// Short options combine (-fq, -fT4); a value follows its option in the same word or the next
// one (-T4, -T 4, --threads=4, --threads 4); a long option may be shortened to any prefix that
// names it alone (--for). When the first word is an option, later options are taken wherever
// they stand among the names; "--" ends them, and every word after it is a name. When the first
// word is a name (the two-name form), every word is a name. "-" (standard input or output) is
// always a name.
#pragma once

#include <string>
#include <vector>

namespace kipp {

struct CommandLine {
  bool help = false;             // -h: print the usage and end
  bool version = false;          // -V: print the version and end
  bool force = false;            // -f: replace an existing output without asking
  bool quiet = false;            // -q: print nothing but failures
  bool verbose = false;          // -v: in the many-names form, a line for each file
  bool to_stdout = false;        // -c: the data goes to standard output
  bool test = false;             // -t: decode and write nothing
  bool decompress = false;       // -d: restore (kipp works as unkipp)
  bool list = false;             // -l: a line about each archive
  bool keep = false;             // -k: the many-names form, the inputs kept
  bool remove = false;           // --rm: the many-names form, each input removed once its output is done
  bool recursive = false;        // -r: into directories
  std::string suffix = ".kipp";  // -S: the archives' suffix
  bool suffix_given = false;
  const char* output_dir = nullptr;  // -o: where the outputs go
  bool check = false;                // -C: the archives written are followed by a check trailer
  unsigned threads = 0;              // -T: at most this many threads, 0 for the processors
  // Whether any option was given ("--" is none): the two-name form has none.
  bool any_option = false;
  std::vector<const char*> names;  // the words that are no options, as given, in their order
};

// Reads argv[1] on into `line`. Parsing stops at -h or -V, which need nothing else. Returns
// false with `error` set (one line, without the program's name) for an unknown or ambiguous
// option, a value that is missing or wrong, or a value given to an option that takes none.
bool ParseCommandLine(int argc, char** argv, CommandLine* line, std::string* error);

}  // namespace kipp

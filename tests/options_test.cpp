// SPDX-License-Identifier: MIT
// The command line as the frame reads it: every form of every option, where the options end,
// and the lines of the mistakes.
#include "common/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kipp {
namespace {

// What a command line comes to, as one string: the options set, then the names.
std::string Summary(const std::vector<std::string>& words) {
  // The parser takes writable char pointers while the words come in const, so it works on a copy.
  // The copy lives until the function returns, because names and output_dir are read below as
  // plain pointers.
  std::vector<std::string> copy = words;
  // Stands in for the program's name at argv[0], so the cases list only what follows it. It must
  // go in before any pointer is taken: an insertion moves the strings, and pointers to their
  // characters would dangle.
  copy.insert(copy.begin(), "prog");
  std::vector<char*> argv;
  for (std::string& word : copy) argv.push_back(word.data());
  // Ends the array with a null pointer as main's argv does. The count passed to the parser is
  // copy.size(), which leaves this entry out.
  argv.push_back(nullptr);
  CommandLine line;
  std::string error;
  // A refused line comes back as its message alone; whatever the parser had set in `line` by then
  // is not shown.
  if (!ParseCommandLine(static_cast<int>(copy.size()), argv.data(), &line, &error)) return "error: " + error;
  std::string text;
  // The letters come in this fixed order, not in the order typed: "-qcfT8" reads "fqcT8" and "-fV"
  // reads "Vf". Case matters: c is to_stdout and C is check, r is recursive and R is remove.
  if (line.help) text += "h";
  if (line.version) text += "V";
  if (line.force) text += "f";
  if (line.quiet) text += "q";
  if (line.to_stdout) text += "c";
  if (line.test) text += "t";
  if (line.check) text += "C";
  if (line.decompress) text += "d";
  if (line.list) text += "l";
  if (line.keep) text += "k";
  if (line.remove) text += "R";
  if (line.recursive) text += "r";
  if (line.verbose) text += "v";
  // The suffix and the directory follow their letters with no separator, so "-o dir" and "-S .z"
  // together read "S.zodir".
  if (line.suffix_given) text += "S" + line.suffix;
  if (line.output_dir != nullptr) text += std::string("o") + line.output_dir;
  // Zero threads adds no text, so "-T0" shows only through the " opt" below.
  if (line.threads != 0) {
    text += 'T';
    text += std::to_string(line.threads);
  }
  // Tells a line whose options leave nothing set, such as "-C --no-check" (" opt"), from one
  // without options, such as "--" before a name (" none").
  text += line.any_option ? " opt" : " none";
  // Brackets keep the names apart and show that a word such as "-f" after "--" was taken as a
  // name.
  for (const char* name : line.names) text += std::string(" [") + name + "]";
  return text;
}

TEST(CommandLine, EachFormOfEachOption) {
  struct Case {
    std::vector<std::string> words;
    const char* expected;
  };
  // The whole summary is compared, so an option set by mistake fails a case too. In "-qcfT8" the T
  // takes the rest of its word, 8; in "-fT" nothing is left, so it takes the next word, 2. The
  // thread count 4294967295 is the largest that fits 32 unsigned bits; the mistakes below include
  // the number after it.
  const Case cases[] = {
      {{"in", "out"}, " none [in] [out]"},
      {{}, " none"},
      {{"-f", "in", "out"}, "f opt [in] [out]"},
      {{"--force", "in", "out"}, "f opt [in] [out]"},
      {{"-q", "in", "out"}, "q opt [in] [out]"},
      {{"--quiet", "in", "out"}, "q opt [in] [out]"},
      {{"-c", "in"}, "c opt [in]"},
      {{"--stdout", "in"}, "c opt [in]"},
      {{"-t", "in"}, "t opt [in]"},
      {{"--test", "in"}, "t opt [in]"},
      {{"-T", "4", "in", "out"}, "T4 opt [in] [out]"},
      {{"-T4", "in", "out"}, "T4 opt [in] [out]"},
      {{"--threads=4", "in", "out"}, "T4 opt [in] [out]"},
      {{"--threads", "4", "in", "out"}, "T4 opt [in] [out]"},
      {{"-T0", "in", "out"}, " opt [in] [out]"},
      {{"-T", "4294967295", "in"}, "T4294967295 opt [in]"},
      // Combined, and in any order before the names.
      {{"-fq", "in", "out"}, "fq opt [in] [out]"},
      {{"-qcfT8", "in"}, "fqcT8 opt [in]"},
      {{"-fT", "2", "-q", "in", "out"}, "fqT2 opt [in] [out]"},
      {{"-f", "--quiet", "--threads=3", "-c", "in"}, "fqcT3 opt [in]"},
      // Prefixes of long options that name one.
      {{"--for", "--qu", "--st", "--te", "--th=2", "in"}, "fqctT2 opt [in]"},
      // "-" is a name; "--" ends the options and is none itself; the first name ends them too.
      {{"-", "-"}, " none [-] [-]"},
      {{"-f", "-", "out"}, "f opt [-] [out]"},
      {{"--", "-f", "out"}, " none [-f] [out]"},
      {{"-q", "--", "--", "-"}, "q opt [--] [-]"},
      {{"in", "-f", "out"}, " none [in] [-f] [out]"},
      {{"in", "out", "--bogus"}, " none [in] [out] [--bogus]"},
      // Once the first word is an option, options stand anywhere among the names, up to "--".
      {{"-q", "in", "out", "-f"}, "fq opt [in] [out]"},
      {{"-k", "a", "-T2", "b", "--", "-c"}, "kT2 opt [a] [b] [-c]"},
      {{"-q", "a", "-", "b"}, "q opt [a] [-] [b]"},
      {{"-o", "dir", "a", "-S", ".z", "b"}, "S.zodir opt [a] [b]"},
      // The many-names options, the restoring ones, and their long forms.
      {{"-d", "--decompress", "--uncompress", "a"}, "d opt [a]"},
      {{"-lvkr", "a"}, "lkrv opt [a]"},
      {{"--list", "--keep", "--rm", "--recursive", "--verbose", "a"}, "lkRrv opt [a]"},
      {{"--suffix=.z", "--output-dir", "out", "a"}, "S.zoout opt [a]"},
      {{"-S.z", "-oout", "a"}, "S.zoout opt [a]"},
      {{"--un", "--rm", "a"}, "dR opt [a]"},
      // -h and -V end the parsing: what follows is not looked at.
      {{"-h"}, "h opt"},
      {{"--help", "--bogus"}, "h opt"},
      {{"-fV", "-x"}, "Vf opt"},
      {{"--version"}, "V opt"},
  };
  for (const Case& c : cases) {
    // Joined only for the failure message, which then shows the command line that went wrong.
    std::string words;
    for (const std::string& word : c.words) words += " " + word;
    EXPECT_EQ(Summary(c.words), c.expected) << "words:" << words;
  }
}

TEST(CommandLine, KippsCheckOptionsTheLastOneWins) {
  struct Case {
    std::vector<std::string> words;
    const char* expected;
  };
  // "-C --no-check" ends with check clear and the reverse order with it set. Either way any_option
  // stays true, hence " opt" where no letter is left. "--ch" and "--no" are prefixes that fit one
  // option each.
  const Case cases[] = {
      {{"-C", "in", "out"}, "C opt [in] [out]"},
      {{"--check", "in", "out"}, "C opt [in] [out]"},
      {{"--ch", "in", "out"}, "C opt [in] [out]"},
      {{"-fC", "in", "out"}, "fC opt [in] [out]"},
      {{"-C", "--no-check", "in", "out"}, " opt [in] [out]"},
      {{"--no-check", "-C", "in", "out"}, "C opt [in] [out]"},
      {{"-C", "--no", "in", "out"}, " opt [in] [out]"},
      {{"--no-check", "in", "out"}, " opt [in] [out]"},
  };
  for (const Case& c : cases) {
    std::string words;
    for (const std::string& word : c.words) words += " " + word;
    EXPECT_EQ(Summary(c.words), c.expected) << "words:" << words;
  }
}

TEST(CommandLine, MistakesAreOneLineEach) {
  struct Case {
    std::vector<std::string> words;
    const char* expected;
  };
  // A prefix must fit a single option: "--t" fits two, while "--forced" is longer than "--force"
  // and fits none. A missing value and an empty one give different messages, as "-S" at the end
  // and "-S" before an empty word show. In "-T-1" the rest of the word is the value, so "-1" is
  // refused as a number and not read as an option.
  const Case cases[] = {
      {{"-x", "in", "out"}, "error: unknown option -x"},
      {{"-fx", "in", "out"}, "error: unknown option -x"},
      {{"--bogus", "in"}, "error: unknown option --bogus"},
      {{"--forced", "in"}, "error: unknown option --forced"},
      {{"-q", "in", "--bogus"}, "error: unknown option --bogus"},
      {{"--t", "in"}, "error: option --t is ambiguous (--test, --threads)"},
      {{"--r", "in"}, "error: option --r is ambiguous (--rm, --recursive)"},
      {{"--force=yes", "in"}, "error: option --force takes no value"},
      {{"--no-check=1", "in", "out"}, "error: option --no-check takes no value"},
      {{"-T"}, "error: option -T needs a number of threads"},
      {{"--threads"}, "error: option --threads needs a number of threads"},
      {{"-k", "-S"}, "error: option -S needs a suffix"},
      {{"-k", "a", "--output-dir"}, "error: option --output-dir needs a directory"},
      {{"-k", "-S", "", "a"}, "error: the suffix must be a piece of a file name, not ''"},
      {{"-k", "-S", "a/b", "a"}, "error: the suffix must be a piece of a file name, not 'a/b'"},
      {{"-k", "-o", "", "a"}, "error: the output directory must have a name"},
      {{"-T", "x", "in"}, "error: the number of threads must be a whole number from 0 on, not 'x'"},
      {{"--threads=", "in"}, "error: the number of threads must be a whole number from 0 on, not ''"},
      {{"-T-1", "in"}, "error: the number of threads must be a whole number from 0 on, not '-1'"},
      {{"-T", "4294967296", "in"}, "error: the number of threads must be a whole number from 0 on, not '4294967296'"},
  };
  for (const Case& c : cases) {
    std::string words;
    for (const std::string& word : c.words) words += " " + word;
    const std::string got = Summary(c.words);
    EXPECT_EQ(got, c.expected) << "words:" << words;
    // npos means no newline anywhere in the text, not even at its end.
    EXPECT_EQ(got.find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace kipp

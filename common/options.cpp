// SPDX-License-Identifier: MIT
#include "common/options.h"

#include <cstring>
#include <limits>
#include <string_view>

namespace kipp {

namespace {

// One row for each long name. The id is what Set switches on, so two rows may share it, as
// decompress and uncompress do, and a row without a short form still needs an id of its own.
struct Option {
  char id;  // the short name, or a letter no short option has
  bool has_short;
  const char* long_name;
  const char* value;  // what the value is, for messages; null when it takes none
};

constexpr Option kOptions[] = {
    {'h', true, "help", nullptr},
    {'V', true, "version", nullptr},
    {'f', true, "force", nullptr},
    {'q', true, "quiet", nullptr},
    {'v', true, "verbose", nullptr},
    {'c', true, "stdout", nullptr},
    {'t', true, "test", nullptr},
    {'d', true, "decompress", nullptr},
    {'d', false, "uncompress", nullptr},
    {'l', true, "list", nullptr},
    {'k', true, "keep", nullptr},
    {'R', false, "rm", nullptr},
    {'r', true, "recursive", nullptr},
    {'S', true, "suffix", "a suffix"},
    {'o', true, "output-dir", "a directory"},
    {'T', true, "threads", "a number of threads"},
    {'C', true, "check", nullptr},
    {'N', false, "no-check", nullptr},
};

// A count of threads: decimal digits alone, at most the largest unsigned value.
bool ParseThreads(std::string_view text, unsigned* threads) {
  if (text.empty()) return false;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Testing after each digit keeps value small enough that the next multiplication cannot wrap,
    // however long the text. With a 32-bit unsigned, 4294967295 passes and 4294967296 is refused.
    if (value > std::numeric_limits<unsigned>::max()) return false;
  }
  *threads = static_cast<unsigned>(value);
  return true;
}

// A lone "-" is a name, and an empty word is one too. "--" counts as an option here, so Run has to
// test for it first.
bool IsOption(const char* word) { return word[0] == '-' && word[1] != '\0'; }

class Parser {
 public:
  Parser(int argc, char** argv, CommandLine* line, std::string* error)
      : argc_(argc), argv_(argv), line_(line), error_(error) {}

  // Walks the words once with k, which Short and Long move forward when a value takes the next
  // word. Settings go into *line_ as they are met, so after a failure it holds those read before
  // the bad word.
  bool Run() {
    // The two-name form: no option before the names, and none among them.
    const bool anywhere = argc_ > 1 && IsOption(argv_[1]) && std::strcmp(argv_[1], "--") != 0;
    int k = 1;
    for (; k < argc_; ++k) {
      const char* word = argv_[k];
      if (std::strcmp(word, "--") == 0) {
        ++k;
        break;
      }
      if (!IsOption(word)) {
        // Without a leading option the loop ends at the first word, and the loop below takes the
        // rest as names: "a -f" gives the names "a" and "-f".
        if (!anywhere) break;
        line_->names.push_back(word);
        continue;
      }
      bool ok = word[1] == '-' ? Long(word + 2, &k) : Short(word + 1, &k);
      if (!ok) return false;
      if (line_->help || line_->version) return true;
    }
    for (; k < argc_; ++k) line_->names.push_back(argv_[k]);
    return true;
  }

 private:
  // The value of an option: the rest of its word, else the next word.
  const char* Value(const char* rest, int* k) {
    // For -T4 the rest is "4"; for "-T 4" it is empty and the next word is used up, even one that
    // begins with '-': "-o -f" names the directory "-f".
    if (*rest != '\0') return rest;
    if (*k + 1 < argc_) return argv_[++*k];
    return nullptr;
  }

  bool Fail(std::string message) {
    *error_ = std::move(message);
    return false;
  }

  // The letters after a single '-'.
  bool Short(const char* letters, int* k) {
    for (const char* p = letters; *p != '\0'; ++p) {
      const Option* found = nullptr;
      for (const Option& option : kOptions) {
        // The has_short test keeps -R and -N unknown, although those ids stand in the table.
        if (option.has_short && option.id == *p) found = &option;
      }
      if (found == nullptr) return Fail(std::string("unknown option -") + *p);
      if (found->value == nullptr) {
        if (!Set(*found, nullptr)) return false;
        if (line_->help || line_->version) return true;
        continue;
      }
      const char* value = Value(p + 1, k);
      if (value == nullptr) return Fail(std::string("option -") + *p + " needs " + found->value);
      // The value has taken the rest of the word, so the letters end here: -fT4 sets force and
      // then 4 threads, while -Tf fails on the value "f".
      return Set(*found, value);
    }
    return true;
  }

  // The words after "--": a name, maybe shortened, and maybe "=value".
  bool Long(const char* word, int* k) {
    // The first '=' splits the word, so a value may hold more of them: --suffix=.a=b gives ".a=b".
    const char* equals = std::strchr(word, '=');
    const std::string_view name(word, equals == nullptr ? std::strlen(word) : static_cast<std::size_t>(equals - word));
    const Option* found = nullptr;
    std::string candidates;
    int matches = 0;
    for (const Option& option : kOptions) {
      if (!std::string_view(option.long_name).starts_with(name)) continue;
      // A full name wins over any prefix matches counted before it, so a long name stays usable
      // even if another one begins with it.
      if (name == option.long_name) {
        found = &option;
        matches = 1;
        break;
      }
      found = &option;
      ++matches;
      candidates += std::string(candidates.empty() ? "" : ", ") + "--" + option.long_name;
    }
    const std::string given = "--" + std::string(name);
    // An empty name, as in "--=x", is a prefix of every row; testing it here reports it as unknown
    // instead of listing the whole table as candidates.
    if (matches == 0 || name.empty()) return Fail("unknown option " + given);
    if (matches > 1) return Fail("option " + given + " is ambiguous (" + candidates + ")");
    if (found->value == nullptr) {
      if (equals != nullptr) return Fail(std::string("option --") + found->long_name + " takes no value");
      return Set(*found, nullptr);
    }
    // An '=' with nothing after it gives an empty value and does not reach for the next word; Set
    // then refuses it for each option that takes a value.
    const char* value = equals != nullptr ? equals + 1 : (*k + 1 < argc_ ? argv_[++*k] : nullptr);
    if (value == nullptr) return Fail(std::string("option --") + found->long_name + " needs " + found->value);
    return Set(*found, value);
  }

  // Applies one option, whichever spelling it came from. Repeats are allowed and the last one
  // holds: "-C --no-check" leaves check false.
  bool Set(const Option& option, const char* value) {
    line_->any_option = true;
    switch (option.id) {
      case 'h':
        line_->help = true;
        break;
      case 'V':
        line_->version = true;
        break;
      case 'f':
        line_->force = true;
        break;
      case 'q':
        line_->quiet = true;
        break;
      case 'v':
        line_->verbose = true;
        break;
      case 'c':
        line_->to_stdout = true;
        break;
      case 't':
        line_->test = true;
        break;
      case 'C':
        line_->check = true;
        break;
      case 'N':
        line_->check = false;
        break;
      case 'd':
        line_->decompress = true;
        break;
      case 'l':
        line_->list = true;
        break;
      case 'k':
        line_->keep = true;
        break;
      case 'R':
        line_->remove = true;
        break;
      case 'r':
        line_->recursive = true;
        break;
      case 'S':
        // A suffix names no directory and leaves a name to the output.
        if (*value == '\0' || std::strchr(value, '/') != nullptr) {
          return Fail(std::string("the suffix must be a piece of a file name, not '") + value + "'");
        }
        line_->suffix = value;
        line_->suffix_given = true;
        break;
      case 'o':
        if (*value == '\0') return Fail("the output directory must have a name");
        // Kept as a pointer into argv, like the names, so argv must outlive the CommandLine; the
        // suffix is copied into a string.
        line_->output_dir = value;
        break;
      case 'T':
        if (!ParseThreads(value, &line_->threads)) {
          return Fail(std::string("the number of threads must be a whole number from 0 on, not '") + value + "'");
        }
        break;
    }
    return true;
  }

  int argc_;
  char** argv_;
  CommandLine* line_;
  std::string* error_;
};

}  // namespace

bool ParseCommandLine(int argc, char** argv, CommandLine* line, std::string* error) {
  *line = CommandLine();
  error->clear();
  return Parser(argc, argv, line, error).Run();
}

}  // namespace kipp

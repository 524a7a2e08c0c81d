// SPDX-License-Identifier: MIT
#include "common/options.h"

#include <cstring>
#include <limits>
#include <string_view>

namespace kipp {

namespace {

struct Option {
  char short_name;
  const char* long_name;
  bool takes_value;
  bool unkipp_only;
  bool kipp_only = false;
};

constexpr Option kOptions[] = {
    {'h', "help", false, false},   {'V', "version", false, false}, {'f', "force", false, false},
    {'q', "quiet", false, false},  {'c', "stdout", false, false},  {'t', "test", false, true},
    {'T', "threads", true, false},
    {'C', "check", false, false, true}, {'\0', "no-check", false, false, true},
};

// A count of threads: decimal digits alone, at most the largest unsigned value.
bool ParseThreads(std::string_view text, unsigned* threads) {
  if (text.empty()) return false;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > std::numeric_limits<unsigned>::max()) return false;
  }
  *threads = static_cast<unsigned>(value);
  return true;
}

class Parser {
 public:
  Parser(int argc, char** argv, bool with_test, CommandLine* line, std::string* error)
      : argc_(argc), argv_(argv), with_test_(with_test), line_(line), error_(error) {}

  bool Run() {
    int k = 1;
    for (; k < argc_; ++k) {
      const char* word = argv_[k];
      if (std::strcmp(word, "--") == 0) {
        ++k;
        break;
      }
      // "-" and every word that does not begin with '-' is the first name.
      if (word[0] != '-' || word[1] == '\0') break;
      bool ok = word[1] == '-' ? Long(word + 2, &k) : Short(word + 1, &k);
      if (!ok) return false;
      if (line_->help || line_->version) return true;
    }
    for (; k < argc_; ++k) line_->names.push_back(argv_[k]);
    return true;
  }

 private:
  bool Exists(const Option& option) const {
    return with_test_ ? !option.kipp_only : !option.unkipp_only;
  }

  // The value of an option: the rest of its word, else the next word.
  const char* Value(const char* rest, int* k) {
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
        if (option.short_name == *p && Exists(option)) found = &option;
      }
      if (found == nullptr) return Fail(std::string("unknown option -") + *p);
      if (!found->takes_value) {
        if (!Set(*found, nullptr)) return false;
        if (line_->help || line_->version) return true;
        continue;
      }
      const char* value = Value(p + 1, k);
      if (value == nullptr) return Fail(std::string("option -") + *p + " needs a number of threads");
      return Set(*found, value);
    }
    return true;
  }

  // The words after "--": a name, maybe shortened, and maybe "=value".
  bool Long(const char* word, int* k) {
    const char* equals = std::strchr(word, '=');
    const std::string_view name(word, equals == nullptr ? std::strlen(word) : static_cast<std::size_t>(equals - word));
    const Option* found = nullptr;
    std::string candidates;
    int matches = 0;
    for (const Option& option : kOptions) {
      if (!Exists(option) || !std::string_view(option.long_name).starts_with(name)) continue;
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
    if (matches == 0 || name.empty()) return Fail("unknown option " + given);
    if (matches > 1) return Fail("option " + given + " is ambiguous (" + candidates + ")");
    if (!found->takes_value) {
      if (equals != nullptr) return Fail(std::string("option --") + found->long_name + " takes no value");
      return Set(*found, nullptr);
    }
    const char* value = equals != nullptr ? equals + 1 : (*k + 1 < argc_ ? argv_[++*k] : nullptr);
    if (value == nullptr) return Fail(std::string("option --") + found->long_name + " needs a number of threads");
    return Set(*found, value);
  }

  bool Set(const Option& option, const char* value) {
    line_->any_option = true;
    switch (option.short_name) {
      case 'h': line_->help = true; break;
      case 'V': line_->version = true; break;
      case 'f': line_->force = true; break;
      case 'q': line_->quiet = true; break;
      case 'c': line_->to_stdout = true; break;
      case 't': line_->test = true; break;
      case 'C': line_->check = true; break;
      case '\0': line_->check = false; break;  // --no-check
      case 'T':
        if (value == nullptr || !ParseThreads(value, &line_->threads)) {
          return Fail(std::string("the number of threads must be a whole number from 0 on, not '") +
                      (value == nullptr ? "" : value) + "'");
        }
        break;
    }
    return true;
  }

  int argc_;
  char** argv_;
  bool with_test_;
  CommandLine* line_;
  std::string* error_;
};

}  // namespace

bool ParseCommandLine(int argc, char** argv, bool with_test, CommandLine* line, std::string* error) {
  *line = CommandLine();
  error->clear();
  return Parser(argc, argv, with_test, line, error).Run();
}

}  // namespace kipp

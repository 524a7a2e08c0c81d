// SPDX-License-Identifier: MIT
// Where the core writes its console text. The programs pass a console on standard output;
// tests pass one that keeps the text.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace kipp {

class Console {
 public:
  virtual ~Console() = default;

  virtual void Write(std::string_view text) = 0;
  virtual void Flush() {}

  // printf-style output.
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// Writes to a stdio stream. When `stream` is a terminal it is made unbuffered, so that the
// question and each dot of a meter reach the screen when they are written.
class FileConsole final : public Console {
 public:
  explicit FileConsole(std::FILE* stream);
  void Write(std::string_view text) override;
  void Flush() override;

  // Whether the text written so far ends with a newline (or there is none).
  bool at_line_start() const { return at_line_start_; }
  std::FILE* stream() const { return stream_; }

 private:
  std::FILE* stream_;
  bool at_line_start_ = true;
};

// Throws everything away: the console of a quiet run.
class NullConsole final : public Console {
 public:
  void Write(std::string_view) override {}
};

// Keeps everything written, for tests.
class StringConsole final : public Console {
 public:
  void Write(std::string_view text) override { text_.append(text); }
  const std::string& text() const { return text_; }
  void Clear() { text_.clear(); }

 private:
  std::string text_;
};

// Seconds as the time line shows them: fixed notation rounded to six decimals, then trailing
// zeros dropped, and the point too when no decimal is left (2.747253, 0.10989, 5). A non-zero
// value below 0.0001, or one of 10,000,000 or more, is written in exponent form with the same
// trimming of its mantissa (5e-05).
std::string FormatSeconds(double seconds);

}  // namespace kipp

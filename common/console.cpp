// SPDX-License-Identifier: MIT
#include "common/console.h"

#include <unistd.h>

#include <cstdarg>
#include <cstring>

namespace kipp {

// Formats text for the console and hands it to Write, and turns seconds into their shortest form.
// Printf tries a 256-byte stack buffer first; a longer result is formatted again into a string of
// its full length, from a second copy of the arguments because the first pass uses up its list.
// FileConsole notes with each non-empty write whether the text ended in a newline, so that a
// caller can tell if a new line must be begun.
void Console::Printf(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int length = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (length >= 0 && static_cast<std::size_t>(length) < sizeof text) {
    Write(std::string_view(text, static_cast<std::size_t>(length)));
  } else if (length >= 0) {
    std::string long_text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(long_text.data(), long_text.size(), format, again);
    long_text.pop_back();
    Write(long_text);
  }
  va_end(again);
}

FileConsole::FileConsole(std::FILE* stream) : stream_(stream) {
  if (isatty(fileno(stream))) std::setvbuf(stream, nullptr, _IONBF, 0);
}

void FileConsole::Write(std::string_view text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stream_);
  at_line_start_ = text.back() == '\n';
}

void FileConsole::Flush() { std::fflush(stream_); }

namespace {

// Drops trailing zeros of the digits after a decimal point, and the point if none is left.
std::string TrimFraction(std::string digits) {
  if (digits.find('.') == std::string::npos) return digits;
  std::size_t end = digits.find_last_not_of('0');
  // In 0.109890 the search stops at the 9; in 5.000000 it stops at the point, so one step back
  // leaves 5.
  if (digits[end] == '.') --end;
  digits.erase(end + 1);
  return digits;
}

}  // namespace

std::string FormatSeconds(double seconds) {
  char text[64];
  double magnitude = seconds < 0 ? -seconds : seconds;
  if (magnitude != 0 && (magnitude < 0.0001 || magnitude >= 1e7)) {
    std::snprintf(text, sizeof text, "%.6e", seconds);
    std::string exponent_form(text);
    std::size_t e = exponent_form.find('e');
    return TrimFraction(exponent_form.substr(0, e)) + exponent_form.substr(e);
  }
  std::snprintf(text, sizeof text, "%.6f", seconds);
  return TrimFraction(text);
}

}  // namespace kipp

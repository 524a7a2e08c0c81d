// SPDX-License-Identifier: MIT
// The result of a phase that can fail. The core never prints a failure itself and never exits:
// it hands the failure's console text to the program's frame, which prints it and ends the run.
#pragma once

#include <string>
#include <utility>

namespace kipp {

class [[nodiscard]] Status {
 public:
  static Status Ok() { return Status(); }

  // `message` is written to standard output as it stands (it begins with "\n", or is empty for
  // a failure the console shows nothing of); `note`, if any, is one line for standard error.
  static Status Failure(std::string message, std::string note = {}) {
    Status status;
    status.ok_ = false;
    status.message_ = std::move(message);
    status.note_ = std::move(note);
    return status;
  }

  // A failure to write the output file, whose message has been given; closing the file then
  // fails too and needs no message of its own.
  static Status WriteFailed(std::string message) {
    Status status = Failure(std::move(message));
    status.write_failed_ = true;
    return status;
  }

  // The same failure, told in the one line of a quiet run by `line` instead of its message
  // (after the file's name, if the failure is about one).
  Status Line(std::string line) && {
    if (!ok_) line_ = std::move(line);
    return std::move(*this);
  }

  // The same failure, about the file `name`: a message that names no file is shown after
  // that name where it stands alone on its line (a quiet run's "unkipp: a.kipp: Not ZEPR
  // archive"). An Ok status stays as it is.
  Status About(const char* name) && {
    if (!ok_) subject_ = name;
    return std::move(*this);
  }

  bool ok() const { return ok_; }
  bool write_failed() const { return write_failed_; }
  const std::string& message() const { return message_; }
  const std::string& note() const { return note_; }
  const std::string& subject() const { return subject_; }
  const std::string& line() const { return line_; }

 private:
  Status() = default;

  bool ok_ = true;
  bool write_failed_ = false;
  std::string message_;
  std::string note_;
  std::string subject_;
  std::string line_;
};

}  // namespace kipp

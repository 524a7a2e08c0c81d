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

  bool ok() const { return ok_; }
  bool write_failed() const { return write_failed_; }
  const std::string& message() const { return message_; }
  const std::string& note() const { return note_; }

 private:
  Status() = default;

  bool ok_ = true;
  bool write_failed_ = false;
  std::string message_;
  std::string note_;
};

}  // namespace kipp

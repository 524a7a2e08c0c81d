// SPDX-License-Identifier: MIT
// The programs' files as the library reads and writes them: positioned reads of the input from
// any thread, and plain writes of the output, each remembering the system's reason when it fails.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kipp {

// An input file read by offset, for kipp_encoder_count_from and the other passes that read
// their input themselves (a kipp_read_fn, `opaque` the FileSource).
class FileSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}

  static std::int64_t Read(void* opaque, void* buffer, std::size_t n, std::uint64_t offset);

  bool failed() const { return error_.load() != 0; }
  // The errno of the first read that failed.
  int error() const { return error_.load(); }

 private:
  int fd_;
  std::atomic<int> error_{0};
};

// An output file written in order (a kipp_sink_fn, `opaque` the FileSink); a pipe or a
// terminal too, since it never seeks.
class FileSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}

  static std::size_t Write(void* opaque, const void* data, std::size_t n);

  bool failed() const { return error_ != 0; }
  // The errno of the write that failed.
  int error() const { return error_; }

 private:
  int fd_;
  int error_ = 0;
};

}  // namespace kipp

// SPDX-License-Identifier: MIT
// The programs' files as the library reads and writes them: positioned reads of the input from
// any thread, reads of a stream in order, and plain writes of the output, each remembering the
// system's reason when it fails; and standard input kept for two passes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kipp {

// Makes the buffer of a pipe or FIFO 1 MiB where the system allows it (best effort; other
// files are left alone), so that the programs at its two ends move 1 MiB at a time and wake
// each other far less often than with the usual 64 KiB.
void GrowPipe(int fd);

// An input file read by offset, for kipp_encoder_count_from and the other passes that read
// their input themselves (a kipp_read_fn, `opaque` the FileSource). Offset 0 is the file's
// byte `base`: standard input may begin inside its file.
class FileSource {
 public:
  explicit FileSource(int fd, std::uint64_t base = 0) : fd_(fd), base_(base) {}

  static std::int64_t Read(void* opaque, void* buffer, std::size_t n, std::uint64_t offset);

  bool failed() const { return error_.load() != 0; }
  // The errno of the first read that failed.
  int error() const { return error_.load(); }

 private:
  int fd_;
  std::uint64_t base_;
  std::atomic<int> error_{0};
};

// An input read in order as it comes: a pipe, a FIFO, a socket. The first read of a FIFO that
// no writer has opened yet waits for one, as a blocking open would have.
class StreamSource {
 public:
  explicit StreamSource(int fd) : fd_(fd) {}

  // Reads up to n bytes into `buffer`, waiting for some. Returns how many: 0 at the end of the
  // stream, -1 after a failure.
  std::int64_t Read(void* buffer, std::size_t n);
  // Reads until `buffer` holds n bytes or the stream ends; -1 after a failure.
  std::int64_t ReadFull(void* buffer, std::size_t n);

  int error() const { return error_; }

 private:
  int fd_;
  bool started_ = false;
  int error_ = 0;
};

// An output file written in order (a kipp_sink_fn, `opaque` the FileSink); a pipe or a
// terminal too, since it never seeks.
//
// A regular file written at its end has its disk space reserved a few MiB ahead of the writes
// once it passes 1 MiB (where the system can: Linux), without its size growing, so that a write finds its blocks
// allocated instead of reserving and mapping them a block at a time: writes into the page
// cache take about a third less time. Release gives back what the writes did not fill.
class FileSink {
 public:
  // A pipe or FIFO is grown (GrowPipe) before the first write.
  explicit FileSink(int fd);

  static std::size_t Write(void* opaque, const void* data, std::size_t n);

  // A write whose reader has gone (EPIPE) ends the process by SIGPIPE (EndByBrokenPipe), as a
  // filter ends, instead of failing: for data on standard output in the forms with options.
  void EndOnBrokenPipe() { end_on_broken_pipe_ = true; }

  bool failed() const { return error_ != 0; }
  // The errno of the write that failed.
  int error() const { return error_; }
  // The bytes written so far.
  std::uint64_t written() const { return written_; }
  // Gives back the space reserved past the last byte written: after the coder's last write,
  // before the file's times are set. Best effort, as the reservation is.
  void Release();

 private:
  // Reserves the space of the next n bytes and more, unless it is reserved already.
  void Reserve(std::size_t n);

  int fd_;
  int error_ = 0;
  bool end_on_broken_pipe_ = false;
  std::uint64_t written_ = 0;
  bool reserving_ = false;  // a regular file, written at its end
  bool reserved_any_ = false;
  std::uint64_t position_ = 0;  // the file offset of the next byte written
  std::uint64_t reserved_ = 0;  // the space is reserved up to this offset
};

// The directory of temporary files: $TMPDIR, else /tmp.
std::string TemporaryDirectory();

// An anonymous file in `directory`, open for reading and writing, that no name reaches and
// that goes with the process: O_TMPFILE where the file system has it, else a file that is
// unlinked as soon as it is made. Returns its descriptor, or -1 with errno set.
int OpenAnonymousFile(const std::string& directory);

// Standard input (or another stream) read to its end, for a coder that reads its input twice.
struct Spool {
  // When the stream ended within the memory limit: its bytes, and fd is -1. Else the
  // anonymous file that holds them.
  std::vector<std::uint8_t> bytes;
  int fd = -1;
  bool too_large = false;  // the stream went on past max_bytes
  int read_error = 0;      // errno of a failed read of the stream
  int file_error = 0;      // errno of a failure to make or write the anonymous file
  std::string directory;
};

// The most bytes an archive holds: its input's size is counted in 32 bits.
inline constexpr std::uint64_t kMaxInputBytes = 0xFFFFFFFFu;

// Reads `source` to its end: into memory while it stays within `memory_limit` bytes, then into
// an anonymous file in TemporaryDirectory(). On a failure the spool holds the error and no file;
// a stream longer than `max_bytes` is such a failure (too_large), found once byte max_bytes + 1
// has been read, so that an endless stream neither fills the temporary directory nor runs on.
Spool SpoolStream(StreamSource& source, std::size_t memory_limit, std::uint64_t max_bytes = kMaxInputBytes);

}  // namespace kipp

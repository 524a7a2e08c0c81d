// SPDX-License-Identifier: MIT
#include "common/blocks.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace kipp {

// Requires a regular file because pread needs offsets, which a pipe lacks; a failed fstat also
// gives false.
bool UseParallelInput(std::FILE* file) {
  struct stat st;
  return SplitThreads() > 1 && fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<std::uint64_t>(st.st_size) >= 4 * kParallelSlice;
}

ParallelInput::ParallelInput(std::FILE* file, unsigned slices, std::size_t slice_size)
    : file_(file),
      slices_(slices),
      size_(slice_size),
      position_(static_cast<std::uint64_t>(std::ftell(file))),
      buffers_(new std::uint8_t[slices * kIoBlockSize]),
      got_(slices, 0),
      errors_(slices, 0) {}

// Leaves the descriptor's own offset alone, so calls for different ranges don't disturb each
// other. A count below `size` means end of file; an error gives -1 even after some bytes arrived.
std::int64_t ReadAt(std::FILE* file, std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = pread(fileno(file), data + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(got);
}

// Flushes stdio first, so bytes already buffered in `file` land ahead of these. A result below the
// two sizes together means failure.
std::size_t WriteThrough(std::FILE* file, std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) {
  if (std::fflush(file) != 0) return 0;
  const std::size_t size = first.size() + second.size();
  std::size_t taken = 0;
  while (taken < size) {
    // The bytes not taken yet, of the two parts.
    iovec parts[2];
    int count = 0;
    if (taken < first.size()) {
      parts[count++] = {const_cast<std::uint8_t*>(first.data() + taken), first.size() - taken};
    }
    if (!second.empty()) {
      // With 10 bytes in `first`, 20 in `second` and 14 taken, `first` is skipped and `second`
      // resumes at 4 with 16 left.
      const std::size_t from = taken > first.size() ? taken - first.size() : 0;
      parts[count++] = {const_cast<std::uint8_t*>(second.data() + from), second.size() - from};
    }
    ssize_t n = writev(fileno(file), parts, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero return sets no errno, so one is supplied for the caller.
      if (n == 0) errno = EIO;
      break;
    }
    taken += static_cast<std::size_t>(n);
  }
  return taken;
}

// pread doesn't move the stream, so this seeks it to `position_` for later stdio calls.
bool ParallelInput::Sync() { return std::fseek(file_, static_cast<long>(position_), SEEK_SET) == 0; }

}  // namespace kipp

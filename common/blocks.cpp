#include "common/blocks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kipp {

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

bool ParallelInput::Sync() { return std::fseek(file_, static_cast<long>(position_), SEEK_SET) == 0; }

}  // namespace kipp

// SPDX-License-Identifier: MIT
#include "common/files.h"

#include <unistd.h>

#include <cerrno>

namespace kipp {

std::int64_t FileSource::Read(void* opaque, void* buffer, std::size_t n, std::uint64_t offset) {
  auto* source = static_cast<FileSource*>(opaque);
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t got = 0;
  while (got < n) {
    ssize_t k = pread(source->fd_, bytes + got, n - got, static_cast<off_t>(offset + got));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      int expected = 0;
      source->error_.compare_exchange_strong(expected, errno);
      return -1;
    }
    if (k == 0) break;
    got += static_cast<std::size_t>(k);
  }
  return static_cast<std::int64_t>(got);
}

std::size_t FileSink::Write(void* opaque, const void* data, std::size_t n) {
  auto* sink = static_cast<FileSink*>(opaque);
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (sink->error_ != 0) return 0;
  std::size_t taken = 0;
  while (taken < n) {
    ssize_t k = write(sink->fd_, bytes + taken, n - taken);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      sink->error_ = k == 0 ? EIO : errno;
      break;
    }
    taken += static_cast<std::size_t>(k);
  }
  return taken;
}

}  // namespace kipp

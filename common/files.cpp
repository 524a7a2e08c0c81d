// SPDX-License-Identifier: MIT
#include "common/files.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/terminal.h"

namespace kipp {

namespace {

// Writes all of `data` to `fd`; returns 0, or the errno of the write that failed.
int WriteAll(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    ssize_t k = write(fd, data, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return k == 0 ? EIO : errno;
    data += k;
    n -= static_cast<std::size_t>(k);
  }
  return 0;
}

}  // namespace

void GrowPipe(int fd) {
#ifdef F_SETPIPE_SZ
  constexpr int kPipeBytes = 1 << 20;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  const int size = fcntl(fd, F_GETPIPE_SZ);
  // Beyond the system's limit for unprivileged processes (or the user's share of pipe
  // memory), the pipe keeps the size it has.
  if (size >= 0 && size < kPipeBytes) fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
#else
  static_cast<void>(fd);
#endif
}

std::int64_t FileSource::Read(void* opaque, void* buffer, std::size_t n, std::uint64_t offset) {
  auto* source = static_cast<FileSource*>(opaque);
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t got = 0;
  while (got < n) {
    ssize_t k = pread(source->fd_, bytes + got, n - got, static_cast<off_t>(source->base_ + offset + got));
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

std::int64_t StreamSource::Read(void* buffer, std::size_t n) {
  if (error_ != 0) return -1;
  if (!started_) {
    // A FIFO opened without waiting reads as ended while no writer has come; poll waits for
    // one (or for data or the end of a pipe).
    started_ = true;
    GrowPipe(fd_);
    pollfd ready = {fd_, POLLIN, 0};
    while (poll(&ready, 1, -1) < 0 && errno == EINTR) {
    }
  }
  while (true) {
    ssize_t k = read(fd_, buffer, n);
    if (k >= 0) return k;
    if (errno != EINTR) {
      error_ = errno;
      return -1;
    }
  }
}

std::int64_t StreamSource::ReadFull(void* buffer, std::size_t n) {
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  std::size_t got = 0;
  while (got < n) {
    std::int64_t k = Read(bytes + got, n - got);
    if (k < 0) return -1;
    if (k == 0) break;
    got += static_cast<std::size_t>(k);
  }
  return static_cast<std::int64_t>(got);
}

FileSink::FileSink(int fd) : fd_(fd) {
  GrowPipe(fd);
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const off_t at = lseek(fd, 0, SEEK_CUR);
  // Only past the file's end: space reserved there is the writes' own.
  if (at < 0 || at != st.st_size) return;
  reserving_ = true;
  position_ = reserved_ = static_cast<std::uint64_t>(at);
#endif
}

void FileSink::Reserve(std::size_t n) {
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
  constexpr std::uint64_t kAhead = std::uint64_t{8} << 20;
  // A small file is written before a reservation would pay for its two calls (the many-names
  // form writes thousands of them).
  constexpr std::uint64_t kSmallFile = std::uint64_t{1} << 20;
  if (!reserving_ || position_ + n <= reserved_ || position_ + n <= kSmallFile) return;
  const std::uint64_t length = std::max<std::uint64_t>(kAhead, position_ + n - reserved_);
  reserved_any_ = true;
  if (fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(reserved_), static_cast<off_t>(length)) != 0) {
    // A file system without it, or no space to spare: the writes go on as they would without.
    reserving_ = false;
    return;
  }
  reserved_ += length;
#else
  static_cast<void>(n);
#endif
}

void FileSink::Release() {
  if (!reserved_any_) return;
  reserved_any_ = false;
  reserving_ = false;
  // Cut to its own size, the file keeps its bytes and gives back the blocks past its end.
  struct stat st;
  if (fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
    while (ftruncate(fd_, st.st_size) != 0 && errno == EINTR) {
    }
  }
}

std::size_t FileSink::Write(void* opaque, const void* data, std::size_t n) {
  auto* sink = static_cast<FileSink*>(opaque);
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (sink->error_ != 0) return 0;
  sink->Reserve(n);
  std::size_t taken = 0;
  while (taken < n) {
    ssize_t k = write(sink->fd_, bytes + taken, n - taken);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      sink->error_ = k == 0 ? EIO : errno;
      if (sink->error_ == EPIPE && sink->end_on_broken_pipe_) EndByBrokenPipe();
      break;
    }
    taken += static_cast<std::size_t>(k);
  }
  sink->position_ += taken;
  sink->written_ += taken;
  return taken;
}

std::string TemporaryDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

int OpenAnonymousFile(const std::string& directory) {
  int fd;
#ifdef O_TMPFILE
  fd = open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
    // EISDIR or EOPNOTSUPP: a file system without it; the other failures the fallback meets too.
#endif
  std::string name = directory + "/kipp-XXXXXX";
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  unlink(name.c_str());
  return fd;
}

Spool SpoolStream(StreamSource& source, std::size_t memory_limit, std::uint64_t max_bytes) {
  Spool spool;
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  auto too_large = [&](std::uint64_t total) {
    if (total <= max_bytes) return false;
    spool.too_large = true;
    spool.bytes.clear();
    spool.bytes.shrink_to_fit();
    return true;
  };
  // Into memory while it fits.
  while (spool.bytes.size() <= memory_limit) {
    const std::size_t have = spool.bytes.size();
    spool.bytes.resize(have + kBlock);
    const std::int64_t k = source.Read(spool.bytes.data() + have, kBlock);
    spool.bytes.resize(have + static_cast<std::size_t>(std::max<std::int64_t>(k, 0)));
    if (k < 0) {
      spool.read_error = source.error();
      spool.bytes.clear();
      return spool;
    }
    if (too_large(spool.bytes.size())) return spool;
    if (k == 0) return spool;
  }
  // Then into the file, the bytes so far first; each read goes into the same block, which is
  // not cleared for it.
  spool.directory = TemporaryDirectory();
  spool.fd = OpenAnonymousFile(spool.directory);
  if (spool.fd < 0) {
    spool.file_error = errno;
    spool.bytes.clear();
    return spool;
  }
  std::vector<std::uint8_t> block;
  block.swap(spool.bytes);
  std::size_t size = block.size();
  std::uint64_t total = size;
  block.resize(std::max(size, kBlock));
  while ((spool.file_error = WriteAll(spool.fd, block.data(), size)) == 0) {
    const std::int64_t k = source.Read(block.data(), kBlock);
    if (k < 0) {
      spool.read_error = source.error();
      break;
    }
    if (k == 0) return spool;
    size = static_cast<std::size_t>(k);
    total += size;
    if (too_large(total)) break;
  }
  // The anonymous file goes with its last descriptor.
  close(spool.fd);
  spool.fd = -1;
  return spool;
}

}  // namespace kipp

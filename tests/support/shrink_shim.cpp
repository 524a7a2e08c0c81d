// SPDX-License-Identifier: MIT
// Loaded into the built programs with LD_PRELOAD by the tests: once the file that
// KIPP_TEST_SHRINK names has been read KIPP_TEST_SHRINK_AFTER times by pread, it is cut to
// KIPP_TEST_SHRINK_TO bytes, as another program may cut a file while it is read.
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "tests/support/shim.h"

namespace {

using kipp::test::shim::Next;

std::atomic<long> reads{0};

// Counts a read of `fd`, and cuts the file once the reads asked for have been made.
void Counted(int fd) {
  if (!kipp::test::shim::IsOpenOnNamedFile(fd, "KIPP_TEST_SHRINK")) return;
  const char* after = std::getenv("KIPP_TEST_SHRINK_AFTER");
  const char* to = std::getenv("KIPP_TEST_SHRINK_TO");
  if (after == nullptr || to == nullptr) return;
  if (reads.fetch_add(1) + 1 == std::atol(after)) {
    if (truncate(std::getenv("KIPP_TEST_SHRINK"), static_cast<off_t>(std::atoll(to))) != 0) std::abort();
  }
}

}  // namespace

extern "C" ssize_t pread(int fd, void* buffer, size_t n, off_t offset) {
  static const auto next = Next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  const ssize_t result = next(fd, buffer, n, offset);
  Counted(fd);
  return result;
}

extern "C" ssize_t pread64(int fd, void* buffer, size_t n, off_t offset) {
  static const auto next = Next<ssize_t (*)(int, void*, size_t, off_t)>("pread64");
  const ssize_t result = next(fd, buffer, n, offset);
  Counted(fd);
  return result;
}

// SPDX-License-Identifier: MIT
// Loaded into the built programs with LD_PRELOAD by the tests: closing the file that
// KIPP_TEST_FAIL_CLOSE names closes it and then reports a failure with EIO, as a file system
// that reports a write error only when the file is closed (NFS and the like) does. The stream
// close is replaced as well as the system call, since the C library's fclose reaches the system
// call inside itself.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tests/support/shim.h"

namespace {

using kipp::test::shim::Next;

// Whether descriptor `fd` is open on the file that KIPP_TEST_FAIL_CLOSE names.
bool IsTarget(int fd) { return kipp::test::shim::IsOpenOnNamedFile(fd, "KIPP_TEST_FAIL_CLOSE"); }

}  // namespace

extern "C" int fclose(std::FILE* file) {
  static const auto next = Next<int (*)(std::FILE*)>("fclose");
  const bool target = IsTarget(fileno(file));
  const int result = next(file);
  if (!target || result != 0) return result;
  errno = EIO;
  return EOF;
}

extern "C" int close(int fd) {
  static const auto next = Next<int (*)(int)>("close");
  const bool target = IsTarget(fd);
  const int result = next(fd);
  if (!target || result != 0) return result;
  errno = EIO;
  return -1;
}

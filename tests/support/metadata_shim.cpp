// SPDX-License-Identifier: MIT
// Loaded into the built programs with LD_PRELOAD by the tests: setting the permissions or the
// times of the file that KIPP_TEST_FAIL_METADATA names fails with EPERM, as it does on a file
// system that keeps neither (or for a file of another owner), and nothing is changed.

#include <cerrno>

#include "tests/support/shim.h"

namespace {

using kipp::test::shim::Next;

// Whether descriptor `fd` is open on the file that KIPP_TEST_FAIL_METADATA names.
bool IsTarget(int fd) { return kipp::test::shim::IsOpenOnNamedFile(fd, "KIPP_TEST_FAIL_METADATA"); }

}  // namespace

extern "C" int fchmod(int fd, mode_t mode) {
  static const auto next = Next<int (*)(int, mode_t)>("fchmod");
  if (!IsTarget(fd)) return next(fd, mode);
  errno = EPERM;
  return -1;
}

extern "C" int futimens(int fd, const struct timespec* times) {
  static const auto next = Next<int (*)(int, const struct timespec*)>("futimens");
  if (!IsTarget(fd)) return next(fd, times);
  errno = EPERM;
  return -1;
}

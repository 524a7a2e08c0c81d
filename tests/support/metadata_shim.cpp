// SPDX-License-Identifier: MIT
// Loaded into the built programs with LD_PRELOAD by the tests: setting the permissions or the
// times of the file that KIPP_TEST_FAIL_METADATA names fails with EPERM, as it does on a file
// system that keeps neither (or for a file of another owner), and nothing is changed.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace {

// Whether descriptor `fd` is open on the file that KIPP_TEST_FAIL_METADATA names.
bool IsTarget(int fd) {
  const char* name = std::getenv("KIPP_TEST_FAIL_METADATA");
  struct stat named, open;
  return name != nullptr && fd >= 0 && fstat(fd, &open) == 0 && stat(name, &named) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

template <class Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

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

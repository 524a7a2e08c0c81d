// SPDX-License-Identifier: MIT
// Loaded into the built programs with LD_PRELOAD by the tests: closing the file that
// KIPP_TEST_FAIL_CLOSE names closes it and then reports a failure with EIO, as a file system
// that reports a write error only when the file is closed (NFS and the like) does. The stream
// close is replaced as well as the system call, since the C library's fclose reaches the system
// call inside itself.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// Whether descriptor `fd` is open on the file that KIPP_TEST_FAIL_CLOSE names.
bool IsTarget(int fd) {
  const char* name = std::getenv("KIPP_TEST_FAIL_CLOSE");
  struct stat named, open;
  return name != nullptr && fd >= 0 && fstat(fd, &open) == 0 && stat(name, &named) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

template <class Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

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

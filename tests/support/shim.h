// SPDX-License-Identifier: MIT
// What the tests' LD_PRELOAD shims share: which file a call is about, and the C library's own
// function that a shim stands in front of.
#pragma once

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>

namespace kipp::test::shim {

// Whether descriptor `fd` is open on the file that the environment variable `variable` names.
inline bool IsOpenOnNamedFile(int fd, const char* variable) {
  const char* name = std::getenv(variable);
  struct stat named, open;
  return name != nullptr && fd >= 0 && fstat(fd, &open) == 0 && stat(name, &named) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// The next definition of the function `name` after the shim's: the C library's.
template <class Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace kipp::test::shim

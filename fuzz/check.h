// SPDX-License-Identifier: MIT
// The checks of the fuzz targets: a failed check names itself on standard error and aborts, which
// libFuzzer reports as a crash with the input that caused it, and which fails the replay test.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)

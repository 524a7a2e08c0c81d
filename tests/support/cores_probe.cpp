// SPDX-License-Identifier: MIT
// Prints the number of processors the programs would use: a test runs it with the cores shim to
// learn whether the shim takes effect on this machine.
#include <cstdio>

#include "lib/threads.h"

int main() {
  std::printf("%u\n", kipp::ProcessorCount());
  return 0;
}

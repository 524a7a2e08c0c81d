// SPDX-License-Identifier: MIT
// Loaded into the built programs with LD_PRELOAD by the tests: the programs ask these calls for
// the number of processors they may use (the affinity mask, and the C++ library's
// std::thread::hardware_concurrency), and they answer with KIPP_TEST_CORES, so that a test can
// run one program on one thread and on many.
#include <sched.h>

#include <cstdlib>

namespace {

int Cores() {
  const char* value = std::getenv("KIPP_TEST_CORES");
  int cores = value == nullptr ? 1 : std::atoi(value);
  return cores > 0 ? cores : 1;
}

}  // namespace

extern "C" int get_nprocs() { return Cores(); }
extern "C" int get_nprocs_conf() { return Cores(); }

extern "C" int sched_getaffinity(pid_t, size_t size, cpu_set_t* set) {
  CPU_ZERO_S(size, set);
  for (int cpu = 0; cpu < Cores() && static_cast<size_t>(cpu) < 8 * size; ++cpu) CPU_SET_S(cpu, size, set);
  return 0;
}

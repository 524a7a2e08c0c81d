// Loaded into the built programs with LD_PRELOAD by the tests: the C++ library asks these two
// calls for the number of processors (std::thread::hardware_concurrency), and they answer with
// KIPP_TEST_CORES, so that a test can run one program on one thread and on many.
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

// Prints the number of processors the C++ library reports, as the programs see it: a test runs
// it with the cores shim to learn whether the shim takes effect on this machine.
#include <cstdio>
#include <thread>

int main() {
  std::printf("%u\n", std::thread::hardware_concurrency());
  return 0;
}

// A small seeded generator for tests: the same numbers on every platform and library, unlike
// the distributions of <random>.
#pragma once

#include <cstdint>

namespace kipp::test {

class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}

  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }
  // A number from 0 to bound - 1; bound > 0. The slight bias of the modulo does not matter here.
  std::uint32_t Below(std::uint32_t bound) { return static_cast<std::uint32_t>(Next() % bound); }
  // True with probability numerator / denominator.
  bool Chance(std::uint32_t numerator, std::uint32_t denominator) { return Below(denominator) < numerator; }

 private:
  std::uint64_t state_;
};

}  // namespace kipp::test

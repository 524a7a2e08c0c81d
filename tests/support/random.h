// SPDX-License-Identifier: MIT
// A small seeded generator for tests: the same numbers on every platform and library, unlike
// the distributions of <random>.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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
  // A number from lo to hi, both included; lo <= hi. (The same slight bias.)
  template <class T>
  T Between(T lo, T hi) {
    const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
    const std::uint64_t step = span == ~std::uint64_t{0} ? Next() : Next() % (span + 1);
    return static_cast<T>(static_cast<std::uint64_t>(lo) + step);
  }

  // A number in [0, 1).
  double Fraction() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

  // As a generator for std::shuffle and the like.
  using result_type = std::uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return ~result_type{0}; }
  result_type operator()() { return Next(); }

 private:
  std::uint64_t state_;
};

// A seed from an input's size and its last 8 bytes, which decide little else of it: for the
// choices a fuzz target makes about an input.
inline std::uint64_t SeedFromTail(const std::uint8_t* data, std::size_t size) {
  std::uint64_t seed = size;
  for (std::size_t k = size > 8 ? size - 8 : 0; k < size; ++k) seed = seed << 8 | data[k];
  return seed;
}

// `size` bytes drawn evenly from the values 0 to values - 1.
inline std::string RandomBytes(SplitMix64& random, std::size_t size, unsigned values = 256) {
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random.Below(values));
  return bytes;
}

// Byte value i (below 26) about fib(i) times, shuffled: a tree deeper than 16 levels, so the
// limited codes reach 16 bits.
inline std::string FibonacciCounts(SplitMix64& random, std::size_t size) {
  std::vector<std::uint64_t> weights;
  for (std::uint64_t a = 1, b = 1; weights.size() < 26; b = a + b, a = b - a) weights.push_back(a);
  std::uint64_t total = 0;
  for (std::uint64_t w : weights) total += w;
  std::string bytes;
  for (std::size_t v = 0; v < weights.size(); ++v) {
    std::size_t n = std::max<std::size_t>(1, static_cast<std::size_t>(weights[v] * size / total));
    bytes.append(n, static_cast<char>(v * 9 + 1));
  }
  for (std::size_t i = bytes.size(); i > 1; --i)
    std::swap(bytes[i - 1], bytes[random.Below(static_cast<std::uint32_t>(i))]);
  return bytes;
}

// Text-like bytes: nine in ten from a few common letters, the rest any value.
inline std::string RandomText(std::size_t size, std::uint64_t seed) {
  SplitMix64 random(seed);
  static const char kCommon[] = "etaoin shrdlu\n";
  std::string bytes(size, '\0');
  for (char& c : bytes)
    c = random.Chance(9, 10) ? kCommon[random.Below(sizeof kCommon - 1)] : static_cast<char>(random.Below(256));
  return bytes;
}

}  // namespace kipp::test

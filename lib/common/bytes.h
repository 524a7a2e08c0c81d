// SPDX-License-Identifier: MIT
// Unaligned loads and stores of whole words in a fixed byte order.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace kipp {

// Words pass through memcpy, so the pointer needs no alignment, and their bytes are reversed only
// where the machine's own order is the opposite one.
constexpr std::uint64_t ByteSwap64(std::uint64_t v) {
  v = (v & 0x00000000FFFFFFFFull) << 32 | (v & 0xFFFFFFFF00000000ull) >> 32;
  v = (v & 0x0000FFFF0000FFFFull) << 16 | (v & 0xFFFF0000FFFF0000ull) >> 16;
  v = (v & 0x00FF00FF00FF00FFull) << 8 | (v & 0xFF00FF00FF00FF00ull) >> 8;
  return v;
}

constexpr std::uint32_t ByteSwap32(std::uint32_t v) {
  // Halves trade places, then the bytes within each: 0x11223344 becomes 0x33441122, then
  // 0x44332211.
  v = (v & 0x0000FFFFu) << 16 | (v & 0xFFFF0000u) >> 16;
  v = (v & 0x00FF00FFu) << 8 | (v & 0xFF00FF00u) >> 8;
  return v;
}

// Reads 8 bytes; p[0] lands in bits 56 to 63.
inline std::uint64_t LoadBigEndian64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return std::endian::native == std::endian::little ? ByteSwap64(v) : v;
}

inline void StoreBigEndian64(std::uint8_t* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = ByteSwap64(v);
  std::memcpy(p, &v, sizeof v);
}

inline void StoreLittleEndian32(std::uint8_t* p, std::uint32_t v) {
  // Here big-endian machines swap: 0x11223344 is stored as 44 33 22 11.
  if constexpr (std::endian::native == std::endian::big) v = ByteSwap32(v);
  std::memcpy(p, &v, sizeof v);
}

}  // namespace kipp

// SPDX-License-Identifier: MIT
// A bit string in the archive's order (most significant bit of each byte first), for tests that
// lay out data bits themselves and hand them to the decoders or compare writers' output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/random.h"

namespace kipp::test {

class BitString {
 public:
  // Appends the low `length` bits of `value` (0 to 32), highest first.
  void Put(std::uint32_t value, int length) {
    for (int i = length - 1; i >= 0; --i) PushBit(((value >> i) & 1u) != 0);
  }

  // Appends `count` random bits.
  void PutRandom(SplitMix64& random, std::uint64_t count) {
    // Whole bytes at once while the string ends on a byte.
    while (size_ % 8 == 0 && count >= 64) {
      std::uint64_t word = random.Next();
      for (int k = 0; k < 8; ++k) bytes_.push_back(static_cast<std::uint8_t>(word >> (8 * k)));
      size_ += 64;
      count -= 64;
    }
    while (count > 0) {
      int now = count < 32 ? static_cast<int>(count) : 32;
      Put(static_cast<std::uint32_t>(random.Next()), now);
      count -= static_cast<std::uint64_t>(now);
    }
  }

  // Overwrites bits [at, at + length) with the low `length` bits of `value`, highest first,
  // growing the string when they reach past its end.
  void Set(std::uint64_t at, std::uint32_t value, int length) {
    while (size_ < at + static_cast<std::uint64_t>(length)) PushBit(false);
    for (int i = 0; i < length; ++i)
      SetBit(at + static_cast<std::uint64_t>(i), ((value >> (length - 1 - i)) & 1u) != 0);
  }

  bool Bit(std::uint64_t at) const {
    return at < size_ && ((bytes_[static_cast<std::size_t>(at / 8)] >> (7 - at % 8)) & 1u) != 0;
  }

  // The `length` bits (0 to 32) from `at` on, right-aligned; bits past the end read as 0.
  std::uint32_t Field(std::uint64_t at, int length) const {
    if (length == 0) return 0;
    // The five bytes from the one that holds bit `at` cover any 32 bits from it.
    std::uint64_t window = 0;
    for (std::uint64_t k = 0; k < 5; ++k) {
      std::uint64_t byte = at / 8 + k;
      window = window << 8 | (byte < bytes_.size() ? bytes_[static_cast<std::size_t>(byte)] : 0u);
    }
    if (at + static_cast<std::uint64_t>(length) > size_) {
      // Bits past the end read as 0, also where the last byte holds stale bits.
      std::uint32_t value = 0;
      for (int i = 0; i < length; ++i) value = value << 1 | (Bit(at + static_cast<std::uint64_t>(i)) ? 1u : 0u);
      return value;
    }
    return static_cast<std::uint32_t>(window >> (40 - at % 8 - static_cast<std::uint64_t>(length))) &
           static_cast<std::uint32_t>((std::uint64_t{1} << length) - 1);
  }

  std::uint64_t size() const { return size_; }

  // The bytes, the last one completed with zero bits.
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::string String() const { return std::string(bytes_.begin(), bytes_.end()); }

  // The bits placed `offset` (0 to 7) bits into a buffer of exactly `size` bytes, zeros around
  // them: bit i of the string is bit offset + i of the buffer. Bits that do not fit are dropped.
  std::unique_ptr<std::uint8_t[]> Placed(unsigned offset, std::size_t size) const {
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[size]());
    for (std::size_t j = 0; j < size; ++j) {
      unsigned hi = j < bytes_.size() ? bytes_[j] : 0u;
      unsigned lo = j > 0 && j - 1 < bytes_.size() ? bytes_[j - 1] : 0u;
      out[j] = static_cast<std::uint8_t>(offset == 0 ? hi : (hi >> offset | lo << (8 - offset)));
    }
    return out;
  }

 private:
  void PushBit(bool bit) {
    if (size_ % 8 == 0) bytes_.push_back(0);
    ++size_;
    SetBit(size_ - 1, bit);
  }
  void SetBit(std::uint64_t at, bool bit) {
    std::uint8_t& byte = bytes_[static_cast<std::size_t>(at / 8)];
    std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (at % 8));
    byte = static_cast<std::uint8_t>(bit ? byte | mask : byte & ~mask);
  }

  std::vector<std::uint8_t> bytes_;
  std::uint64_t size_ = 0;
};

}  // namespace kipp::test

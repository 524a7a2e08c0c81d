// SPDX-License-Identifier: MIT
// Reading the archive's bit stream from memory, with the results that reading the same bytes
// from a file in buffered blocks gives, the rules at its end included.
//
// Bit order: most significant bit first; a byte's bits are taken from bit 7 down. A read of n
// bits (1 to 16) hands out min(n, bits left) bits, right-aligned with zeros above, and returns
// that number. The stream loads a byte when a read needs one of its bits, and knows its end as
// soon as it has loaded the last byte. Once a read has been served from the last byte's bits
// alone and has left none, the stream is empty: every later read of 1 to 16 bits returns -1.
// When instead the read that takes the last bits is the one that loads the last byte, the next
// read of 1 to 16 bits returns 0 and leaves the stream empty. A read of 0 bits returns 0, in
// every state. The tests compare this reader with a file-backed stream on random reads.
#pragma once

#include <cstdint>

namespace kipp {

class BitReader {
 public:
  // The stream's bytes from stream byte `origin` on: `known` of them (stream bytes up to
  // origin + known), the last of the stream when `at_end`. Reads go on from stream bit `taken`.
  // REQUIRES: taken / 8 >= origin.
  void Reset(const std::uint8_t* bytes, std::uint64_t origin, std::uint64_t known, bool at_end, std::uint64_t taken,
             bool empty = false) {
    bytes_ = bytes;
    origin_ = origin;
    end_ = origin + known;
    at_end_ = at_end;
    taken_ = taken;
    empty_ = empty;
  }

  // Whether a read of `bitlen` bits gives what it will give once more bytes are known: it
  // loads no byte past those known, and knows that none it loads is the last.
  bool Settled(int bitlen) const {
    return at_end_ || bitlen <= 0 || empty_ || (taken_ + static_cast<std::uint64_t>(bitlen) + 7) / 8 < end_;
  }

  // Takes the next `bitlen` bits (0 to 16) into *retcode. REQUIRES: Settled(bitlen).
  int StreamIn(std::uint16_t* retcode, int bitlen) {
    if (bitlen <= 0) {
      *retcode = 0;
      return 0;
    }
    if (empty_) return -1;
    std::uint32_t r = 0;
    int appended = 0;
    int remaining = bitlen;
    while (remaining > 0) {
      const int k = remaining < 8 ? remaining : 8;
      const std::uint64_t loaded = (taken_ + 7) / 8;  // bytes loaded
      const int unread = static_cast<int>(8 * loaded - taken_);
      if (at_end_ && loaded == end_) {
        // Only the last byte's unread bits are left: the read ends with them.
        const int got = k < unread ? k : unread;
        r = (r << got) | Bits(got);
        appended += got;
        *retcode = static_cast<std::uint16_t>(r);
        if (unread == got) empty_ = true;
        return appended;
      }
      r = (r << k) | Bits(k);  // the unread bits, then those of the next byte
      appended += k;
      remaining -= k;
    }
    *retcode = static_cast<std::uint16_t>(r);
    return bitlen;
  }

  // Stream bits handed out so far.
  std::uint64_t taken() const { return taken_; }
  bool empty() const { return empty_; }
  // Whether the last byte of the stream has been loaded.
  bool at_end_loaded() const { return at_end_ && (taken_ + 7) / 8 == end_; }

 private:
  // The next k bits (0 to 8), taken.
  std::uint32_t Bits(int k) {
    std::uint32_t v = 0;
    for (int i = 0; i < k; ++i, ++taken_) {
      const std::uint8_t byte = bytes_[taken_ / 8 - origin_];
      v = v << 1 | ((byte >> (7 - taken_ % 8)) & 1u);
    }
    return v;
  }

  const std::uint8_t* bytes_ = nullptr;
  std::uint64_t origin_ = 0;
  std::uint64_t end_ = 0;  // the stream byte after the last one known
  bool at_end_ = false;
  std::uint64_t taken_ = 0;
  bool empty_ = false;
};

}  // namespace kipp

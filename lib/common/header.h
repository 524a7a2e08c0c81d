// SPDX-License-Identifier: MIT
// The archive's 9-byte header, read and written in one place (layout in archive.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/common/archive.h"

namespace kipp {

// The header's fields as far as an archive's first bytes hold them.
struct Header {
  bool magic = false;           // the four bytes of the magic are there, and are it
  bool complete = false;        // all nine bytes are there (and the magic is right)
  std::uint32_t data_bits = 0;  // the count's bytes that are there, least significant first
  unsigned entries = 0;         // the count byte + 1, or 0 when it is not there
};

// Reads the header from the first `size` bytes of an archive (any number, also fewer than 9).
// The magic is compared as a terminated string would be: a zero byte among the four fails.
Header ReadHeader(const std::uint8_t* bytes, std::size_t size);

// Writes the header of an archive of `data_bits` data bits and `entries` table entries (1 to
// 256) into out[0..kHeaderSize).
void WriteHeader(std::uint8_t* out, std::uint32_t data_bits, unsigned entries);

}  // namespace kipp

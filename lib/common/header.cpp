// SPDX-License-Identifier: MIT
#include "lib/common/header.h"

#include <cstring>

namespace kipp {

namespace {

constexpr std::size_t kCountOffset = kMagicSize;
constexpr std::size_t kEntriesOffset = kHeaderSize - 1;

}  // namespace

Header ReadHeader(const std::uint8_t* bytes, std::size_t size) {
  Header header;
  // The size is tested first, so memcmp does not read past an input shorter than the magic.
  if (size < kMagicSize || std::memcmp(bytes, kMagic, kMagicSize) != 0) return header;
  header.magic = true;
  // A cut header still gives the low bytes it holds: with size 6, bytes 4 and 5 fill bits 0 to 15
  // and complete stays false.
  for (std::size_t k = kCountOffset; k < kEntriesOffset && k < size; ++k) {
    header.data_bits |= static_cast<std::uint32_t>(bytes[k]) << (8 * (k - kCountOffset));
  }
  if (size < kHeaderSize) return header;
  header.entries = static_cast<unsigned>(bytes[kEntriesOffset]) + 1;
  header.complete = true;
  return header;
}

void WriteHeader(std::uint8_t* out, std::uint32_t data_bits, unsigned entries) {
  std::memcpy(out, kMagic, kMagicSize);
  for (std::size_t k = kCountOffset; k < kEntriesOffset; ++k) {
    out[k] = static_cast<std::uint8_t>(data_bits >> (8 * (k - kCountOffset)));
  }
  // Stored less one so that 256 fits in a byte, as 255; an entries of 0 would wrap to 255 and read
  // back as 256.
  out[kEntriesOffset] = static_cast<std::uint8_t>(entries - 1);
}

}  // namespace kipp

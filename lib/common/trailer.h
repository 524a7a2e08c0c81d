// SPDX-License-Identifier: MIT
// The check trailer: 16 bytes that may follow an archive's last byte, which readers that do not
// know them never read.
//
//   offset 0  4 bytes  magic "ZCHK", no terminator
//   offset 4  8 bytes  the restored size, unsigned, least significant byte first
//   offset 12 4 bytes  the CRC-32C of the restored bytes, least significant byte first
//
// The bytes after an archive are its trailer when they are exactly these 16 bytes with the
// magic; anything else after an archive (fewer bytes, more, another magic) is ignored, as
// before the trailer existed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace kipp {

inline constexpr char kTrailerMagic[] = "ZCHK";
inline constexpr std::size_t kTrailerSize = 16;
static_assert(sizeof(kTrailerMagic) - 1 + 8 + 4 == kTrailerSize);

struct Trailer {
  std::uint64_t size = 0;  // the restored bytes
  std::uint32_t crc = 0;   // their CRC-32C
};

inline void WriteTrailer(const Trailer& trailer, std::uint8_t out[kTrailerSize]) {
  std::memcpy(out, kTrailerMagic, 4);
  for (std::size_t k = 0; k < 8; ++k) out[4 + k] = static_cast<std::uint8_t>(trailer.size >> (8 * k));
  for (std::size_t k = 0; k < 4; ++k) out[12 + k] = static_cast<std::uint8_t>(trailer.crc >> (8 * k));
}

// The trailer that the `n` bytes after an archive are, if they are one.
inline std::optional<Trailer> ReadTrailer(const std::uint8_t* after, std::uint64_t n) {
  if (n != kTrailerSize || std::memcmp(after, kTrailerMagic, 4) != 0) return std::nullopt;
  Trailer trailer;
  for (std::size_t k = 0; k < 8; ++k) trailer.size |= std::uint64_t{after[4 + k]} << (8 * k);
  for (std::size_t k = 0; k < 4; ++k) trailer.crc |= std::uint32_t{after[12 + k]} << (8 * k);
  return trailer;
}

// The bytes after an archive as they come, in pieces: the first kTrailerSize + 1 of them are
// kept, which tell whether they are exactly a trailer.
class TrailerScan {
 public:
  void Take(const std::uint8_t* bytes, std::uint64_t n) {
    const std::uint64_t keep = std::min<std::uint64_t>(n, sizeof kept_ > seen_ ? sizeof kept_ - seen_ : 0);
    if (keep > 0) std::memcpy(kept_ + seen_, bytes, static_cast<std::size_t>(keep));
    seen_ += n;
  }
  std::optional<Trailer> trailer() const { return ReadTrailer(kept_, seen_); }

 private:
  std::uint8_t kept_[kTrailerSize + 1] = {};
  std::uint64_t seen_ = 0;
};

}  // namespace kipp

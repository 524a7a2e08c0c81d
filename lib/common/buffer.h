// SPDX-License-Identifier: MIT
// Buffers that begin on a page boundary. A read copies from the page cache at full speed only
// into an aligned buffer: into one that begins 16 bytes past a cache line, as the allocator
// hands out large blocks, the same copy takes about three times as long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace kipp {

inline constexpr std::size_t kBufferAlignment = 4096;

struct AlignedDelete {
  void operator()(std::uint8_t* p) const { ::operator delete[](p, std::align_val_t{kBufferAlignment}); }
};

using AlignedBytes = std::unique_ptr<std::uint8_t[], AlignedDelete>;

// `size` bytes, not set; throws std::bad_alloc as new does.
inline AlignedBytes NewAlignedBytes(std::size_t size) {
  return AlignedBytes(static_cast<std::uint8_t*>(::operator new[](size, std::align_val_t{kBufferAlignment})));
}

}  // namespace kipp

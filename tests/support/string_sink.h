// SPDX-License-Identifier: MIT
// Sinks for the library's callbacks (`kipp_sink_fn`): one that appends what it is handed to the
// std::string its opaque pointer points to, and takes all of it; one with room for so many
// bytes; one that fills a buffer in memory. And the read callback (`kipp_read_fn`) of an input
// in memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/common/archive.h"

namespace kipp::test {

inline std::size_t AppendToString(void* opaque, const void* data, std::size_t n) {
  static_cast<std::string*>(opaque)->append(static_cast<const char*>(data), n);
  return n;
}

// Reads the const std::string that `opaque` points to, as a kipp_read_fn.
inline std::int64_t ReadFromString(void* opaque, void* buffer, std::size_t n, std::uint64_t offset) {
  const std::string& bytes = *static_cast<const std::string*>(opaque);
  if (offset >= bytes.size()) return 0;
  const std::size_t k = std::min<std::size_t>(n, bytes.size() - static_cast<std::size_t>(offset));
  std::memcpy(buffer, bytes.data() + offset, k);
  return static_cast<std::int64_t>(k);
}

// A sink with room for `room` bytes in all, as a file under a size limit or a full disk: it
// takes what fits of each call (`opaque` the LimitedSink), and notes whether every call but
// the last was of whole blocks of kOutputBlockSize.
struct LimitedSink {
  std::size_t room;
  std::string taken;
  int calls = 0;
  bool whole_blocks = true;
  bool last_partial = false;

  static std::size_t Take(void* opaque, const void* data, std::size_t n) {
    auto* self = static_cast<LimitedSink*>(opaque);
    ++self->calls;
    if (self->last_partial) self->whole_blocks = false;
    self->last_partial = n % kOutputBlockSize != 0;
    const std::size_t fit = std::min(n, self->room - self->taken.size());
    self->taken.append(static_cast<const char*>(data), fit);
    return fit;
  }
};

// A buffer in memory that a sink fills from its start (`opaque` the MemoryOutput), as
// kipp_compress's does: it takes what fits, and bytes handed at the place where they go are not
// copied. Guard bytes follow its capacity.
struct MemoryOutput {
  static constexpr std::size_t kGuard = 64;
  static constexpr std::uint8_t kGuardByte = 0xA5;
  explicit MemoryOutput(std::size_t capacity) : bytes(capacity + kGuard, kGuardByte), capacity(capacity) {}

  static std::size_t Take(void* opaque, const void* data, std::size_t n) {
    auto* m = static_cast<MemoryOutput*>(opaque);
    const std::size_t fit = std::min(n, m->capacity - m->used);
    if (data != m->bytes.data() + m->used) std::memcpy(m->bytes.data() + m->used, data, fit);
    m->used += fit;
    return fit;
  }
  bool GuardsKept() const {
    return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(capacity), bytes.end(),
                       [](std::uint8_t b) { return b == kGuardByte; });
  }
  std::string Filled() const { return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(used)}; }

  std::vector<std::uint8_t> bytes;
  std::size_t capacity;
  std::size_t used = 0;
};

}  // namespace kipp::test

// SPDX-License-Identifier: MIT
// A read callback (`kipp_read_fn`) over bytes in memory that change while they are read: it
// serves `first` for its first `calls` reads and `then` after them, as a file that another
// program cuts, lengthens or rewrites meanwhile.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace kipp::test {

struct ChangingSource {
  std::string first;
  std::string then;
  int calls = 0;
  std::atomic<int> reads{0};

  static std::int64_t Read(void* opaque, void* buffer, std::size_t n, std::uint64_t offset) {
    auto* self = static_cast<ChangingSource*>(opaque);
    const std::string& bytes = self->reads.fetch_add(1) < self->calls ? self->first : self->then;
    if (offset >= bytes.size()) return 0;
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(n, bytes.size() - offset));
    std::memcpy(buffer, bytes.data() + offset, size);
    return static_cast<std::int64_t>(size);
  }
};

}  // namespace kipp::test

// SPDX-License-Identifier: MIT
// Sinks for the library's callbacks (`kipp_sink_fn`): one that appends what it is handed to the
// std::string its opaque pointer points to, and takes all of it; one with room for so many
// bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

#include "lib/archive.h"

namespace kipp::test {

inline std::size_t AppendToString(void* opaque, const void* data, std::size_t n) {
  static_cast<std::string*>(opaque)->append(static_cast<const char*>(data), n);
  return n;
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

}  // namespace kipp::test

// SPDX-License-Identifier: MIT
// The archive's source as the decoder reads it: its reads checked against one another, so that
// an archive cut while it is read is told from a failed read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "lib/common/callbacks.h"

namespace kipp {

// A read that ends before a byte that an earlier read has returned means that the source has
// shrunk since (a file cut while it is read): the read fails, and shrank() says so. A source
// that grows, or whose bytes change, is read as each read finds it; every view of the decoder
// holds only the bytes that its own read returned.
class CheckedSource final : public Source {
 public:
  explicit CheckedSource(Source& source) : source_(source) {}

  std::int64_t ReadAt(std::uint8_t* data, std::size_t size, std::uint64_t offset) override {
    const std::int64_t got = source_.ReadAt(data, size, offset);
    if (got < 0) {
      Fail();
      return -1;
    }
    const std::uint64_t end = offset + static_cast<std::uint64_t>(got);
    std::uint64_t seen = seen_.load(std::memory_order_relaxed);
    if (static_cast<std::size_t>(got) < size && end < seen) {
      shrank_.store(true, std::memory_order_relaxed);
      Fail();
      return -1;
    }
    // A read past the end returns no byte, and tells nothing of where the end is.
    while (got > 0 && end > seen && !seen_.compare_exchange_weak(seen, end, std::memory_order_relaxed)) {
    }
    return got;
  }

  const std::uint8_t* bytes() const override { return source_.bytes(); }
  std::uint64_t size() const override { return source_.size(); }

  // Whether a read failed because the source had shrunk.
  bool shrank() const { return shrank_.load(std::memory_order_relaxed); }
  // The status of a failed read.
  kipp_status ReadFailure() const { return shrank() ? KIPP_ERROR_TRUNCATED : KIPP_ERROR_READ; }

 private:
  Source& source_;
  std::atomic<std::uint64_t> seen_{0};  // the end of the bytes that the reads have returned
  std::atomic<bool> shrank_{false};
};

}  // namespace kipp

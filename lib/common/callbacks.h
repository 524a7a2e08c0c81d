// SPDX-License-Identifier: MIT
// The caller's callbacks as the coders use them: where the output goes, who hears of the
// progress, and where a pass that reads its input itself reads it from.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "kipp.h"

namespace kipp {

// The caller's sink, or none: output without a sink is thrown away.
struct Sink {
  kipp_sink_fn fn = nullptr;
  void* opaque = nullptr;

  // Hands the bytes on; returns how many the sink took.
  std::size_t Put(const std::uint8_t* data, std::size_t n) const {
    if (n == 0) return 0;
    return fn == nullptr ? n : std::min(fn(opaque, data, n), n);
  }
};

// A pass's progress as the caller asked for it: a call when the pass begins, then at the first
// step whose count exceeds the threshold that the last call returned, at most one call a step.
class Progress {
 public:
  static constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

  void Set(kipp_progress_fn fn, void* opaque) {
    fn_ = fn;
    opaque_ = opaque;
    if (fn == nullptr) threshold_ = kNever;
  }

  // The pass begins; its steps will count up to `expected` (0 when unknown).
  void Begin(std::uint64_t expected) {
    expected_ = expected;
    last_ = 0;
    threshold_ = fn_ == nullptr ? kNever : fn_(opaque_, 0, expected);
  }

  // The count a step must exceed for a call.
  std::uint64_t threshold() const { return threshold_; }

  // A step whose count is `done`.
  void Step(std::uint64_t done) {
    if (done > threshold_) Call(done);
  }

  // Steps of one each, from the last one's count + 1 up to `done`: the calls that Step(c) for
  // every c in turn would make.
  void AdvanceTo(std::uint64_t done) {
    while (threshold_ < done) {
      std::uint64_t step = std::max(last_ + 1, threshold_ + 1);
      if (step > done) break;
      Call(step);
      last_ = step;
    }
    last_ = std::max(last_, done);
  }

  // A call for a step whose count is `done`, which exceeds the threshold.
  void Call(std::uint64_t done) { threshold_ = fn_ == nullptr ? kNever : fn_(opaque_, done, expected_); }

 private:
  kipp_progress_fn fn_ = nullptr;
  void* opaque_ = nullptr;
  std::uint64_t expected_ = 0;
  std::uint64_t threshold_ = kNever;
  std::uint64_t last_ = 0;  // AdvanceTo: the count of the last step
};

// The input of a pass that reads it itself, by offset, from any thread.
class Source {
 public:
  virtual ~Source() = default;

  // Fills `data` with up to `size` bytes from `offset` on; returns how many, fewer only at the
  // end of the input, or -1 after a failure (which the source remembers: failed()).
  virtual std::int64_t ReadAt(std::uint8_t* data, std::size_t size, std::uint64_t offset) = 0;

  // The input itself, when it lies in memory (then ReadAt copies from it); else nullptr.
  virtual const std::uint8_t* bytes() const { return nullptr; }
  // Its size, when it lies in memory.
  virtual std::uint64_t size() const { return 0; }

  // The bytes [offset, offset + size) of the input, fewer at its end: pointed at where the
  // input lies in memory, else read into `buffer`. Returns how many, or -1 after a failure.
  std::int64_t View(std::uint64_t offset, std::size_t size, std::uint8_t* buffer, const std::uint8_t** view) {
    if (const std::uint8_t* all = bytes()) {
      const std::uint64_t at = std::min(offset, this->size());
      *view = all + at;
      return static_cast<std::int64_t>(std::min<std::uint64_t>(size, this->size() - at));
    }
    *view = buffer;
    return ReadAt(buffer, size, offset);
  }

  bool failed() const { return failed_.load(std::memory_order_relaxed); }

 protected:
  void Fail() { failed_.store(true, std::memory_order_relaxed); }

 private:
  std::atomic<bool> failed_{false};
};

// An input read through the caller's callback.
class CallbackSource final : public Source {
 public:
  CallbackSource(kipp_read_fn fn, void* opaque) : fn_(fn), opaque_(opaque) {}

  std::int64_t ReadAt(std::uint8_t* data, std::size_t size, std::uint64_t offset) override {
    std::size_t got = 0;
    while (got < size) {
      std::int64_t n = fn_(opaque_, data + got, size - got, offset + got);
      if (n < 0 || static_cast<std::uint64_t>(n) > size - got) {
        Fail();
        return -1;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(got);
  }

 private:
  kipp_read_fn fn_;
  void* opaque_;
};

// An input in memory.
class MemorySource final : public Source {
 public:
  MemorySource(const std::uint8_t* data, std::uint64_t size) : data_(data), size_(size) {}

  std::int64_t ReadAt(std::uint8_t* data, std::size_t size, std::uint64_t offset) override {
    if (offset >= size_) return 0;
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, size_ - offset));
    std::memcpy(data, data_ + offset, n);
    return static_cast<std::int64_t>(n);
  }
  const std::uint8_t* bytes() const override { return data_; }
  std::uint64_t size() const override { return size_; }

 private:
  const std::uint8_t* data_;
  std::uint64_t size_;
};

}  // namespace kipp

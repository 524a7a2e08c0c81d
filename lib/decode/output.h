// SPDX-License-Identifier: MIT
// Where the decoder's bytes go: to the caller's sink in whole blocks of kOutputBlockSize bytes
// however they come, so that a failing sink fails at the same block whatever the number of
// threads, and says which; or into the caller's buffer, for the one-shot call. It keeps the
// CRC-32C of the bytes put, computed on each stretch of them just after it is written, while
// it is in the cache.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "lib/common/archive.h"
#include "lib/common/buffer.h"
#include "lib/common/callbacks.h"
#include "lib/common/crc32c.h"

namespace kipp {

class Output {
 public:
  // Blocks to `sink`.
  explicit Output(Sink sink)
      : sink_(sink), size_(kOutputBlockSize), capacity_(kOutputBlockSize), data_(NewAlignedBytes(kOutputBlockSize)) {}
  // Into memory: `capacity` bytes at `dst`; a byte beyond them fails.
  Output(std::uint8_t* dst, std::size_t capacity) : memory_(true), dst_(dst), size_(capacity), capacity_(capacity) {}

  bool Put(std::uint8_t byte) {
    if (failed_) return false;
    if (memory_) {
      if (used_ == size_) return Overflow();
      dst_[used_++] = byte;
      return true;
    }
    data_[used_++] = byte;
    return used_ < capacity_ || Flush();
  }

  // Hands the bytes on, after those collected: whole blocks straight from `bytes`, the rest
  // collected.
  bool Write(std::span<const std::uint8_t> bytes) {
    if (failed_) return false;
    if (memory_) {
      const std::size_t fit = std::min(bytes.size(), size_ - used_);
      if (fit > 0) std::memcpy(dst_ + used_, bytes.data(), fit);
      used_ += fit;
      Sum();
      return fit == bytes.size() || Overflow();
    }
    const std::size_t fill = std::min(bytes.size(), capacity_ - used_);
    if (fill > 0) std::memcpy(data_.get() + used_, bytes.data(), fill);
    used_ += fill;
    bytes = bytes.subspan(fill);
    if (used_ < capacity_) return true;
    if (!Flush()) return false;
    // What would fill the collection again goes straight on, in whole blocks.
    const std::size_t whole = bytes.size() < capacity_ ? 0 : bytes.size() / size_ * size_;
    if (whole > 0) {
      const std::size_t credited = std::min<std::uint64_t>(credit_, whole);
      credit_ -= credited;
      if (checking_) crc_ = Crc32c(crc_, bytes.data() + credited, whole - credited);
      const std::size_t n = sink_.Put(bytes.data(), whole);
      if (n != whole) {
        failed_ = true;
        failed_block_ = (handed_ + n) / size_;
        return false;
      }
      handed_ += whole;
    }
    std::memcpy(data_.get(), bytes.data() + whole, bytes.size() - whole);
    used_ = bytes.size() - whole;
    return true;
  }

  // Hands everything collected on.
  bool Flush() {
    if (failed_) return false;
    Sum();
    if (memory_) return true;
    summed_ = 0;
    if (used_ > 0) {
      const std::size_t n = sink_.Put(data_.get(), used_);
      if (n != used_) {
        failed_ = true;
        failed_block_ = (handed_ + n) / size_;
      }
    }
    handed_ += used_;
    used_ = 0;
    return !failed_;
  }

  // Collects up to `blocks` blocks before handing them on, in one call: for bytes that come in
  // many pieces of a few blocks, fewer and longer calls, each copied from a buffer that the
  // copy has just put in the cache. Before the first byte.
  void CollectBlocks(std::size_t blocks) {
    if (memory_ || total() != 0 || blocks * size_ == capacity_) return;
    data_ = NewAlignedBytes(blocks * size_);
    capacity_ = blocks * size_;
  }

  // Room to decode into in place, in memory: the caller's buffer past the bytes written.
  std::uint8_t* space() { return memory_ ? dst_ + used_ : nullptr; }
  std::size_t room() const { return memory_ ? size_ - used_ : 0; }
  // After n bytes were written at space().
  void Commit(std::size_t n) {
    used_ += n;
    Sum();
  }

  // Whether the CRC is kept (the default), from the first byte on.
  void SetChecking(bool on) { checking_ = on; }
  bool checking() const { return checking_; }
  // The next n bytes put have this CRC, computed where they were made (by the threads that
  // decoded them): it is joined to the CRC now, and they are not read for it again.
  void Summed(std::uint32_t crc, std::uint64_t n) {
    if (!checking_ || failed_) return;
    Sum();
    crc_ = Crc32cCombine(crc_, crc, n);
    credit_ += n;
  }
  // The CRC-32C of the bytes put so far. REQUIRES: checking, and Flush() since the last byte put.
  std::uint32_t crc() const { return crc_; }

  // The bytes put so far, handed on or collected.
  std::uint64_t total() const { return handed_ + used_; }
  bool failed() const { return failed_; }
  // Whether the failure was a buffer in memory too small for the output.
  bool full() const { return memory_ && failed_; }
  // After a failure: the index of the last byte of the block that failed, the byte whose Put
  // would have failed.
  std::uint64_t failed_block_last() const { return memory_ ? size_ : (failed_block_ + 1) * size_ - 1; }

 private:
  // The CRC of the bytes collected (in memory: written) that it does not hold yet.
  void Sum() {
    std::uint8_t* base = memory_ ? dst_ : data_.get();
    const std::size_t credited = std::min<std::uint64_t>(credit_, used_ - summed_);
    credit_ -= credited;
    if (checking_ && used_ > summed_ + credited)
      crc_ = Crc32c(crc_, base + summed_ + credited, used_ - summed_ - credited);
    summed_ = used_;
  }

  bool Overflow() {
    failed_ = true;
    return false;
  }

  Sink sink_;
  bool memory_ = false;
  std::uint8_t* dst_ = nullptr;
  std::size_t size_;      // a block, in memory the caller's buffer
  std::size_t capacity_;  // the bytes collected at most, whole blocks
  AlignedBytes data_;
  std::size_t used_ = 0;
  std::uint64_t handed_ = 0;  // bytes handed on, whole blocks but perhaps the last
  std::uint64_t failed_block_ = 0;
  bool failed_ = false;
  bool checking_ = true;
  std::uint32_t crc_ = 0;
  std::size_t summed_ = 0;    // of the bytes collected (in memory: written), those in crc_
  std::uint64_t credit_ = 0;  // bytes to come whose CRC is in crc_ already (Summed)
};

}  // namespace kipp

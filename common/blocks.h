// SPDX-License-Identifier: MIT
// Large blocks between the programs and their files. The bit stream keeps its own small
// buffers; these serve the passes that move many bytes.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "common/threads.h"

namespace kipp {

inline constexpr std::size_t kIoBlockSize = std::size_t{1} << 16;

// Reads a FILE from its current position in blocks.
class InputBlocks {
 public:
  explicit InputBlocks(std::FILE* file, std::size_t block_size = kIoBlockSize)
      : file_(file), size_(block_size), data_(new std::uint8_t[block_size]) {}

  // The next block; empty at the end of the file or after a read error.
  std::span<const std::uint8_t> Next() {
    std::size_t n = std::fread(data_.get(), 1, size_, file_);
    if (n < size_ && std::ferror(file_)) failed_ = true;
    return {data_.get(), n};
  }

  // Whether a read failed for a reason other than the end of the file.
  bool failed() const { return failed_; }

 private:
  std::FILE* file_;
  std::size_t size_;
  std::unique_ptr<std::uint8_t[]> data_;
  bool failed_ = false;
};

// Fills `data` with up to `size` bytes of the file from `offset` on, whatever the FILE's own
// position; returns how many, fewer only at the end of the file, or -1 after a read error.
std::int64_t ReadAt(std::FILE* file, std::uint8_t* data, std::size_t size, std::uint64_t offset);

// Writes `first` and then `second` straight to the FILE's file, behind what the FILE holds,
// which goes first, in as few system calls as the file takes: the FILE's own buffer would cut
// a large block in two writes. Returns how many of the bytes the file took; fewer than given,
// with errno set, after a failed write.
std::size_t WriteThrough(std::FILE* file, std::span<const std::uint8_t> first,
                         std::span<const std::uint8_t> second = {});

inline constexpr std::size_t kParallelSlice = std::size_t{1} << 20;

// Whether a file is worth reading in parallel rounds: an ordinary file of a few slices or more,
// with SplitThreads() above 1.
bool UseParallelInput(std::FILE* file);

// Reads an ordinary file from its current position in rounds of slices, each slice read by the
// thread that works on it with positioned reads, so that the copies from the file run in
// parallel too. A slice comes in pieces of one block, read into a buffer that stays in the
// thread's cache while the piece is worked on. A round ends with the first slice that is
// short: the end of the file.
class ParallelInput {
 public:
  ParallelInput(std::FILE* file, unsigned slices, std::size_t slice_size);

  // Reads the next round: for slice i, work(i, piece, at) is run on each piece in order, `at`
  // its offset in the slice.
  // Returns the number of slices that belong to the file (0 at its end); work done on the
  // others must be dropped. After a read error, failed() is true, errno is the error's and 0
  // is returned.
  template <class Work>
  unsigned Round(const Work& work) {
    ParallelFor(slices_, [&](unsigned i) {
      std::uint8_t* piece = buffers_.get() + i * kIoBlockSize;
      std::uint64_t from = position_ + i * size_;
      std::int64_t got = 0;
      while (static_cast<std::size_t>(got) < size_) {
        std::int64_t n = ReadAt(file_, piece, std::min(kIoBlockSize, size_ - static_cast<std::size_t>(got)),
                                from + static_cast<std::uint64_t>(got));
        if (n <= 0) {
          if (n < 0) {
            got = -1;
            errors_[i] = errno;
          }
          break;
        }
        work(i, std::span<const std::uint8_t>(piece, static_cast<std::size_t>(n)), static_cast<std::size_t>(got));
        got += n;
      }
      got_[i] = got;
    });
    unsigned valid = 0;
    for (unsigned i = 0; i < slices_; ++i) {
      if (got_[i] < 0) {
        failed_ = true;
        errno = errors_[i];  // the reason, for this thread's report
        return 0;
      }
      if (got_[i] > 0) valid = i + 1;
      position_ += static_cast<std::uint64_t>(got_[i]);
      if (static_cast<std::size_t>(got_[i]) < size_) break;
    }
    return valid;
  }

  bool failed() const { return failed_; }
  unsigned slices() const { return slices_; }
  // The bytes of slice i in the last round.
  std::size_t size(unsigned i) const { return static_cast<std::size_t>(got_[i]); }

  // Sets the FILE's position behind the bytes of the rounds read.
  bool Sync();

 private:
  std::FILE* file_;
  unsigned slices_;
  std::size_t size_;
  std::uint64_t position_;
  std::unique_ptr<std::uint8_t[]> buffers_;  // one block per slice
  std::vector<std::int64_t> got_;
  std::vector<int> errors_;  // errno of a slice's failed read, on its thread
  bool failed_ = false;
};

// Collects bytes and hands them to a FILE in blocks of block_size bytes, the last block
// whatever is left, so that a write fails at the same block however the bytes come. Once a
// write has failed, Put and Flush keep returning false and write nothing more.
class OutputBlocks {
 public:
  explicit OutputBlocks(std::FILE* file, std::size_t block_size = kIoBlockSize)
      : file_(file), size_(block_size), data_(new std::uint8_t[block_size]) {}

  bool Put(std::uint8_t byte) {
    data_[used_++] = byte;
    return used_ < size_ || Flush();
  }

  // Hands everything collected to the FILE (not flushing the FILE itself).
  bool Flush() {
    if (failed_) return false;
    if (used_ > 0 && WriteThrough(file_, {data_.get(), used_}) != used_) failed_ = true;
    if (failed_) failed_block_ = handed_ / size_;
    handed_ += used_;
    used_ = 0;
    return !failed_;
  }

  // Hands the bytes on, after those collected: whole blocks straight from `bytes`, the rest
  // collected.
  bool Write(std::span<const std::uint8_t> bytes) {
    if (failed_) return false;
    const std::size_t fill = std::min(bytes.size(), size_ - used_);
    std::memcpy(data_.get() + used_, bytes.data(), fill);
    used_ += fill;
    bytes = bytes.subspan(fill);
    if (used_ < size_) return true;
    if (!Flush()) return false;
    const std::size_t whole = bytes.size() / size_ * size_;
    if (whole > 0) {
      const std::size_t n = WriteThrough(file_, bytes.first(whole));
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

  std::uint8_t* data() { return data_.get(); }
  std::size_t used() const { return used_; }
  std::size_t capacity() const { return size_; }
  // After writing n bytes at data() + used().
  bool Commit(std::size_t n) {
    used_ += n;
    return used_ < size_ || Flush();
  }

  // The bytes put so far, handed over or collected.
  std::uint64_t total() const { return handed_ + used_; }
  // After a failed write: the index of the last byte of the block that failed, the byte whose
  // Put would have failed.
  std::uint64_t failed_block_last() const { return (failed_block_ + 1) * size_ - 1; }

 private:
  std::FILE* file_;
  std::size_t size_;
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t used_ = 0;
  std::uint64_t handed_ = 0;  // bytes handed to the FILE, whole blocks but perhaps the last
  std::uint64_t failed_block_ = 0;
  bool failed_ = false;
};

}  // namespace kipp

// Large blocks between the programs and their files. The bit stream keeps its own small
// buffers; these serve the passes that move many bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>

namespace kipp {

inline constexpr std::size_t kIoBlockSize = 1 << 17;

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

// Collects bytes and hands them to a FILE in blocks. Once a write has failed, Put and Flush
// keep returning false and write nothing more.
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
    if (used_ > 0 && std::fwrite(data_.get(), 1, used_, file_) != used_) failed_ = true;
    used_ = 0;
    return !failed_;
  }

  // Hands the bytes on, after those collected.
  bool Write(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < size_ - used_) {
      std::memcpy(data_.get() + used_, bytes.data(), bytes.size());
      used_ += bytes.size();
      return !failed_;
    }
    if (!Flush()) return false;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) failed_ = true;
    return !failed_;
  }

  std::uint8_t* data() { return data_.get(); }
  std::size_t used() const { return used_; }
  std::size_t capacity() const { return size_; }
  // After writing n bytes at data() + used().
  bool Commit(std::size_t n) {
    used_ += n;
    return used_ < size_ || Flush();
  }

 private:
  std::FILE* file_;
  std::size_t size_;
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t used_ = 0;
  bool failed_ = false;
};

}  // namespace kipp

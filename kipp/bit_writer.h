// SPDX-License-Identifier: MIT
// The archive's bit stream, written fast: codes go into a 64-bit accumulator and whole bytes
// into a large buffer, which is handed to the FILE in multiples of the bit stream's block size.
//
// The bytes are those of BitIO (most significant bit first, each byte filled from bit 7
// down), and so is what a failure leaves in the file: Abandon() hands over the complete blocks
// of kEncoderBufferSize bytes that BitIO would have written by then, and no more. The tests
// compare the two writers on random fields.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/archive.h"
#include "common/blocks.h"
#include "common/bytes.h"

namespace kipp {

class BitWriter {
 public:
  static constexpr std::size_t kBufferSize = std::size_t{kEncoderBufferSize} * 10486;  // ~1 MB
  static constexpr std::size_t kSlack = 16;  // Put stores 8 bytes beyond the last whole byte
  static constexpr std::size_t kMinRoom = std::size_t{1} << 16;  // kept free after a Commit

  explicit BitWriter(std::FILE* file)
      : file_(file), data_(new std::uint8_t[kBufferSize + kSlack]) {}

  // The writer's position, held in locals by a hot loop: whole bytes go to `out`, and the
  // `pending` (0 to 7) bits not yet stored are the low bits of `accumulator`.
  struct Cursor {
    std::uint8_t* out;
    std::uint64_t accumulator;
    int pending;
  };

  // Appends the low `length` bits of `code`, the highest first, storing 8 bytes at c.out.
  // REQUIRES: 1 <= length <= 56, code < 2^length, and the cursor's bytes within Room().
  static void Put(Cursor& c, std::uint64_t code, int length) {
    c.accumulator = c.accumulator << length | code;
    c.pending += length;
    // The pending bits, moved to the top, are stored whole; the next call overwrites the
    // bytes that are not complete yet.
    StoreBigEndian64(c.out, c.accumulator << (64 - c.pending));
    c.out += c.pending >> 3;
    c.pending &= 7;
  }

  Cursor Begin() { return {data_.get() + used_, accumulator_, pending_}; }

  // Takes the cursor's bytes into the buffer; hands whole blocks to the file when the buffer
  // is nearly full. Returns false once a write to the file has failed.
  bool Commit(Cursor c) {
    used_ = static_cast<std::size_t>(c.out - data_.get());
    accumulator_ = c.accumulator;
    pending_ = c.pending;
    return used_ + kMinRoom <= kBufferSize ? !failed_ : Drain();
  }

  // Bytes that a cursor from Begin() may still advance by.
  std::size_t Room() const { return kBufferSize - used_; }

  // One field, outside the hot loops.
  bool Put(std::uint32_t code, int length) {
    if (length == 0) return !failed_;
    Cursor c = Begin();
    Put(c, code, length);
    return Commit(c);
  }

  // Bits waiting in the last, partly filled byte (0 to 7).
  int pending() const { return pending_; }

  // Appends a bit string laid out from the writer's position: its first pending() bits are
  // placeholders, 0, for the bits the writer holds, which are OR-ed into bytes[0]; `nbits`
  // counts them too. The whole bytes go to the file directly, in whole blocks as Drain would
  // hand them; the rest is kept. REQUIRES: bytes writable 1 byte past its last bit.
  bool PutAligned(std::uint8_t* bytes, std::uint64_t nbits) {
    if (failed_) return false;
    if (pending_ > 0) bytes[0] = static_cast<std::uint8_t>(bytes[0] | (accumulator_ << (8 - pending_)));
    const std::size_t full = static_cast<std::size_t>(nbits / 8);
    const std::size_t total = used_ + full;
    std::size_t hand = (written_ + total) / kEncoderBufferSize * kEncoderBufferSize - written_;
    if (hand >= used_) {
      if (WriteThrough(file_, {data_.get(), used_}, {bytes, hand - used_}) != hand) failed_ = true;
      std::memcpy(data_.get(), bytes + (hand - used_), total - hand);
    } else {
      // Too few bytes to complete a block beyond the buffer's: they join the buffer.
      std::memcpy(data_.get() + used_, bytes, full);
      hand = 0;
    }
    written_ += hand;
    used_ = total - hand;
    pending_ = static_cast<int>(nbits % 8);
    accumulator_ = pending_ == 0 ? 0 : static_cast<std::uint64_t>(bytes[full] >> (8 - pending_));
    return !failed_;
  }

  // Appends the first `nbits` bits of `data`, a bit string in the stream's order (its first bit
  // the top bit of data[0]). REQUIRES: data readable 8 bytes past its last bit.
  bool PutBits(const std::uint8_t* data, std::uint64_t nbits) {
    std::uint64_t groups = nbits / 56;  // 7 whole bytes each
    while (groups > 0) {
      std::uint64_t now = std::min<std::uint64_t>(groups, (Room() - 16) / 8);
      Cursor c = Begin();
      for (std::uint64_t g = 0; g < now; ++g, data += 7) Put(c, LoadBigEndian64(data) >> 8, 56);
      if (!Commit(c)) return false;
      groups -= now;
    }
    int rest = static_cast<int>(nbits % 56);
    if (rest == 0) return !failed_;
    Cursor c = Begin();
    Put(c, LoadBigEndian64(data) >> (64 - rest), rest);
    return Commit(c);
  }

  // Writes the last, partly filled byte (its low bits 0) and everything buffered.
  bool End() {
    if (pending_ > 0) {
      data_[used_++] = static_cast<std::uint8_t>(accumulator_ << (8 - pending_));
      pending_ = 0;
      accumulator_ = 0;
    }
    return Write(used_);
  }

  // Hands the file the complete blocks among the bytes completed so far, as a stream that
  // writes only full blocks would have, and drops the rest.
  void Abandon() {
    std::size_t total = written_ + used_;
    std::size_t blocks = total / kEncoderBufferSize * kEncoderBufferSize;
    if (blocks > written_) Write(blocks - written_);
  }

  bool failed() const { return failed_; }

  // Bits put so far.
  std::uint64_t bits() const { return (written_ + used_) * 8 + static_cast<std::uint64_t>(pending_); }

 private:
  // Writes the whole blocks of the buffer and keeps the rest at its start.
  bool Drain() {
    std::size_t whole = used_ / kEncoderBufferSize * kEncoderBufferSize;
    return Write(whole);
  }

  bool Write(std::size_t n) {
    if (failed_) return false;
    if (n > 0 && WriteThrough(file_, {data_.get(), n}) != n) failed_ = true;
    written_ += n;
    std::memmove(data_.get(), data_.get() + n, used_ - n);
    used_ -= n;
    return !failed_;
  }

  std::FILE* file_;
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t used_ = 0;      // whole bytes in data_
  std::size_t written_ = 0;   // bytes handed to the file
  std::uint64_t accumulator_ = 0;
  int pending_ = 0;
  bool failed_ = false;
};

}  // namespace kipp

// SPDX-License-Identifier: MIT
// The archive's bit stream, written fast: codes go into a 64-bit accumulator and whole bytes
// into a large buffer (or straight into the memory that the sink fills), which is handed to the
// sink in multiples of the stream's block size.
//
// Bit order: most significant bit first, each byte filled from bit 7 down, fields straddling
// bytes freely. What the sink is handed is made of whole blocks of kEncoderBufferSize bytes,
// counted from the stream's first byte, but for the last, partly filled one at End(); so what
// a failure leaves is what a stream that writes each block as it fills leaves, and Abandon()
// hands over the complete blocks and no more. The tests compare this writer with such a stream
// on random fields.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "lib/common/archive.h"
#include "lib/common/buffer.h"
#include "lib/common/bytes.h"
#include "lib/common/callbacks.h"

namespace kipp {

class BitWriter {
 public:
  static constexpr std::size_t kBufferSize = std::size_t{kEncoderBufferSize} * 10486;  // ~1 MB
  static constexpr std::size_t kSlack = 16;  // Put stores 8 bytes beyond the last whole byte
  // Kept free after a Commit unless the writer is told of less (`room` below): the codes of a
  // block of 64 KiB, 2 bytes a byte at most, and the stores past them.
  static constexpr std::size_t kMinRoom = (std::size_t{1} << 17) + 64;

  // A writer whose bytes go to `sink`, after the bytes of `prefix` (the archive's header),
  // which are handed on with the first block.
  explicit BitWriter(Sink sink, std::span<const std::uint8_t> prefix = {}) : BitWriter(sink, prefix, {}) {}

  // The same for a sink that copies what it is handed to `place`, one call after another from
  // its first byte (a buffer in memory): the bytes after the prefix are written in `place`
  // itself, where the sink would copy them, and handed to it there, which it need not copy.
  // Where the place has too little room left for a cursor, the writer goes on in a buffer of
  // its own. The sink is handed the same bytes in whole blocks, in calls of other lengths (the
  // bytes written in the place at once, when it is nearly full or at End).
  //
  // `room`: the most that one step between two Commits writes, the stores past it included, at
  // most kMinRoom; a writer of a short stream is told so, and its own buffer, where it needs
  // one, is then a few steps long instead of kBufferSize.
  BitWriter(Sink sink, std::span<const std::uint8_t> prefix, std::span<std::uint8_t> place, std::size_t room = kMinRoom)
      : sink_(sink), prefix_size_(prefix.size()), room_(std::min(room, kMinRoom)) {
    std::copy(prefix.begin(), prefix.end(), prefix_);
    if (place.size() >= prefix.size() + room_ + kSlack) {
      data_ = place.data() + prefix.size();
      limit_ = place.size() - prefix.size() - kSlack;
    } else {
      OwnBuffer();
    }
  }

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

  Cursor Begin() { return {data_ + used_, accumulator_, pending_}; }

  // Takes the cursor's bytes into the buffer; hands whole blocks on when the buffer is nearly
  // full. Returns false once the sink has failed.
  bool Commit(Cursor c) {
    used_ = static_cast<std::size_t>(c.out - data_);
    accumulator_ = c.accumulator;
    pending_ = c.pending;
    if (used_ + room_ <= limit_) return !failed_;
    if (!Drain()) return false;
    // Near the end of a place: the bytes not handed on move to a buffer of the writer's own.
    if (used_ + room_ > limit_) OwnBuffer();
    return true;
  }

  // Bytes that a cursor from Begin() may still advance by.
  std::size_t Room() const { return limit_ - used_; }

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
  // counts them too. The whole bytes go to the sink directly, in whole blocks as Drain would
  // hand them; the rest is kept. REQUIRES: bytes writable 1 byte past its last bit.
  bool PutAligned(std::uint8_t* bytes, std::uint64_t nbits) {
    if (failed_) return false;
    if (pending_ > 0) bytes[0] = static_cast<std::uint8_t>(bytes[0] | (accumulator_ << (8 - pending_)));
    const std::size_t full = static_cast<std::size_t>(nbits / 8);
    const std::size_t total = used_ + full;
    std::size_t hand = (written_ + total) / kEncoderBufferSize * kEncoderBufferSize - written_;
    if (hand >= used_) {
      const std::size_t before = used_;
      Hand(data_, before) && Hand(bytes, hand - before);
      if (in_place()) {
        // The bytes not handed on go where the next call puts them: in the place, past those
        // handed, while it has room for them and a cursor (the sink copied the slice's bytes
        // there, or failed for lack of room); else at the start of a buffer of the writer's own.
        if (!failed_ && total + room_ <= limit_) {
          Slide(hand);
        } else {
          used_ = 0;
          OwnBuffer();
        }
      }
      std::memcpy(data_, bytes + (hand - before), total - hand);
      base_ += hand;
    } else {
      // Too few bytes to complete a block beyond the buffer's: they join the buffer.
      std::memcpy(data_ + used_, bytes, full);
      hand = 0;
    }
    used_ = total - hand;
    if (used_ + room_ > limit_) OwnBuffer();
    pending_ = static_cast<int>(nbits % 8);
    accumulator_ = pending_ == 0 ? 0 : static_cast<std::uint64_t>(bytes[full] >> (8 - pending_));
    return !failed_;
  }

  // Hands on every whole block completed so far.
  bool Drain() { return Write(used_ / kEncoderBufferSize * kEncoderBufferSize); }

  // Writes the prefix if it is still held (a stream without bits has only it), the last,
  // partly filled byte (its low bits 0) and everything buffered.
  bool End() {
    if (pending_ > 0) {
      data_[used_++] = static_cast<std::uint8_t>(accumulator_ << (8 - pending_));
      pending_ = 0;
      accumulator_ = 0;
    }
    return HandPrefix() && Write(used_);
  }

  // Hands on the prefix and the complete blocks among the bytes completed so far, as a stream
  // that writes only full blocks would have, and drops the rest. Returns false when the sink
  // fails.
  bool Abandon() { return HandPrefix() && Drain(); }

  bool failed() const { return failed_; }

  // Stream bits in hand: `bytes` holds the stream's bits [first_bit, end_bit), bytes[0] the
  // byte of first_bit (a multiple of 8 here).
  struct Held {
    std::span<const std::uint8_t> bytes;
    std::uint64_t first_bit;
    std::uint64_t end_bit;
  };
  // The bits not handed on before the last call of the sink, the last partly filled byte
  // included: after a failure, the bits of the block that failed and of those after it. Not
  // after a failed PutAligned, whose bits are in the caller's bytes.
  Held held() {
    if (pending_ > 0) data_[used_] = static_cast<std::uint8_t>(accumulator_ << (8 - pending_));
    return {{data_, used_ + (pending_ > 0 ? 1u : 0u)}, 8 * base_, bits()};
  }
  // After a failure: the stream bytes the sink took before it (the header not counted; 0 when
  // the header itself was not taken whole).
  std::uint64_t taken() const { return written_; }

  // Bits put so far (also after a failure, which leaves the bits not taken in the buffer).
  std::uint64_t bits() const { return (base_ + used_) * 8 + static_cast<std::uint64_t>(pending_); }

 private:
  // Hands the prefix on if it is still held.
  bool HandPrefix() {
    if (failed_) return false;
    if (prefix_size_ > 0) {
      const std::size_t size = prefix_size_;
      prefix_size_ = 0;
      if (sink_.Put(prefix_, size) != size) failed_ = true;
    }
    return !failed_;
  }

  // Hands n stream bytes to the sink, the prefix first if it is still held.
  bool Hand(const std::uint8_t* bytes, std::size_t n) {
    if (failed_) return false;
    if (n == 0) return true;
    if (!HandPrefix()) return false;
    const std::size_t took = sink_.Put(bytes, n);
    written_ += took;
    if (took != n) failed_ = true;
    return !failed_;
  }

  // Hands the first n bytes of the buffer on and keeps the rest at its start (in a place,
  // where they are, which becomes its start).
  bool Write(std::size_t n) {
    if (failed_) return false;
    if (!Hand(data_, n)) return false;
    if (in_place()) {
      Slide(n);
    } else {
      std::memmove(data_, data_ + n, used_ - n);
    }
    used_ -= n;
    base_ += n;
    return true;
  }

  bool in_place() const { return !own_; }
  // In a place: its start moves past n bytes handed on.
  void Slide(std::size_t n) {
    data_ += n;
    limit_ -= n;
  }
  // Goes on in a buffer of the writer's own, with the bytes not handed on.
  void OwnBuffer() {
    if (own_) return;
    // Eight steps and more a buffer, whole blocks of the stream: at most kBufferSize, and room
    // for a step after the bytes it takes over.
    const std::size_t steps = std::min(kBufferSize, (8 * room_ / kEncoderBufferSize + 1) * kEncoderBufferSize);
    const std::size_t size = std::max(steps, used_ + room_);
    own_ = NewAlignedBytes(size + kSlack);
    if (used_ > 0) std::memcpy(own_.get(), data_, used_);
    data_ = own_.get();
    limit_ = size;
  }

  Sink sink_;
  std::uint8_t prefix_[kHeaderSize] = {};
  std::size_t prefix_size_ = 0;
  std::size_t room_;              // kept free after a Commit
  AlignedBytes own_;              // the writer's own buffer, once it has one
  std::uint8_t* data_ = nullptr;  // the buffer: own_, or the part of the place not handed on
  std::size_t limit_ = 0;         // whole bytes data_ may hold, kSlack more writable
  std::size_t used_ = 0;          // whole bytes in data_
  std::uint64_t written_ = 0;     // stream bytes handed on
  std::uint64_t base_ = 0;        // the stream byte at data_[0]: written_ but after a failure
  std::uint64_t accumulator_ = 0;
  int pending_ = 0;
  bool failed_ = false;
};

}  // namespace kipp

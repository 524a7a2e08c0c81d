// SPDX-License-Identifier: MIT
// The coding pass of a large input in slices, coded on a pool's threads while the encoder's
// thread hands them on in order (Encoder::CodeSlices).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "lib/common/buffer.h"
#include "lib/common/callbacks.h"
#include "lib/common/threads.h"
#include "lib/encode/code_table.h"

namespace kipp {

// Codes the slices of a large input on a pool's threads, each in its place: a slice's bit
// length follows from its counts, so the bit where it begins in the stream is known before
// any slice is coded, and each is coded from that bit's place in its first byte. The slices
// are taken in order into a ring of buffers, two more than the threads (four where the writing
// thread codes too), and handed out in order; a buffer takes another slice once its own has
// been released.
class SliceCoder {
 public:
  struct Slice {
    AlignedBytes bytes;
    std::uint64_t bits = 0;                  // from bit 0 of bytes[0]: the bits before the slice's, then its codes
    std::uint64_t read = 0;                  // input bytes read
    std::uint64_t coded = 0;                 // of those, coded: fewer when a byte has no code
    std::uint32_t crc = 0;                   // of the bytes coded, when the coder checks
    bool failed = false;                     // a read failed
    std::atomic<std::uint64_t> ready{0};     // the slice's index + 1 once it is coded
    std::atomic<std::uint64_t> free_for{0};  // the first slice that may be coded into the buffer
  };

  // Slice j is bytes [j, j + 1) * kParallelSlice of the input; its first bit goes to bit
  // firsts[j] (0 to 7, from the top) of its first byte. REQUIRES: a pool with threads.
  // With `check`, each slice's CRC-32C is computed too, by the thread that codes it.
  SliceCoder(WorkerPool& pool, Source& source, const CodeTable& codes, std::vector<std::uint8_t> firsts, bool check);
  // Stop has run, or an exception is on its way out already: a second one is not thrown.
  ~SliceCoder() {
    try {
      Stop();
    } catch (...) {
    }
  }
  SliceCoder(const SliceCoder&) = delete;
  SliceCoder& operator=(const SliceCoder&) = delete;

  // Slice j, once coded. REQUIRES: slices 0 .. j - 1 released. With few threads, this one
  // codes a slice of its own while j is not ready, one whose buffer is free: writing the
  // slices leaves it idle most of the time.
  const Slice& Get(std::uint64_t j);

  // Done with slice j: its buffer may be coded into again, by slice j + ring size, whose
  // thread alone is woken.
  void Release(std::uint64_t j);

  // Ends the work, coded or not; returns when no thread works on it any longer.
  void Stop();

 private:
  static constexpr std::uint64_t kNone = ~std::uint64_t{0} >> 1;
  // Pools of fewer threads than this keep the writing thread coding too.
  static constexpr unsigned kHelpBelow = 4;

  void Code(std::uint64_t j, unsigned worker);

  WorkerPool& pool_;
  Source& source_;
  const CodeTable& codes_;
  std::vector<std::uint8_t> firsts_;
  const bool check_;
  const bool helps_;
  std::vector<Slice> ring_;
  AlignedBytes pieces_;  // a block for each worker, when the input is read
  std::atomic<bool> stopping_{false};
  bool stopped_ = false;
};

}  // namespace kipp

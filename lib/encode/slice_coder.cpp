// SPDX-License-Identifier: MIT
#include "lib/encode/slice_coder.h"

#include <algorithm>
#include <utility>

#include "lib/common/crc32c.h"
#include "lib/encode/bit_writer.h"
#include "lib/encode/encoder.h"

namespace kipp {

SliceCoder::SliceCoder(WorkerPool& pool, Source& source, const CodeTable& codes, std::vector<std::uint8_t> firsts,
                       bool check)
    : pool_(pool),
      source_(source),
      codes_(codes),
      firsts_(std::move(firsts)),
      check_(check),
      helps_(pool.threads() < kHelpBelow),
      // While the writing thread codes a slice, it hands none on: two more buffers let the
      // pool's threads go on coding meanwhile.
      ring_(pool.threads() + (helps_ ? 4 : 2)) {
  for (std::size_t k = 0; k < ring_.size(); ++k) {
    ring_[k].bytes = NewAlignedBytes(2 * kParallelSlice + 16);
    ring_[k].free_for.store(k, std::memory_order_relaxed);
  }
  // A block of the input is read into its worker's buffer, which stays in that worker's cache.
  if (source.bytes() == nullptr) pieces_ = NewAlignedBytes(pool.workers() * kIoBlockSize);
  pool_.Start(static_cast<unsigned>(firsts_.size()), [this](unsigned j, unsigned worker) { Code(j, worker); });
}

const SliceCoder::Slice& SliceCoder::Get(std::uint64_t j) {
  Slice& slice = ring_[j % ring_.size()];
  const std::uint64_t released = j;  // slices 0 .. j - 1
  while (helps_ && slice.ready.load(std::memory_order_acquire) != j + 1 &&
         pool_.TakeOneIf([&](unsigned k) { return k < released + ring_.size(); })) {
  }
  for (std::uint64_t v = slice.ready.load(std::memory_order_acquire); v != j + 1;
       v = slice.ready.load(std::memory_order_acquire)) {
    slice.ready.wait(v, std::memory_order_acquire);
  }
  return slice;
}

void SliceCoder::Release(std::uint64_t j) {
  Slice& slice = ring_[j % ring_.size()];
  slice.free_for.store(j + ring_.size(), std::memory_order_release);
  slice.free_for.notify_all();
}

void SliceCoder::Stop() {
  if (stopped_) return;
  stopped_ = true;
  stopping_.store(true, std::memory_order_relaxed);
  for (Slice& slice : ring_) {
    slice.free_for.store(kNone, std::memory_order_release);
    slice.free_for.notify_all();
  }
  pool_.Wait();
}

void SliceCoder::Code(std::uint64_t j, unsigned worker) {
  // The buffer is free when the slice a ring before this one has been released.
  Slice& slice = ring_[j % ring_.size()];
  for (std::uint64_t r = slice.free_for.load(std::memory_order_acquire); r < j;
       r = slice.free_for.load(std::memory_order_acquire)) {
    slice.free_for.wait(r, std::memory_order_acquire);
  }
  if (stopping_.load(std::memory_order_relaxed)) return;
  BitWriter::Cursor c{slice.bytes.get(), 0, firsts_[j]};
  slice.read = 0;
  slice.coded = 0;
  slice.failed = false;
  slice.crc = 0;
  while (slice.read < kParallelSlice && slice.coded == slice.read) {
    const std::uint8_t* piece;
    std::int64_t got =
        source_.View(j * kParallelSlice + slice.read,
                     static_cast<std::size_t>(std::min<std::uint64_t>(kIoBlockSize, kParallelSlice - slice.read)),
                     pieces_.get() + worker * kIoBlockSize, &piece);
    if (got <= 0) {
      slice.failed = got < 0;
      break;
    }
    slice.read += static_cast<std::uint64_t>(got);
    const std::size_t coded = codes_.EncodeInto({piece, static_cast<std::size_t>(got)}, c);
    slice.coded += coded;
    // The CRC of the block while it is in this thread's cache.
    if (check_) slice.crc = Crc32c(slice.crc, piece, coded);
  }
  // The last bits, not stored yet by the cursor.
  if (c.pending > 0) *c.out = static_cast<std::uint8_t>(c.accumulator << (8 - c.pending));
  slice.bits = static_cast<std::uint64_t>(c.out - slice.bytes.get()) * 8 + static_cast<std::uint64_t>(c.pending);
  slice.ready.store(j + 1, std::memory_order_release);
  slice.ready.notify_all();
  // A buffer that no later slice codes into is given back by the thread that coded its last
  // slice, once the slice has been released, while the writing thread goes on: given back at
  // the end, the pages of all the buffers would be freed one after another on that thread.
  // Pools of few threads need this thread for coding the slices that remain.
  if (!helps_ && j + ring_.size() >= firsts_.size()) {
    for (std::uint64_t r = slice.free_for.load(std::memory_order_acquire); r == j;
         r = slice.free_for.load(std::memory_order_acquire)) {
      slice.free_for.wait(r, std::memory_order_acquire);
    }
    slice.bytes.reset();
  }
}

}  // namespace kipp

// SPDX-License-Identifier: MIT
// The counting pass: Count, CountFrom; and Build, which builds the code from its counts.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "lib/common/buffer.h"
#include "lib/encode/encoder.h"

namespace kipp {

namespace {

// A whole pass over a source is split in rounds of this many slices a thread, taken as threads
// come free, which evens out their speeds; of up to kMaxSlicesPerThread where the input is
// known to hold them, since the threads wait at the end of each round for its last slice (and
// its progress comes at its end).
constexpr unsigned kSlicesPerThread = 4;
constexpr unsigned kMaxSlicesPerThread = 32;
// Inputs of fewer slices are counted, and coded, on the calling thread alone.
constexpr std::uint64_t kMinParallelBytes = 4 * kParallelSlice;

// Whether the input has a byte at `offset`; a read that fails is left to the pass to meet.
bool HasByteAt(Source& source, std::uint64_t offset, std::uint8_t* buffer) {
  const std::uint8_t* byte;
  return source.View(offset, 1, buffer, &byte) == 1;
}

// The whole slices from `from` on that the input holds, up to `most`: found from single bytes,
// the end of 1, 2, 4 ... slices, then halving the last step.
std::uint64_t SlicesHeld(Source& source, std::uint64_t from, std::uint64_t most, std::uint8_t* buffer) {
  auto held = [&](std::uint64_t k) { return HasByteAt(source, from + k * kParallelSlice - 1, buffer); };
  std::uint64_t low = 0;  // held
  std::uint64_t high = 1;
  while (high <= most && held(high)) {
    low = high;
    high *= 2;
  }
  // low is held, high is not or lies past `most`.
  high = std::min(high, most + 1);
  while (high - low > 1) {
    const std::uint64_t mid = low + (high - low) / 2;
    (held(mid) ? low : high) = mid;
  }
  return low;
}

}  // namespace

kipp_status Encoder::Counted(const Counts& block, std::uint64_t bytes) {
  counts_.Add(block);
  return Counted(bytes);
}

kipp_status Encoder::Counted(std::uint64_t bytes) {
  counted_ += bytes;
  if (counted_ > kMaxDataBits) {
    // The input is too long for an archive; the pass ends at its first byte too many.
    progress_.AdvanceTo(kMaxDataBits + 1);
    stage_ = Stage::kDone;
    return KIPP_ERROR_TOO_LARGE;
  }
  progress_.AdvanceTo(counted_);
  return KIPP_OK;
}

kipp_status Encoder::Count(std::span<const std::uint8_t> piece) {
  if (stage_ != Stage::kCounting || (piece.data() == nullptr && !piece.empty())) return KIPP_ERROR_BAD_ARGUMENT;
  if (counted_ == 0 && !piece.empty()) progress_.Begin(0);
  if (!stream_) stream_ = std::make_unique<StreamCounts>();
  while (!piece.empty()) {
    std::span<const std::uint8_t> block = piece.first(std::min(piece.size(), kIoBlockSize));
    stream_->Add(block);
    if (kipp_status status = Counted(block.size()); status != KIPP_OK) return status;
    piece = piece.subspan(block.size());
  }
  return KIPP_OK;
}

kipp_status Encoder::CountFrom(Source& source) {
  if (stage_ != Stage::kCounting || counted_ != 0) return KIPP_ERROR_BAD_ARGUMENT;
  progress_.Begin(0);
  slice_counts_.clear();
  recording_ = threads_.count() > 1 && !options_.plain;
  // A small input is counted in order on this thread, so that it never wakes the threads. One
  // with a byte past the first slices is counted in rounds of slices on all of them from its
  // first byte; when that byte cannot be read, the pass in order meets the failure where it is.
  // The pairs of bytes are counted in one table: of the whole pass on one thread, of each slice
  // in turn when they are recorded.
  // A source in memory is read where it lies: the buffer is for one that is read, and for the
  // single bytes read ahead.
  const AlignedBytes buffer = source.bytes() == nullptr ? NewAlignedBytes(kIoBlockSize) : nullptr;
  if (recording_ && HasByteAt(source, kMinParallelBytes, buffer.get())) return CountSlices(source, 0);
  stream_ = std::make_unique<StreamCounts>();
  while (true) {
    if (recording_ && counted_ == kMinParallelBytes) return CountSlices(source, counted_);
    const std::uint8_t* block;
    std::int64_t n = source.View(counted_, kIoBlockSize, buffer.get(), &block);
    if (n < 0) {
      stage_ = Stage::kDone;
      return KIPP_ERROR_READ;
    }
    if (n == 0) break;
    stream_->Add({block, static_cast<std::size_t>(n)});
    if (kipp_status status = Counted(static_cast<std::uint64_t>(n)); status != KIPP_OK) return status;
    if (recording_ && counted_ % kParallelSlice == 0) {
      Counts slice;
      stream_->MoveTo(slice);
      counts_.Add(slice);
      std::array<std::uint32_t, kSymbolCount>& record = slice_counts_.emplace_back();
      for (int v = 0; v < kSymbolCount; ++v) record[v] = static_cast<std::uint32_t>(slice.Total(v));
    }
    if (static_cast<std::size_t>(n) < kIoBlockSize) break;
  }
  // A small input is coded in order too.
  slice_counts_.clear();
  return Counted();
}

kipp_status Encoder::Counted() {
  // The records as the pass leaves them: record i holds byte value i and its count. A pass
  // over a source has counted the whole input.
  if (stream_) {
    stream_->AddTo(counts_);
    stream_.reset();
  }
  std::array<std::uint64_t, kSymbolCount> counts;
  for (int v = 0; v < kSymbolCount; ++v) counts[static_cast<std::size_t>(v)] = counts_.Total(v);
  code_.SetCounts(counts);
  stage_ = Stage::kCounted;
  return KIPP_OK;
}

kipp_status Encoder::CountSlices(Source& source, std::uint64_t from) {
  WorkerPool* pool = threads_.pool();
  const unsigned workers = pool != nullptr ? pool->workers() : 1;
  std::vector<Counts> counts;
  // A stream of pairs a worker, which counts its slices one after another: made by the worker,
  // so that the tables are cleared on all the threads at once.
  std::vector<std::unique_ptr<StreamCounts>> streams(workers);
  std::vector<std::int64_t> got;
  // For a slice whose read failed, the bytes of the blocks read before the one that failed.
  std::vector<std::int64_t> before;
  // A block buffer a worker: whichever slice it takes, the block is read where it read the last.
  const AlignedBytes buffers = NewAlignedBytes(workers * kIoBlockSize);
  std::uint64_t position = from;
  while (true) {
    // The slices the input holds, and the one after them, where it ends.
    const unsigned slices = static_cast<unsigned>(std::clamp<std::uint64_t>(
        SlicesHeld(source, position, kMaxSlicesPerThread * threads_.count(), buffers.get()) + 1,
        kSlicesPerThread * threads_.count(), kMaxSlicesPerThread * threads_.count()));
    counts.resize(std::max<std::size_t>(counts.size(), slices));
    got.assign(slices, 0);
    before.assign(slices, 0);
    // Each slice read in pieces of one block, each counted while it is in the cache.
    ParallelFor(pool, slices, [&](unsigned i, unsigned worker) {
      counts[i] = Counts{};
      if (!streams[worker]) {
        // Without the memory for its table of pairs, a worker counts the bytes one by one.
        try {
          streams[worker] = std::make_unique<StreamCounts>();
        } catch (const std::bad_alloc&) {
        }
      }
      StreamCounts* stream = streams[worker].get();
      const std::uint64_t begin = position + i * std::uint64_t{kParallelSlice};
      std::int64_t have = 0;
      while (have < static_cast<std::int64_t>(kParallelSlice)) {
        const std::uint8_t* piece;
        std::int64_t n = source.View(begin + static_cast<std::uint64_t>(have),
                                     std::min(kIoBlockSize, kParallelSlice - static_cast<std::size_t>(have)),
                                     buffers.get() + worker * kIoBlockSize, &piece);
        if (n < 0) {
          before[i] = have;
          have = -1;
          break;
        }
        if (n == 0) break;
        if (stream != nullptr) {
          stream->Add({piece, static_cast<std::size_t>(n)});
        } else {
          counts[i].Add({piece, static_cast<std::size_t>(n)});
        }
        have += n;
      }
      if (stream != nullptr) stream->MoveTo(counts[i]);
      got[i] = have;
    });
    for (unsigned i = 0; i < slices; ++i) {
      if (got[i] < 0) {
        // The blocks read before the read that failed are counted, as the pass in order counts
        // them (and may find the input too long first).
        if (kipp_status status = Counted(counts[i], static_cast<std::uint64_t>(before[i])); status != KIPP_OK)
          return status;
        stage_ = Stage::kDone;
        return KIPP_ERROR_READ;
      }
      const std::uint64_t bytes = static_cast<std::uint64_t>(got[i]);
      if (bytes == 0) return Counted();
      // The slices are recorded up to the first short one, where the input ends.
      if (recording_) {
        std::array<std::uint32_t, kSymbolCount>& record = slice_counts_.emplace_back();
        for (int v = 0; v < kSymbolCount; ++v) record[v] = static_cast<std::uint32_t>(counts[i].Total(v));
        recording_ = bytes == kParallelSlice;
      }
      if (kipp_status status = Counted(counts[i], bytes); status != KIPP_OK) return status;
      position += bytes;
      if (bytes < kParallelSlice) return Counted();
    }
  }
}

kipp_status Encoder::Build() {
  if (stage_ != Stage::kCounting && stage_ != Stage::kCounted) return KIPP_ERROR_BAD_ARGUMENT;
  Counted();
  code_.plain = options_.plain;
  const kipp_status status = code_.Build();
  stage_ = status == KIPP_OK ? Stage::kBuilt : Stage::kDone;
  return status;
}

kipp_encoder_stats Encoder::Stats() const {
  kipp_encoder_stats stats{};
  stats.input_bytes = counted_;
  Counts counts = counts_;
  if (stream_) stream_->AddTotalsTo(counts);
  for (int v = 0; v < kSymbolCount; ++v) stats.symbols += counts.Total(v) != 0;
  stats.entries = std::max(stats.symbols, 1u);
  stats.table_bits = code_.codetablesize;
  stats.data_bits = code_.databits;
  return stats;
}

}  // namespace kipp

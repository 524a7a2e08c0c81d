// SPDX-License-Identifier: MIT
// The size estimate and the second pass: GenStats, WriteToFile.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/blocks.h"
#include "common/bytes.h"
#include "common/meter.h"
#include "common/threads.h"
#include "kipp/bit_writer.h"
#include "kipp/code_table.h"
#include "kipp/encoder.h"

namespace kipp {

Status TooLarge(const char* name) {
  return Status::Failure(std::string("\n") + name +
                         " is too large: an archive holds at most 4294967295 data bits");
}

namespace {

Status Changed(const char* name) {
  return Status::Failure(std::string("\n") + name + " changed while it was being compressed");
}

// Codes the slices of a large input on the pool's threads, each in its place: a slice's bit
// length follows from its counts, so the bit where it begins in the stream is known before
// any slice is coded, and each is coded from that bit's place in its first byte. The slices
// are taken in order into a ring of buffers, two more than the threads, and handed out in
// order; a buffer takes another slice once its own has been released.
class SliceCoder {
 public:
  struct Slice {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::uint64_t bits = 0;   // from bit 0 of bytes[0]: the bits before the slice's, then its codes
    std::uint64_t read = 0;   // input bytes read
    std::uint64_t coded = 0;  // of those, coded: fewer when a byte has no code
    bool failed = false;      // a read failed
    int error = 0;            // and its errno
    std::atomic<std::uint64_t> ready{0};  // the slice's index + 1 once it is coded
  };

  // Slice j is bytes [j, j + 1) * kParallelSlice of the file; its first bit goes to bit
  // firsts[j] (0 to 7, from the top) of its first byte.
  // REQUIRES: lease held, on a pool with threads of its own.
  SliceCoder(const WorkerPool::Lease& lease, std::FILE* file, const CodeTable& codes, std::vector<std::uint8_t> firsts)
      : file_(file), codes_(codes), firsts_(std::move(firsts)), ring_(SharedPool().threads() + 2) {
    (void)lease;
    for (Slice& slice : ring_) slice.bytes.reset(new std::uint8_t[2 * kParallelSlice + 16]);
    SharedPool().Start(static_cast<unsigned>(firsts_.size()), [this](unsigned j) { Code(j); });
  }
  ~SliceCoder() { Stop(); }
  SliceCoder(const SliceCoder&) = delete;
  SliceCoder& operator=(const SliceCoder&) = delete;

  // Slice j, once coded. REQUIRES: slices 0 .. j - 1 released.
  const Slice& Get(std::uint64_t j) {
    Slice& slice = ring_[j % ring_.size()];
    for (std::uint64_t v = slice.ready.load(std::memory_order_acquire); v != j + 1;
         v = slice.ready.load(std::memory_order_acquire)) {
      slice.ready.wait(v, std::memory_order_acquire);
    }
    return slice;
  }

  // Done with slice j: its buffer may be coded into again.
  void Release(std::uint64_t j) {
    released_.store(j + 1, std::memory_order_release);
    released_.notify_all();
  }

  // Ends the work, coded or not; returns when no thread works on it any longer.
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    stopping_.store(true, std::memory_order_relaxed);
    released_.store(kNone, std::memory_order_release);
    released_.notify_all();
    SharedPool().Wait();
  }

 private:
  static constexpr std::uint64_t kNone = ~std::uint64_t{0} >> 1;

  void Code(std::uint64_t j) {
    // The buffer is free when the slice a ring before this one has been released.
    for (std::uint64_t r = released_.load(std::memory_order_acquire); r + ring_.size() <= j;
         r = released_.load(std::memory_order_acquire)) {
      released_.wait(r, std::memory_order_acquire);
    }
    if (stopping_.load(std::memory_order_relaxed)) return;
    Slice& slice = ring_[j % ring_.size()];
    std::uint8_t piece[kIoBlockSize];
    BitWriter::Cursor c{slice.bytes.get(), 0, firsts_[j]};
    slice.read = 0;
    slice.coded = 0;
    slice.failed = false;
    while (slice.read < kParallelSlice && slice.coded == slice.read) {
      std::int64_t got = ReadAt(file_, piece, std::min<std::uint64_t>(kIoBlockSize, kParallelSlice - slice.read),
                                j * kParallelSlice + slice.read);
      if (got <= 0) {
        slice.failed = got < 0;
        slice.error = errno;
        break;
      }
      slice.read += static_cast<std::uint64_t>(got);
      slice.coded += codes_.EncodeInto({piece, static_cast<std::size_t>(got)}, c);
    }
    // The last bits, not stored yet by the cursor.
    if (c.pending > 0) *c.out = static_cast<std::uint8_t>(c.accumulator << (8 - c.pending));
    slice.bits = static_cast<std::uint64_t>(c.out - slice.bytes.get()) * 8 + static_cast<std::uint64_t>(c.pending);
    slice.ready.store(j + 1, std::memory_order_release);
    slice.ready.notify_all();
  }

  std::FILE* file_;
  const CodeTable& codes_;
  std::vector<std::uint8_t> firsts_;
  std::vector<Slice> ring_;
  std::atomic<std::uint64_t> released_{0};
  std::atomic<bool> stopping_{false};
  bool stopped_ = false;
};

}  // namespace

Status Encoder::GenStats() {
  std::uint64_t databits = 0;
  std::uint64_t codetablesize = 0;
  for (std::uint16_t i = 0; i < NoOfSymbols; ++i) {
    databits += std::uint64_t{SymTable[i].Count} * static_cast<std::uint64_t>(SymTable[i].CodeLen);
    codetablesize += static_cast<std::uint64_t>(SymTable[i].CodeLen) + 2 * kEntryFieldBits;
  }
  if (databits > kMaxDataBits) return TooLarge(files_.Input);
  compbitcount = static_cast<std::uint32_t>(databits);

  double csize = static_cast<double>((databits + codetablesize) / 8);
  double total = static_cast<double>(TotalCount);
  double percent = TotalCount == 0 ? 0.0 : (total - csize) / total * 100.0;
  console_.Printf("\nSize of Input file             %15.2f bytes", total);
  console_.Printf("\nApprox size of Code table      %15.2f bytes", static_cast<double>(codetablesize) / 8.0);
  console_.Printf("\nApprox size of Data Code       %15.2f bits", static_cast<double>(databits));
  console_.Printf("\nApprox size of Compressed file %15.2f bytes", csize);
  console_.Printf("\nCompression percent            %15.2f %%", percent);
  return Status::Ok();
}

Status Encoder::WriteToFile() {
  if (std::fseek(files_.hfInput, 0, SEEK_SET) != 0) return ReadFailure(files_.Input);

  std::uint8_t header[kHeaderSize];
  std::memcpy(header, kMagic, kMagicSize);
  for (int k = 0; k < 4; ++k) header[kMagicSize + k] = static_cast<std::uint8_t>(compbitcount >> (8 * k));
  header[kHeaderSize - 1] = static_cast<std::uint8_t>(NoOfSymbols - 1);
  if (std::fwrite(header, 1, kHeaderSize, files_.hfOutput) != kHeaderSize) {
    return WriteFailure(files_.Output);
  }

  BitWriter outf(files_.hfOutput);
  auto write_failure = [&] {
    console_.Write("\nError performing FileIO");
    return WriteFailure(files_.Output);
  };
  for (std::uint16_t i = 0; i < NoOfSymbols; ++i) {
    const SYM_TABLE& record = SymTable[i];
    outf.Put(record.Symbol, kEntryFieldBits);
    outf.Put(static_cast<std::uint16_t>(record.CodeLen), kEntryFieldBits);
    outf.Put(record.Code, record.CodeLen);
  }
  if (outf.failed()) return write_failure();

  CodeTable codes(SymTable, NoOfSymbols);
  ProgressMeter meter(console_, "Encoding file", files_.Input);
  std::uint64_t charsread = 0;
  const std::uint64_t table_bits = outf.bits();
  // Ends the pass early, with the complete blocks of the stream in the file.
  auto abandon = [&](const Status& status) {
    meter.Advance(static_cast<std::int64_t>(charsread));
    outf.Abandon();
    return status;
  };

  // Appends `coded` bytes of a block, whose codes the cursor holds; a block coded short met a
  // byte without a code, or a failed write.
  auto coded = [&](std::size_t bytes, std::size_t of) -> std::optional<Status> {
    charsread += bytes;
    if (outf.failed()) {
      meter.Advance(static_cast<std::int64_t>(charsread));
      return write_failure();
    }
    if (bytes < of) return abandon(Status::Failure("\nLogical error"));
    meter.Advance(static_cast<std::int64_t>(charsread));
    return std::nullopt;
  };

  // An input longer than the first pass counted: the counted bytes are coded, as a pass that
  // meets the extra byte only after them would, and the run ends there.
  auto grown = [&](std::span<const std::uint8_t> block) -> Status {
    std::span<const std::uint8_t> counted = block.first(static_cast<std::size_t>(TotalCount - charsread));
    if (std::optional<Status> failure = coded(codes.Encode(counted, outf), counted.size())) return *failure;
    return abandon(Changed(files_.Input));
  };

  // A large input counted in slices is coded in them on the machine's processors, each slice
  // in its place, while this thread writes them in order. A slice that is not what the first
  // pass counted (the input changed, or has a byte without a code) is left to the loop below,
  // from its first byte, as is everything after the slices counted.
  WorkerPool::Lease lease(SharedPool());
  if (!slice_counts_.empty() && lease.held() && SharedPool().threads() > 0) {
    int lengths[kSymbolCount] = {};
    for (std::uint16_t i = 0; i < NoOfSymbols; ++i) lengths[SymTable[i].Symbol] = SymTable[i].CodeLen;
    const std::uint64_t slices = slice_counts_.size();
    std::vector<std::uint64_t> bits(slices), bytes(slices);
    std::vector<std::uint8_t> firsts(slices);
    std::uint64_t first = outf.bits();
    for (std::uint64_t j = 0; j < slices; ++j) {
      for (int v = 0; v < kSymbolCount; ++v) {
        bits[j] += std::uint64_t{slice_counts_[j][v]} * static_cast<std::uint64_t>(lengths[v]);
        bytes[j] += slice_counts_[j][v];
      }
      firsts[j] = static_cast<std::uint8_t>(first % 8);
      first += bits[j];
    }
    SliceCoder coder(lease, files_.hfInput, codes, std::move(firsts));
    for (std::uint64_t j = 0; j < slices; ++j) {
      const SliceCoder::Slice& slice = coder.Get(j);
      if (slice.failed) {
        errno = slice.error;  // the reason, read on another thread
        return ReadFailure(files_.Input);
      }
      const int pending = outf.pending();
      if (slice.read != bytes[j] || slice.coded != slice.read || slice.bits != static_cast<std::uint64_t>(pending) + bits[j]) break;
      outf.PutAligned(slice.bytes.get(), slice.bits);
      charsread += slice.read;
      coder.Release(j);
      if (outf.failed()) {
        meter.Advance(static_cast<std::int64_t>(charsread));
        return write_failure();
      }
      meter.Advance(static_cast<std::int64_t>(charsread));
    }
    coder.Stop();
    if (std::fseek(files_.hfInput, static_cast<long>(charsread), SEEK_SET) != 0) return ReadFailure(files_.Input);
  }
  InputBlocks input(files_.hfInput);
  while (true) {
    std::span<const std::uint8_t> block = input.Next();
    if (block.empty()) break;
    if (block.size() > TotalCount - charsread) return grown(block);
    if (std::optional<Status> failure = coded(codes.Encode(block, outf), block.size())) return *failure;
  }
  if (input.failed()) return ReadFailure(files_.Input);
  if (charsread != TotalCount || outf.bits() - table_bits != compbitcount) return abandon(Changed(files_.Input));
  if (!outf.End()) return write_failure();
  return Status::Ok();
}

}  // namespace kipp

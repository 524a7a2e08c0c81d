// SPDX-License-Identifier: MIT
// The size of the archive and the coding pass: GenStats, Code, Finish, CodeFrom.
#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "lib/common/buffer.h"
#include "lib/common/crc32c.h"
#include "lib/common/trailer.h"
#include "lib/encode/code_table.h"
#include "lib/encode/encoder.h"

namespace kipp {

namespace {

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
    std::uint64_t bits = 0;   // from bit 0 of bytes[0]: the bits before the slice's, then its codes
    std::uint64_t read = 0;   // input bytes read
    std::uint64_t coded = 0;  // of those, coded: fewer when a byte has no code
    std::uint32_t crc = 0;    // of the bytes coded, when the coder checks
    bool failed = false;      // a read failed
    std::atomic<std::uint64_t> ready{0};  // the slice's index + 1 once it is coded
    std::atomic<std::uint64_t> free_for{0};  // the first slice that may be coded into the buffer
  };

  // Slice j is bytes [j, j + 1) * kParallelSlice of the input; its first bit goes to bit
  // firsts[j] (0 to 7, from the top) of its first byte. REQUIRES: a pool with threads.
  SliceCoder(WorkerPool& pool, Source& source, const CodeTable& codes, std::vector<std::uint8_t> firsts, bool check)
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
  const Slice& Get(std::uint64_t j) {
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

  // Done with slice j: its buffer may be coded into again, by slice j + ring size, whose
  // thread alone is woken.
  void Release(std::uint64_t j) {
    Slice& slice = ring_[j % ring_.size()];
    slice.free_for.store(j + ring_.size(), std::memory_order_release);
    slice.free_for.notify_all();
  }

  // Ends the work, coded or not; returns when no thread works on it any longer.
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    stopping_.store(true, std::memory_order_relaxed);
    for (Slice& slice : ring_) {
      slice.free_for.store(kNone, std::memory_order_release);
      slice.free_for.notify_all();
    }
    pool_.Wait();
  }

 private:
  static constexpr std::uint64_t kNone = ~std::uint64_t{0} >> 1;
  // Pools of fewer threads than this keep the writing thread coding too.
  static constexpr unsigned kHelpBelow = 4;

  void Code(std::uint64_t j, unsigned worker) {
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
      std::int64_t got = source_.View(j * kParallelSlice + slice.read,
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

}  // namespace

// Where a byte of the input begins in the stream: the bytes before it end there.
struct Anchor {
  std::uint64_t byte;
  std::uint64_t bit;
};

struct Encoder::Pass {
  std::unique_ptr<BitWriter> outf;
  std::unique_ptr<CodeTable> codes;
  int lengths[kSymbolCount] = {};  // CodeLen by byte value, 0 for a value without a record
  std::uint16_t codes_by_value[kSymbolCount] = {};
  std::uint64_t charsread = 0;     // input bytes coded
  std::uint32_t crc = 0;           // their CRC-32C, when the archive gets a trailer
  std::uint64_t table_bits = 0;
  // Bytes whose bits are known, from the last that the progress has reached on: after a failed
  // write, the bytes up to the failing block are found from the last one before it.
  std::vector<Anchor> anchors;
  std::span<const std::uint8_t> piece;  // the piece of a Code call, from input byte piece_start
  std::uint64_t piece_start = 0;
};

Encoder::Encoder(Options options) : options_(options), threads_(options.plain ? 1 : options.threads) {}

Encoder::~Encoder() = default;

kipp_status Encoder::GenStats() {
  databits = 0;
  codetablesize = 0;
  for (std::uint16_t i = 0; i < NoOfSymbols; ++i) {
    databits += std::uint64_t{SymTable[i].Count} * static_cast<std::uint64_t>(SymTable[i].CodeLen);
    codetablesize += static_cast<std::uint64_t>(SymTable[i].CodeLen) + 2 * kEntryFieldBits;
  }
  if (databits > kMaxDataBits) return KIPP_ERROR_TOO_LARGE;
  compbitcount = static_cast<std::uint32_t>(databits);
  return KIPP_OK;
}

kipp_status Encoder::StartCoding() {
  if (stage_ == Stage::kCoding) return KIPP_OK;
  if (stage_ != Stage::kBuilt) return KIPP_ERROR_BAD_ARGUMENT;
  stage_ = Stage::kCoding;
  pass_ = std::make_unique<Pass>();
  Pass& pass = *pass_;

  std::uint8_t header[kHeaderSize];
  std::copy(kMagic, kMagic + kMagicSize, header);
  for (std::size_t k = 0; k < 4; ++k) header[kMagicSize + k] = static_cast<std::uint8_t>(compbitcount >> (8 * k));
  header[kHeaderSize - 1] = static_cast<std::uint8_t>(NoOfSymbols - 1);
  pass.outf = std::make_unique<BitWriter>(sink_, header, place_);
  for (std::uint16_t i = 0; i < NoOfSymbols; ++i) {
    const SYM_TABLE& record = SymTable[i];
    pass.outf->Put(record.Symbol, kEntryFieldBits);
    pass.outf->Put(static_cast<std::uint16_t>(record.CodeLen), kEntryFieldBits);
    pass.outf->Put(record.Code, record.CodeLen);
    pass.lengths[record.Symbol] = record.CodeLen;
    pass.codes_by_value[record.Symbol] = record.Code;
  }
  pass.table_bits = pass.outf->bits();
  pass.codes = std::make_unique<CodeTable>(SymTable, NoOfSymbols);
  pass.anchors.push_back({0, pass.table_bits});
  progress_.Begin(TotalCount);
  return KIPP_OK;
}

kipp_status Encoder::CodeBlock(std::span<const std::uint8_t> block, Source* source) {
  Pass& pass = *pass_;
  // An input longer than the first pass counted: the counted bytes are coded, as a pass that
  // meets the extra byte only after them would, and the pass ends there.
  if (block.size() > TotalCount - pass.charsread) {
    std::span<const std::uint8_t> counted = block.first(static_cast<std::size_t>(TotalCount - pass.charsread));
    if (!counted.empty()) {
      if (kipp_status status = CodeBlock(counted, source); status != KIPP_OK) return status;
    }
    return Abandon(KIPP_ERROR_INPUT_CHANGED, source);
  }
  BitWriter& outf = *pass.outf;
  pass.anchors.push_back({pass.charsread, outf.bits()});
  BitWriter::Cursor c = outf.Begin();
  const std::size_t done = options_.plain ? EncodePlain(block, c) : pass.codes->EncodeInto(block, c);
  outf.Commit(c);
  pass.charsread += done;
  if (check_) pass.crc = Crc32c(pass.crc, block.data(), done);
  if (outf.failed()) return SinkFailed(source);
  if (done < block.size()) return Abandon(KIPP_ERROR_NO_MATCH, source);

  Handed();
  return KIPP_OK;
}

std::size_t Encoder::EncodePlain(std::span<const std::uint8_t> block, BitWriter::Cursor& c) const {
  // The coding loop's rule: the first record whose Symbol is the byte gives its code, one
  // field a byte; a byte that no record has stops the block.
  const Pass& pass = *pass_;
  std::size_t i = 0;
  for (; i < block.size(); ++i) {
    const int length = pass.lengths[block[i]];
    if (length == 0) break;
    BitWriter::Put(c, pass.codes_by_value[block[i]], length);
  }
  return i;
}

void Encoder::Handed() {
  Pass& pass = *pass_;
  // The bytes before the last anchor whose bit lies inside the block after those handed on:
  // a loop that writes each block as it fills has written every block that they complete.
  const std::uint64_t end = (pass.outf->taken() / kEncoderBufferSize + 1) * kEncoderBufferSize * 8;
  std::size_t last = 0;
  while (last + 1 < pass.anchors.size() && pass.anchors[last + 1].bit < end) ++last;
  progress_.AdvanceTo(pass.anchors[last].byte);
  pass.anchors.erase(pass.anchors.begin(), pass.anchors.begin() + static_cast<std::ptrdiff_t>(last));
}

kipp_status Encoder::SinkFailed(Source* source) {
  Pass& pass = *pass_;
  const std::span<const std::uint8_t> piece = pass.piece;
  // The loop would have stopped at the byte whose code completes the block that failed, after
  // the progress of the bytes before it.
  const std::uint64_t end = (pass.outf->taken() / kEncoderBufferSize + 1) * kEncoderBufferSize * 8;
  std::size_t a = 0;
  while (a + 1 < pass.anchors.size() && pass.anchors[a + 1].bit < end) ++a;
  std::uint64_t byte = pass.anchors[a].byte;
  std::uint64_t bit = pass.anchors[a].bit;
  if (bit < end) {
    AlignedBytes buffer;
    while (byte < pass.charsread) {
      const std::uint8_t* bytes;
      std::int64_t n;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kIoBlockSize, pass.charsread - byte));
      if (byte >= pass.piece_start && byte - pass.piece_start < piece.size()) {
        bytes = piece.data() + (byte - pass.piece_start);
        n = static_cast<std::int64_t>(std::min<std::uint64_t>(want, piece.size() - (byte - pass.piece_start)));
      } else if (source != nullptr) {
        if (!buffer) buffer = NewAlignedBytes(kIoBlockSize);
        n = source->View(byte, want, buffer.get(), &bytes);
        if (n <= 0) break;
      } else {
        break;
      }
      std::int64_t k = 0;
      while (k < n && bit + static_cast<std::uint64_t>(pass.lengths[bytes[k]]) < end) {
        bit += static_cast<std::uint64_t>(pass.lengths[bytes[k]]);
        ++k;
      }
      byte += static_cast<std::uint64_t>(k);
      if (k < n) break;
    }
  }
  progress_.AdvanceTo(std::min(byte, pass.charsread));
  stage_ = Stage::kDone;
  return KIPP_ERROR_SINK;
}

kipp_status Encoder::Abandon(kipp_status status, Source* source) {
  // The complete blocks go on, as a loop that writes each block as it fills has written them
  // when it meets the end; if one fails, the loop would have stopped there first.
  if (!pass_->outf->Abandon()) return SinkFailed(source);
  progress_.AdvanceTo(pass_->charsread);
  stage_ = Stage::kDone;
  return status;
}

kipp_status Encoder::Code(std::span<const std::uint8_t> piece) {
  if (piece.data() == nullptr && !piece.empty()) return KIPP_ERROR_BAD_ARGUMENT;
  if (kipp_status status = StartCoding(); status != KIPP_OK) return status;
  Pass& pass = *pass_;
  // The blocks this piece completes are handed on before the call returns, so the bytes that
  // a failed write asks about are all in the piece.
  pass.piece = piece;
  pass.piece_start = pass.charsread;
  pass.anchors.clear();
  pass.anchors.push_back({pass.charsread, pass.outf->bits()});
  kipp_status status = KIPP_OK;
  for (std::size_t at = 0; at < piece.size() && status == KIPP_OK; at += kIoBlockSize) {
    status = CodeBlock(piece.subspan(at, std::min(kIoBlockSize, piece.size() - at)), nullptr);
  }
  if (status == KIPP_OK && !pass.outf->Drain()) status = SinkFailed(nullptr);
  if (status == KIPP_OK) progress_.AdvanceTo(pass.charsread);
  pass.piece = {};
  return status;
}

kipp_status Encoder::EndCoding(Source* source) {
  Pass& pass = *pass_;
  if (pass.charsread != TotalCount || pass.outf->bits() - pass.table_bits != compbitcount) {
    return Abandon(KIPP_ERROR_INPUT_CHANGED, source);
  }
  if (!pass.outf->End()) return SinkFailed(source);
  progress_.AdvanceTo(pass.charsread);
  stage_ = Stage::kDone;
  if (check_) {
    std::uint8_t trailer[kTrailerSize];
    WriteTrailer({pass.charsread, pass.crc}, trailer);
    if (sink_.Put(trailer, kTrailerSize) != kTrailerSize) return KIPP_ERROR_SINK;
  }
  return KIPP_OK;
}

kipp_status Encoder::Finish() {
  if (kipp_status status = StartCoding(); status != KIPP_OK) return status;
  return EndCoding(nullptr);
}

kipp_status Encoder::CodeFrom(Source& source) {
  if (stage_ != Stage::kBuilt) return KIPP_ERROR_BAD_ARGUMENT;
  if (kipp_status status = StartCoding(); status != KIPP_OK) return status;
  Pass& pass = *pass_;
  if (!slice_counts_.empty() && threads_.count() > 1) {
    if (WorkerPool* pool = threads_.pool(); pool != nullptr && pool->threads() > 0) {
      if (kipp_status status = CodeSlices(source); status != KIPP_OK) return status;
    }
  }
  const AlignedBytes buffer = NewAlignedBytes(kIoBlockSize);
  while (true) {
    const std::uint8_t* block;
    std::int64_t n = source.View(pass.charsread, kIoBlockSize, buffer.get(), &block);
    if (n < 0) return Abandon(KIPP_ERROR_SINK, &source);
    if (n == 0) break;
    if (kipp_status status = CodeBlock({block, static_cast<std::size_t>(n)}, &source); status != KIPP_OK) return status;
  }
  return EndCoding(&source);
}

kipp_status Encoder::CodeSlices(Source& source) {
  Pass& pass = *pass_;
  BitWriter& outf = *pass.outf;
  // A large input counted in slices is coded in them on the pool's threads, each slice in its
  // place, while this thread hands them on in order. A slice that is not what the counting pass
  // counted (the input changed, or has a byte without a code) is left to the sequential loop,
  // from its first byte, as is everything after the slices counted.
  const std::uint64_t slices = slice_counts_.size();
  std::vector<std::uint64_t> bits(slices), bytes(slices);
  std::vector<std::uint8_t> firsts(slices);
  std::uint64_t first = outf.bits();
  for (std::uint64_t j = 0; j < slices; ++j) {
    for (int v = 0; v < kSymbolCount; ++v) {
      bits[j] += std::uint64_t{slice_counts_[j][static_cast<std::size_t>(v)]} * static_cast<std::uint64_t>(pass.lengths[v]);
      bytes[j] += slice_counts_[j][static_cast<std::size_t>(v)];
    }
    firsts[j] = static_cast<std::uint8_t>(first % 8);
    first += bits[j];
  }
  std::unique_ptr<SliceCoder> slice_coder;
  try {
    slice_coder = std::make_unique<SliceCoder>(*threads_.pool(), source, *pass.codes, std::move(firsts), check_);
  } catch (const std::bad_alloc&) {
    // No memory for the slices' buffers: the loop in order codes the whole input, as it would
    // on one thread, in the little memory it needs.
    return KIPP_OK;
  }
  SliceCoder& coder = *slice_coder;
  // The coding job is the pool's last: its threads end as they run out of slices, while this
  // thread hands on the last ones.
  threads_.pool()->Retire();
  for (std::uint64_t j = 0; j < slices; ++j) {
    const SliceCoder::Slice& slice = coder.Get(j);
    if (slice.failed) {
      coder.Stop();
      return Abandon(KIPP_ERROR_SINK, &source);
    }
    const int pending = outf.pending();
    if (slice.read != bytes[j] || slice.coded != slice.read ||
        slice.bits != static_cast<std::uint64_t>(pending) + bits[j]) {
      break;
    }
    pass.anchors.push_back({pass.charsread, outf.bits()});
    outf.PutAligned(slice.bytes.get(), slice.bits);
    pass.charsread += slice.read;
    if (check_) pass.crc = Crc32cCombine(pass.crc, slice.crc, slice.read);
    coder.Release(j);
    if (outf.failed()) {
      coder.Stop();
      return SinkFailed(&source);
    }
    Handed();
  }
  coder.Stop();
  return KIPP_OK;
}

}  // namespace kipp

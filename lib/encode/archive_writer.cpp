// SPDX-License-Identifier: MIT
// The coding pass: Code, Finish, CodeFrom.
#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "lib/common/buffer.h"
#include "lib/common/crc32c.h"
#include "lib/common/header.h"
#include "lib/common/loop_report.h"
#include "lib/common/trailer.h"
#include "lib/encode/code_table.h"
#include "lib/encode/encoder.h"
#include "lib/encode/slice_coder.h"

namespace kipp {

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
  std::uint64_t charsread = 0;  // input bytes coded
  std::uint32_t crc = 0;        // their CRC-32C, when the archive gets a trailer
  std::uint64_t table_bits = 0;
  // Bytes whose bits are known, from the last that the progress has reached on: after a failed
  // write, the bytes up to the failing block are found from the last one before it.
  std::vector<Anchor> anchors;

  // The last anchor before the end of the block after the stream bytes the sink has taken
  // (the block that failed, after a failure), or the first: the loop has coded every byte
  // before it, and has handed on, or failed at, the blocks that they complete.
  std::size_t LastBeforeTheNextBlock() const {
    const std::uint64_t end = FailedBlockEnd(outf->taken(), kEncoderBufferSize) * 8;
    std::size_t last = 0;
    while (last + 1 < anchors.size() && anchors[last + 1].bit < end) ++last;
    return last;
  }
};

namespace {

// The codes of the coded bytes as the stream holds them, read back from its bits (a Loop of
// loop_report.h, for StopAt): the step at stream bit p is the code that begins there, its
// length found from the 16 bits at p. The bits are those in [first, end) of `bits`, whose
// byte 0 holds stream bits first - first % 8 on.
struct CodedBits {
  const std::uint8_t* length_of;  // by the 16 bits at a code's first bit: its length
  std::span<const std::uint8_t> bits;
  std::uint64_t first;
  std::uint64_t end;

  std::uint64_t Out(std::uint64_t p) const {
    if (p < first || p >= end) return 0;
    // The 24 bits of the three bytes from p's own, those past the span as zeros.
    const std::uint64_t at = p / 8 - first / 8;
    std::uint32_t window = 0;
    for (std::uint64_t k = at; k < at + 3; ++k)
      window = window << 8 | (k < bits.size() ? bits[static_cast<std::size_t>(k)] : 0);
    const std::uint64_t length = length_of[(window >> (8 - p % 8)) & 0xFFFF];
    return p + length <= end ? length : 0;
  }
  std::uint64_t Next(std::uint64_t p) const { return p + Out(p); }
};

}  // namespace

Encoder::Encoder(Options options) : options_(options), threads_(options.plain ? 1 : options.threads) {}

Encoder::~Encoder() = default;

void Encoder::Reset() {
  code_.Clear();
  stage_ = Stage::kCounting;
  counts_ = Counts{};
  stream_.reset();
  counted_ = 0;
  slice_counts_.clear();
  recording_ = false;
  // The pass keeps its code table for the next one.
  if (pass_) {
    pass_->outf.reset();
    pass_->anchors.clear();
  }
  threads_.Renew();
}

kipp_status Encoder::StartCoding() {
  if (stage_ == Stage::kCoding) return KIPP_OK;
  if (stage_ != Stage::kBuilt) return KIPP_ERROR_BAD_ARGUMENT;
  stage_ = Stage::kCoding;
  // A coder used again keeps its code table's memory.
  std::unique_ptr<CodeTable> codes = pass_ ? std::move(pass_->codes) : std::make_unique<CodeTable>();
  pass_ = std::make_unique<Pass>();
  Pass& pass = *pass_;
  pass.codes = std::move(codes);

  std::uint8_t header[kHeaderSize];
  WriteHeader(header, code_.compbitcount, code_.NoOfSymbols);
  // A step of the pass codes a block of at most kIoBlockSize bytes, and no more than were
  // counted, each in at most the longest code's bits.
  int longest = 0;
  for (std::uint16_t i = 0; i < code_.NoOfSymbols; ++i) longest = std::max<int>(longest, code_.SymTable[i].CodeLen);
  const std::uint64_t step_bytes = std::min<std::uint64_t>(kIoBlockSize, code_.TotalCount);
  const std::size_t room = static_cast<std::size_t>((step_bytes * static_cast<std::uint64_t>(longest) + 7) / 8) + 64;
  pass.outf = std::make_unique<BitWriter>(sink_, header, place_, room);
  for (std::uint16_t i = 0; i < code_.NoOfSymbols; ++i) {
    const SYM_TABLE& record = code_.SymTable[i];
    pass.outf->Put(record.Symbol, kEntryFieldBits);
    pass.outf->Put(static_cast<std::uint16_t>(record.CodeLen), kEntryFieldBits);
    pass.outf->Put(record.Code, record.CodeLen);
    pass.lengths[record.Symbol] = record.CodeLen;
    pass.codes_by_value[record.Symbol] = record.Code;
  }
  pass.table_bits = pass.outf->bits();
  // The lookup by the size of the input (tests/small_inputs_test.cpp: EncoderTables codes
  // each size class on the fast path and on the plain one, and a block with both lookups).
  pass.codes->Build(code_.SymTable, code_.NoOfSymbols,
                    options_.plain ? CodeTable::Lookup::kSingle : CodeTable::ChooseLookup(code_.TotalCount));
  pass.anchors.push_back({0, pass.table_bits});
  progress_.Begin(code_.TotalCount);
  return KIPP_OK;
}

kipp_status Encoder::CodeBlock(std::span<const std::uint8_t> block) {
  Pass& pass = *pass_;
  // An input longer than the first pass counted: the counted bytes are coded, as a pass that
  // meets the extra byte only after them would, and the pass ends there.
  if (block.size() > code_.TotalCount - pass.charsread) {
    std::span<const std::uint8_t> counted = block.first(static_cast<std::size_t>(code_.TotalCount - pass.charsread));
    if (!counted.empty()) {
      if (kipp_status status = CodeBlock(counted); status != KIPP_OK) return status;
    }
    return Abandon(KIPP_ERROR_INPUT_CHANGED);
  }
  BitWriter& outf = *pass.outf;
  pass.anchors.push_back({pass.charsread, outf.bits()});
  BitWriter::Cursor c = outf.Begin();
  const std::size_t done = options_.plain ? EncodePlain(block, c) : pass.codes->EncodeInto(block, c);
  outf.Commit(c);
  pass.charsread += done;
  if (check_) pass.crc = Crc32c(pass.crc, block.data(), done);
  if (outf.failed()) return SinkFailed(outf.held());
  if (done < block.size()) return Abandon(KIPP_ERROR_NO_MATCH);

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
  const std::size_t last = pass.LastBeforeTheNextBlock();
  progress_.AdvanceTo(pass.anchors[last].byte);
  pass.anchors.erase(pass.anchors.begin(), pass.anchors.begin() + static_cast<std::ptrdiff_t>(last));
}

kipp_status Encoder::SinkFailed(const BitWriter::Held& held) {
  Pass& pass = *pass_;
  // The loop would have stopped at the byte whose code completes the block that failed, after
  // the progress of the bytes before it: found from the last anchor before that block's end,
  // by reading the codes back from the stream's bits that are still in hand.
  const std::uint64_t end = FailedBlockEnd(pass.outf->taken(), kEncoderBufferSize) * 8;
  // Where the coding has come to is an anchor too: a block that ends past it fails after
  // every byte coded.
  pass.anchors.push_back({pass.charsread, pass.outf->bits()});
  const Anchor anchor = pass.anchors[pass.LastBeforeTheNextBlock()];
  std::uint64_t stopped = anchor.byte;
  if (anchor.bit < end && anchor.bit >= held.first_bit) {
    std::vector<std::uint8_t> length_of(std::size_t{1} << kMaxCodeLen, 0);
    for (int v = 0; v < kSymbolCount; ++v) {
      const int length = pass.lengths[v];
      if (length == 0) continue;
      const std::size_t from = std::size_t{pass.codes_by_value[v]} << (kMaxCodeLen - length);
      std::fill_n(length_of.begin() + static_cast<std::ptrdiff_t>(from), std::size_t{1} << (kMaxCodeLen - length),
                  static_cast<std::uint8_t>(length));
    }
    const CodedBits codes{length_of.data(), held.bytes, held.first_bit, held.end_bit};
    stopped += StopAt(codes, anchor.bit, anchor.bit, end).steps;
  }
  progress_.AdvanceTo(std::min(stopped, pass.charsread));
  stage_ = Stage::kDone;
  return KIPP_ERROR_SINK;
}

kipp_status Encoder::Abandon(kipp_status status) {
  // The complete blocks go on, as a loop that writes each block as it fills has written them
  // when it meets the end; if one fails, the loop would have stopped there first.
  if (!pass_->outf->Abandon()) return SinkFailed(pass_->outf->held());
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
  pass.anchors.clear();
  pass.anchors.push_back({pass.charsread, pass.outf->bits()});
  kipp_status status = KIPP_OK;
  for (std::size_t at = 0; at < piece.size() && status == KIPP_OK; at += kIoBlockSize) {
    status = CodeBlock(piece.subspan(at, std::min(kIoBlockSize, piece.size() - at)));
  }
  if (status == KIPP_OK && !pass.outf->Drain()) status = SinkFailed(pass.outf->held());
  if (status == KIPP_OK) progress_.AdvanceTo(pass.charsread);
  return status;
}

kipp_status Encoder::EndCoding() {
  Pass& pass = *pass_;
  if (pass.charsread != code_.TotalCount || pass.outf->bits() - pass.table_bits != code_.compbitcount) {
    return Abandon(KIPP_ERROR_INPUT_CHANGED);
  }
  if (!pass.outf->End()) return SinkFailed(pass.outf->held());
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
  return EndCoding();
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
  // A source in memory is read where it lies: the buffer is for one that is read.
  const AlignedBytes buffer = source.bytes() == nullptr ? NewAlignedBytes(kIoBlockSize) : nullptr;
  while (true) {
    const std::uint8_t* block;
    const std::int64_t n = source.View(pass.charsread, kIoBlockSize, buffer.get(), &block);
    if (n < 0) return Abandon(KIPP_ERROR_READ);
    if (n == 0) break;
    if (kipp_status status = CodeBlock({block, static_cast<std::size_t>(n)}); status != KIPP_OK) return status;
  }
  return EndCoding();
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
      bits[j] +=
          std::uint64_t{slice_counts_[j][static_cast<std::size_t>(v)]} * static_cast<std::uint64_t>(pass.lengths[v]);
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
      return Abandon(KIPP_ERROR_READ);
    }
    const int pending = outf.pending();
    if (slice.read != bytes[j] || slice.coded != slice.read ||
        slice.bits != static_cast<std::uint64_t>(pending) + bits[j]) {
      break;
    }
    // The slice's codes begin `pending` bits into its first byte, after the writer's bits.
    const std::uint64_t slice_first = outf.bits() - static_cast<std::uint64_t>(pending);
    pass.anchors.push_back({pass.charsread, outf.bits()});
    outf.PutAligned(slice.bytes.get(), slice.bits);
    pass.charsread += slice.read;
    if (check_) pass.crc = Crc32cCombine(pass.crc, slice.crc, slice.read);
    if (outf.failed()) {
      // The block that failed ends past the slice's first bit: its codes are in the slice.
      const kipp_status status = SinkFailed(
          {{slice.bytes.get(), static_cast<std::size_t>((slice.bits + 7) / 8)}, slice_first, slice_first + slice.bits});
      coder.Stop();
      return status;
    }
    coder.Release(j);
    Handed();
  }
  coder.Stop();
  return KIPP_OK;
}

}  // namespace kipp

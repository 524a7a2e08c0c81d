// SPDX-License-Identifier: MIT
// The size of the archive and the coding pass: GenStats, Code, Finish, CodeFrom.
#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "lib/common/buffer.h"
#include "lib/common/header.h"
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
  std::uint64_t charsread = 0;     // input bytes coded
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
  WriteHeader(header, compbitcount, NoOfSymbols);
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
  SliceCoder coder(*threads_.pool(), source, *pass.codes, std::move(firsts));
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

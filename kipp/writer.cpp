// The size estimate and the second pass: GenStats, WriteToFile.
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

// Writes the `nbits` bits of `src`, a bit string from its byte 0, into `dst` from bit `offset`
// on, all but their first byte, which is returned: it is shared with the bits before them.
// The bits after them in their last byte are 0. REQUIRES: src readable 8 bytes past its bits.
std::uint8_t ShiftInto(std::uint8_t* dst, const std::uint8_t* src, std::uint64_t nbits,
                       std::uint64_t offset) {
  const unsigned k = static_cast<unsigned>(offset % 8);
  const std::size_t first = static_cast<std::size_t>(offset / 8);
  const std::size_t count = static_cast<std::size_t>((offset + nbits + 7) / 8) - first;
  if (count == 0) return 0;
  const std::uint8_t last_mask =
      static_cast<std::uint8_t>(0xFF << ((8 - (offset + nbits) % 8) % 8));
  auto at = [&](std::size_t j) -> std::uint8_t {
    unsigned value = static_cast<unsigned>(src[j]) >> k;
    if (j > 0 && k > 0) value |= static_cast<unsigned>(src[j - 1]) << (8 - k);
    return static_cast<std::uint8_t>(value);
  };
  std::uint8_t seam = at(0);
  std::size_t j = 1;
  // Eight bytes a step, never past the slice's own last byte (the next slice's first).
  if (k == 0) {
    if (count > 2) std::memcpy(dst + first + 1, src + 1, count - 2);
    j = count > 2 ? count - 1 : 1;
  } else {
    for (; j + 8 < count; j += 8) {
      std::uint64_t word = LoadBigEndian64(src + j - 1) << (8 - k) | static_cast<std::uint64_t>(src[j + 7] >> k);
      StoreBigEndian64(dst + first + j, word);
    }
  }
  for (; j < count; ++j) dst[first + j] = at(j);
  if (count == 1) return static_cast<std::uint8_t>(seam & last_mask);
  dst[first + count - 1] = static_cast<std::uint8_t>(dst[first + count - 1] & last_mask);
  return seam;
}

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
  if (std::fseek(files_.hfOutput, 0, SEEK_SET) != 0) return WriteFailure(files_.Output);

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

  // A large input is cut into slices, each read and coded on its own thread from bit 0 of a
  // buffer of its own; their bit strings are then appended in order, which gives the bytes of
  // coding the input in one run.
  if (UseParallelInput(files_.hfInput)) {
    ParallelInput input(files_.hfInput, SplitThreads(), kParallelSlice);
    const unsigned n = input.slices();
    std::vector<std::unique_ptr<std::uint8_t[]>> out(n);
    for (auto& buffer : out) buffer.reset(new std::uint8_t[2 * kParallelSlice + 16]);
    std::unique_ptr<std::uint8_t[]> round(new std::uint8_t[2 * n * kParallelSlice + 16]);
    std::vector<std::size_t> sizes(n), done(n);
    std::vector<std::uint64_t> bits(n), offset(n + 1);
    std::vector<std::uint8_t> seam(n);
    std::vector<std::span<const std::uint8_t>> slices(n);
    while (unsigned valid = input.Round([&](unsigned i, std::span<const std::uint8_t> bytes) {
             BitWriter::Cursor c{out[i].get(), 0, 0};
             slices[i] = bytes;
             sizes[i] = bytes.size();
             done[i] = codes.EncodeInto(bytes, c);
             bits[i] = static_cast<std::uint64_t>(c.out - out[i].get()) * 8 + static_cast<std::uint64_t>(c.pending);
           })) {
      // The slices that go in: up to one beyond what the first pass counted, or up to and
      // with one that met a byte without a code.
      unsigned take = 0;
      std::uint64_t bytes = 0, coded_bytes = 0;
      std::optional<Status> stop;
      std::optional<unsigned> longer;
      for (unsigned i = 0; i < valid && !stop; ++i) {
        if (sizes[i] > TotalCount - charsread - bytes) {
          longer = i;
          break;
        }
        take = i + 1;
        bytes += sizes[i];
        coded_bytes += done[i];
        if (done[i] < sizes[i]) stop = Status::Failure("\nLogical error");
      }
      // Each slice's bit string shifted into its place in one buffer, on its own thread; the
      // byte that two slices share is joined here.
      offset[0] = static_cast<std::uint64_t>(outf.pending());
      for (unsigned i = 0; i < take; ++i) offset[i + 1] = offset[i] + bits[i];
      ParallelFor(take, [&](unsigned i) { seam[i] = ShiftInto(round.get(), out[i].get(), bits[i], offset[i]); });
      for (unsigned i = 0; i < take; ++i) {
        std::size_t at = static_cast<std::size_t>(offset[i] / 8);
        round[at] = static_cast<std::uint8_t>((i == 0 || offset[i] % 8 == 0 ? 0 : round[at]) | seam[i]);
      }
      if (take > 0) outf.PutAligned(round.get(), offset[take]);
      charsread += coded_bytes;
      if (outf.failed()) {
        meter.Advance(static_cast<std::int64_t>(charsread));
        return write_failure();
      }
      if (stop) return abandon(*stop);
      meter.Advance(static_cast<std::int64_t>(charsread));
      if (longer) return grown(slices[*longer]);
    }
    if (input.failed() || !input.Sync()) return ReadFailure(files_.Input);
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

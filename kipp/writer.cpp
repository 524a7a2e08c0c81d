// The size estimate and the second pass: GenStats, WriteToFile.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/blocks.h"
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

  // A large block is cut into slices that are coded on their own threads, each from bit 0 of
  // its own buffer; their bit strings are then appended in order, which gives the bytes of
  // coding the block in one run.
  const unsigned threads = WorkerThreads();
  constexpr std::size_t kSlice = std::size_t{1} << 20;
  std::vector<std::unique_ptr<std::uint8_t[]>> slice_out;
  InputBlocks input(files_.hfInput, threads > 1 ? threads * kSlice : kIoBlockSize);
  while (true) {
    std::span<const std::uint8_t> block = input.Next();
    if (block.empty()) break;
    if (block.size() > TotalCount - charsread) return abandon(Changed(files_.Input));
    std::size_t done;
    if (threads > 1 && block.size() >= 2 * kSlice) {
      unsigned n = static_cast<unsigned>((block.size() + kSlice - 1) / kSlice);
      while (slice_out.size() < n) slice_out.emplace_back(new std::uint8_t[2 * kSlice + 16]);
      std::vector<std::size_t> coded(n);
      std::vector<std::uint64_t> bits(n);
      ParallelFor(n, [&](unsigned i) {
        std::span<const std::uint8_t> slice = block.subspan(i * kSlice, std::min(kSlice, block.size() - i * kSlice));
        BitWriter::Cursor c{slice_out[i].get(), 0, 0};
        coded[i] = codes.EncodeInto(slice, c);
        bits[i] = static_cast<std::uint64_t>(c.out - slice_out[i].get()) * 8 + static_cast<std::uint64_t>(c.pending);
      });
      done = 0;
      for (unsigned i = 0; i < n; ++i) {
        outf.PutBits(slice_out[i].get(), bits[i]);
        done += coded[i];
        if (coded[i] < std::min(kSlice, block.size() - i * kSlice)) break;
      }
    } else {
      done = codes.Encode(block, outf);
    }
    charsread += done;
    if (outf.failed()) {
      meter.Advance(static_cast<std::int64_t>(charsread));
      return write_failure();
    }
    if (done < block.size()) return abandon(Status::Failure("\nLogical error"));
    meter.Advance(static_cast<std::int64_t>(charsread));
  }
  if (input.failed()) return ReadFailure(files_.Input);
  if (charsread != TotalCount || outf.bits() - table_bits != compbitcount) return abandon(Changed(files_.Input));
  if (!outf.End()) return write_failure();
  return Status::Ok();
}

}  // namespace kipp

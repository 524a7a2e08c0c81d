// SPDX-License-Identifier: MIT
#include "unkipp/phases.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace kipp {

std::uint64_t DecodingMeter::Progress(void* opaque, std::uint64_t done, std::uint64_t expected) {
  auto* self = static_cast<DecodingMeter*>(opaque);
  if (!self->meter) self->meter.emplace(self->console, "Decoding data", self->reference);
  return ProgressMeter::Progress(&*self->meter, done, expected);
}

Status VerifyHeader(Console& console, kipp_decoder* decoder, const std::uint8_t* bytes, std::size_t size) {
  const kipp_status status = kipp_decoder_update(decoder, bytes, size);
  kipp_decoder_info info;
  kipp_decoder_get_info(decoder, &info);
  if (size < 4) return Status::Failure("\nUnable to read header");
  if (status == KIPP_ERROR_NOT_ARCHIVE) return Status::Failure("\nNot ZEPR archive");
  if (status == KIPP_ERROR_OUT_OF_MEMORY) throw std::bad_alloc();
  // The magic as it stands in the archive; the decoder has found it right.
  console.Printf("\nHeader is %.4s ", reinterpret_cast<const char*>(bytes));
  console.Printf("\nBits in compressed field %10.2f", static_cast<double>(info.data_bits));
  console.Printf("\nNo of Chars is %i", static_cast<int>(info.entries));
  // Without the count byte the bit stream has no byte to start with.
  if (!info.header_read) return Status::Failure("\nError reading from input stream");
  return Status::Ok();
}

Status DecodeOutcome(kipp_status status, const kipp_decoder_info& info, const char* input, const char* output,
                     int read_error, int write_error) {
  switch (status) {
    case KIPP_OK: return Status::Ok();
    case KIPP_ERROR_NO_MATCH: return Status::Failure("\nLogical Error").About(input);
    case KIPP_ERROR_BAD_TABLE: {
      char text[64];
      std::snprintf(text, sizeof text, "\nBit Len %u , Cannot write", info.bad_length);
      return Status::Failure(text).About(input);
    }
    case KIPP_ERROR_TRUNCATED:
      if (info.table_read) return Status::Failure("", std::string(input) + ": the archive ends before its data bits do");
      // Nothing behind the header: the bit stream has no byte to start with.
      if (info.archive_bytes <= kHeaderBytes) return Status::Failure("\nError reading from input stream").About(input);
      return Status::Failure("", std::string(input) + ": the archive ends inside its code table");
    case KIPP_ERROR_NOT_ARCHIVE: return Status::Failure("\nNot ZEPR archive").About(input);
    case KIPP_ERROR_OUT_OF_MEMORY: throw std::bad_alloc();
    default:
      if (write_error != 0) return WriteFailure(output, write_error);
      return ReadFailure(input, read_error);
  }
}

Restorer::Restorer(Console& console, Files& files, unsigned threads)
    : console_(console),
      files_(files),
      decoder_(kipp_decoder_create(threads), &kipp_decoder_free),
      input_(fileno(files.hfInput), files.input_base),
      stream_(fileno(files.hfInput)),
      output_(files.hfOutput != nullptr ? fileno(files.hfOutput) : -1) {
  if (!decoder_) throw std::bad_alloc();
}

Restorer::~Restorer() = default;

Status Restorer::VerifyHeader() {
  // The decoder reads the header from the archive's first bytes: for a stream, the decoder that
  // goes on with the bytes behind them; a file, which the decoder reads again from its start,
  // gets one of its own.
  std::uint8_t bytes[kHeaderBytes];
  const bool stream = files_.input_kind == InputKind::kStream;
  const std::int64_t got = stream ? stream_.ReadFull(bytes, sizeof bytes) : FileSource::Read(&input_, bytes, sizeof bytes, 0);
  const std::size_t size = got < 0 ? 0 : static_cast<std::size_t>(got);
  std::unique_ptr<kipp_decoder, void (*)(kipp_decoder*)> probe(stream ? nullptr : kipp_decoder_create(1),
                                                               &kipp_decoder_free);
  if (!stream && !probe) throw std::bad_alloc();
  kipp_decoder* reader = stream ? decoder_.get() : probe.get();
  return kipp::VerifyHeader(console_, reader, bytes, size).About(files_.Input);
}

kipp_status Restorer::DecodeStream() {
  kipp_status status = KIPP_OK;
  // Pieces of 1 MiB, gathered from the pipe's reads of 64 KiB and less: the decoder runs its
  // fast loop over the whole of a piece but for its last bytes, which wait for the next one.
  std::vector<std::uint8_t> piece(std::size_t{1} << 20);
  while (status == KIPP_OK) {
    std::size_t have = 0;
    std::int64_t got = 1;
    while (have < piece.size() && (got = stream_.Read(piece.data() + have, piece.size() - have)) > 0) {
      have += static_cast<std::size_t>(got);
    }
    if (have > 0) status = kipp_decoder_update(decoder_.get(), piece.data(), have);
    if (status != KIPP_OK) return status;
    // A failed read ends the run as a failed read of a file does.
    if (got < 0) return KIPP_ERROR_SINK;
    if (got == 0) return kipp_decoder_finish(decoder_.get());
  }
  return status;
}

Status Restorer::DecodeFile() {
  if (files_.hfOutput != nullptr) {
    kipp_decoder_set_sink(decoder_.get(), &FileSink::Write, &output_);
  } else {
    kipp_decoder_set_sink(decoder_.get(), nullptr, nullptr);
  }
  DecodingMeter meter{console_, files_.InputReference(), std::nullopt};
  kipp_decoder_set_progress(decoder_.get(), &DecodingMeter::Progress, &meter);
  const kipp_status status = files_.input_kind == InputKind::kStream
                                 ? DecodeStream()
                                 : kipp_decoder_run_from(decoder_.get(), &FileSource::Read, &input_);
  output_.Release();
  kipp_decoder_info info;
  kipp_decoder_get_info(decoder_.get(), &info);
  const int read_error = files_.input_kind == InputKind::kStream ? stream_.error() : input_.error();
  return DecodeOutcome(status, info, files_.Input, files_.Output, read_error, output_.error());
}

}  // namespace kipp

// SPDX-License-Identifier: MIT
#include "unkipp/phases.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace kipp {

namespace {

constexpr std::size_t kHeaderSize = 9;
constexpr char kMagic[] = "ZEPR";

}  // namespace

std::uint64_t DecodingMeter::Progress(void* opaque, std::uint64_t done, std::uint64_t expected) {
  auto* self = static_cast<DecodingMeter*>(opaque);
  if (!self->meter) self->meter.emplace(self->console, "Decoding data", self->reference);
  return ProgressMeter::Progress(&*self->meter, done, expected);
}

Status VerifyHeader(Console& console, const std::uint8_t* header, std::size_t size) {
  if (size < 4) return Status::Failure("\nUnable to read header");
  // Compared as a terminated string: a zero byte among the four fails too.
  if (std::memcmp(header, kMagic, 4) != 0) return Status::Failure("\nNot ZEPR archive");
  console.Printf("\nHeader is %s ", kMagic);
  // The count's bytes that are there, least significant first; no entries without the count
  // byte, and then the bit stream has no byte to start with.
  std::uint32_t bits = 0;
  for (std::size_t k = 4; k < 8 && k < size; ++k) bits |= static_cast<std::uint32_t>(header[k]) << (8 * (k - 4));
  console.Printf("\nBits in compressed field %10.2f", static_cast<double>(bits));
  console.Printf("\nNo of Chars is %i", size < kHeaderSize ? 0 : header[8] + 1);
  if (size < kHeaderSize) return Status::Failure("\nError reading from input stream");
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
      if (info.archive_bytes <= kHeaderSize) return Status::Failure("\nError reading from input stream").About(input);
      return Status::Failure("", std::string(input) + ": the archive ends inside its code table");
    case KIPP_ERROR_NOT_ARCHIVE: return Status::Failure("\nNot ZEPR archive").About(input);
    case KIPP_ERROR_CHECK:
      return Status::Failure("", std::string(input) + ": check failed: the restored bytes differ from those compressed");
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
  const std::int64_t got = files_.input_kind == InputKind::kStream
                               ? stream_.ReadFull(header_, sizeof header_)
                               : FileSource::Read(&input_, header_, sizeof header_, 0);
  header_size_ = got < 0 ? 0 : static_cast<std::size_t>(got);
  return kipp::VerifyHeader(console_, header_, header_size_).About(files_.Input);
}

kipp_status Restorer::DecodeStream() {
  kipp_status status = kipp_decoder_update(decoder_.get(), header_, header_size_);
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
  Status outcome = DecodeOutcome(status, info, files_.Input, files_.Output, read_error, output_.error());
  // A test of an archive without a check has decoded it, and can say nothing of its data.
  kipp_decoder_check check;
  kipp_decoder_get_check(decoder_.get(), &check);
  if (outcome.ok() && files_.hfOutput == nullptr && !check.present) {
    console_.Printf("\n%s carries no check: it decodes, but its data cannot be verified", files_.Input);
  }
  return outcome;
}

}  // namespace kipp

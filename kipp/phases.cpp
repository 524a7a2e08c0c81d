// SPDX-License-Identifier: MIT
#include "kipp/phases.h"

#include <cstdio>
#include <new>
#include <string>

#include "common/meter.h"

namespace kipp {

// Runs one compression as four phases over a single library encoder, turning the library's status
// codes into console text and Status results. Counting, building the code, printing the estimate
// and coding all work on state the encoder carries from one call to the next, so the phases must
// run in that order. Input comes from a memory block or through a file descriptor, and both passes
// make the same choice between them. Running out of memory travels as std::bad_alloc until
// CompressFiles turns it into a failed Status.
Status TooLarge(const char* name) {
  return Status::Failure(std::string("\n") + name + " is too large: an archive holds at most 4294967295 data bits");
}

Status CompressFiles(Frame& frame) {
  try {
    kipp_encoder* encoder = frame.coders().Encoder();
    if (encoder == nullptr) throw std::bad_alloc();
    kipp_encoder_set_check(encoder, frame.check());
    Compressor kipp(frame.console(), frame.files(), encoder);
    // The first phase to fail ends the run with its own message, so the archive is written only
    // from a counted input and a built code.
    if (Status status = kipp.CountSymbols(); !status.ok()) return status;
    if (Status status = kipp.GenFreqs(); !status.ok()) return status;
    if (Status status = kipp.GenStats(); !status.ok()) return status;
    return kipp.WriteToFile();
  } catch (const std::bad_alloc&) {
    // Also reached by the bad_alloc that the constructor and the phases throw, not only by the
    // null check above.
    return Status::Failure("\nOut of memory");
  }
}

namespace {

// Stands in as the deleter for an encoder the caller owns, so that owned and borrowed encoders fit
// the same unique_ptr type.
void KeepEncoder(kipp_encoder*) {}

}  // namespace

Compressor::Compressor(Console& console, Files& files, unsigned threads)
    : Compressor(console, files, kipp_encoder_create(threads)) {
  // The delegated constructor installed KeepEncoder; release() gives the pointer up without
  // running it, and the assignment pairs it with kipp_encoder_free, so this object now frees the
  // encoder.
  encoder_ = {encoder_.release(), &kipp_encoder_free};
}

Compressor::Compressor(Console& console, Files& files, kipp_encoder* encoder)
    : console_(console),
      files_(files),
      encoder_(encoder, &KeepEncoder),
      input_(files.hfInput != nullptr ? fileno(files.hfInput) : -1, files.input_base),
      output_(files.hfOutput != nullptr ? fileno(files.hfOutput) : -1) {
  // Also covers the constructor above, which passes on the result of kipp_encoder_create
  // unchecked.
  if (!encoder_) throw std::bad_alloc();
  if (files.output_is_filter) output_.EndOnBrokenPipe();
}

Compressor::~Compressor() = default;

bool Compressor::in_memory() const { return files_.input_kind == InputKind::kMemory; }

Status Compressor::CountSymbols() {
  // Both passes read the input from its start, by offset.
  ProgressMeter meter(files_.MeterConsole(console_), "Counting Symbols", files_.InputReference());
  // The encoder holds the address of this local meter, so the callback is cleared after the pass,
  // before any return or throw; a borrowed encoder outlives the meter.
  kipp_encoder_set_progress(encoder_.get(), &ProgressMeter::Progress, &meter);
  const kipp_status status =
      in_memory() ? kipp_encoder_count(encoder_.get(), files_.input_bytes.data(), files_.input_bytes.size())
                  : kipp_encoder_count_from(encoder_.get(), &FileSource::Read, &input_);
  kipp_encoder_set_progress(encoder_.get(), nullptr, nullptr);
  switch (status) {
    case KIPP_OK:
      break;
    case KIPP_ERROR_TOO_LARGE:
      return TooLarge(files_.Input);
    case KIPP_ERROR_OUT_OF_MEMORY:
      throw std::bad_alloc();
    default:
      return ReadFailure(files_.Input, input_.error());
  }
  kipp_encoder_stats stats;
  kipp_encoder_get_stats(encoder_.get(), &stats);
  console_.Printf("\nTotal Count %.0f", static_cast<double>(stats.input_bytes));
  console_.Printf("\nTotal Symbols %i", static_cast<int>(stats.symbols));
  return Status::Ok();
}

Status Compressor::GenFreqs() {
  console_.Write("\nGenerating freq...");
  const kipp_status status = kipp_encoder_build(encoder_.get());
  // Thrown before "Done" is printed, unlike the too-large result, which is reported after it.
  if (status == KIPP_ERROR_OUT_OF_MEMORY) throw std::bad_alloc();
  console_.Write("Done");
  // The code is built whole; only its size can be too large for an archive.
  if (status == KIPP_ERROR_TOO_LARGE) return TooLarge(files_.Input);
  return Status::Ok();
}

void PrintEstimate(Console& console, const kipp_encoder_stats& stats) {
  // The code table and the data bits, rounded down; the header is left out.
  const double csize = static_cast<double>((stats.data_bits + stats.table_bits) / 8);
  const double total = static_cast<double>(stats.input_bytes);
  // An empty input gives 0 instead of a division by zero. With 1000 input bytes, 4003 data bits
  // and 800 table bits, csize is 4803 / 8 = 600 and the result 40.00; it turns negative when csize
  // exceeds the input.
  const double percent = stats.input_bytes == 0 ? 0.0 : (total - csize) / total * 100.0;
  console.Printf("\nSize of Input file             %15.2f bytes", total);
  console.Printf("\nApprox size of Code table      %15.2f bytes", static_cast<double>(stats.table_bits) / 8.0);
  console.Printf("\nApprox size of Data Code       %15.2f bits", static_cast<double>(stats.data_bits));
  console.Printf("\nApprox size of Compressed file %15.2f bytes", csize);
  console.Printf("\nCompression percent            %15.2f %%", percent);
}

Status Compressor::GenStats() {
  kipp_encoder_stats stats;
  kipp_encoder_get_stats(encoder_.get(), &stats);
  PrintEstimate(console_, stats);
  return Status::Ok();
}

Status Compressor::WriteToFile() {
  kipp_encoder_set_sink(encoder_.get(), &FileSink::Write, &output_);
  ProgressMeter meter(files_.MeterConsole(console_), "Encoding file", files_.InputReference());
  kipp_encoder_set_progress(encoder_.get(), &ProgressMeter::Progress, &meter);
  kipp_status status;
  if (in_memory()) {
    status = kipp_encoder_code(encoder_.get(), files_.input_bytes.data(), files_.input_bytes.size());
    // Input passed in pieces needs this closing call, made only after success so that an earlier
    // failure's status is kept.
    if (status == KIPP_OK) status = kipp_encoder_finish(encoder_.get());
  } else {
    status = kipp_encoder_code_from(encoder_.get(), &FileSource::Read, &input_);
  }
  kipp_encoder_set_progress(encoder_.get(), nullptr, nullptr);
  output_.Release();
  kipp_encoder_stats stats;
  kipp_encoder_get_stats(encoder_.get(), &stats);
  // Recorded before the status is examined, so a failed run leaves its byte counts in files_ too.
  files_.bytes_in = stats.input_bytes;
  files_.bytes_out = output_.written();
  switch (status) {
    case KIPP_OK:
      return Status::Ok();
    case KIPP_ERROR_NO_MATCH:
      return Status::Failure("\nLogical error").About(files_.Input);
    case KIPP_ERROR_INPUT_CHANGED:
      return Status::Failure(std::string("\n") + files_.Input + " changed while it was being compressed");
    case KIPP_ERROR_OUT_OF_MEMORY:
      throw std::bad_alloc();
    default:
      // A block that could not be written stops the loop before a read that fails after it.
      if (output_.failed()) {
        console_.Write("\nError performing FileIO");
        return WriteFailure(files_.Output, output_.error());
      }
      return ReadFailure(files_.Input, input_.error());
  }
}

}  // namespace kipp

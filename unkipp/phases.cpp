// SPDX-License-Identifier: MIT
#include "unkipp/phases.h"

#include <sys/stat.h>

#include <algorithm>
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

Status DecodeOutcome(kipp_status status, const kipp_decoder_info& info, bool unmatched, const char* input,
                     const char* output, int read_error, int write_error) {
  constexpr char kEndsBeforeData[] = "the archive ends before its data bits do";
  switch (status) {
    case KIPP_OK:
      return Status::Ok();
    case KIPP_ERROR_NO_MATCH:
      return Status::Failure("\nLogical Error").About(input);
    case KIPP_ERROR_BAD_TABLE: {
      char text[64];
      std::snprintf(text, sizeof text, "\nBit Len %u , Cannot write", info.bad_length);
      return Status::Failure(text).About(input);
    }
    case KIPP_ERROR_TRUNCATED:
      // Where the loop found its last bits to begin no code, the console shows what it shows
      // for bits of a damaged archive; a quiet run's line names the cut.
      if (unmatched) return Status::Failure("\nLogical Error").About(input).Line(kEndsBeforeData);
      if (info.table_read) return Status::Failure("", std::string(input) + ": " + kEndsBeforeData);
      // Nothing behind the header: the bit stream has no byte to start with.
      if (info.archive_bytes <= kHeaderBytes) return Status::Failure("\nError reading from input stream").About(input);
      return Status::Failure("", std::string(input) + ": the archive ends inside its code table");
    case KIPP_ERROR_NOT_ARCHIVE:
      return Status::Failure("\nNot ZEPR archive").About(input);
    case KIPP_ERROR_CHECK:
      return Status::Failure("",
                             std::string(input) + ": check failed: the restored bytes differ from those compressed");
    case KIPP_ERROR_OUT_OF_MEMORY:
      throw std::bad_alloc();
    default:
      if (write_error != 0) return WriteFailure(output, write_error);
      return ReadFailure(input, read_error);
  }
}

Status RestoreFiles(Frame& frame) {
  try {
    kipp_decoder* decoder = frame.coders().Decoder();
    if (decoder == nullptr) throw std::bad_alloc();
    Restorer unkipp(frame.console(), frame.files(), decoder);
    Status status = unkipp.VerifyHeader();
    if (status.ok()) status = unkipp.DecodeFile();
    return status;
  } catch (const std::bad_alloc&) {
    return Status::Failure("\nOut of memory");
  }
}

Status ListArchive(Frame& frame) {
  try {
    kipp_decoder* decoder = frame.coders().Decoder();
    if (decoder == nullptr) throw std::bad_alloc();
    Restorer unkipp(frame.console(), frame.files(), decoder);
    Status status = unkipp.VerifyHeader();
    // An archive file with a check trailer says its restored size without being decoded.
    if (status.ok() && !unkipp.ReadCheck()) status = unkipp.DecodeFile();
    frame.files().listing = unkipp.Listing(status.ok(), frame.verbose());
    return status;
  } catch (const std::bad_alloc&) {
    frame.files().listing = std::string(11, ' ') + "-" + std::string(12, ' ') + "-" +
                            "       -       -       -       -  " + frame.files().Input;
    return Status::Failure("\nOut of memory");
  }
}

bool Restorer::ReadCheck() {
  if (files_.input_kind != InputKind::kFile) return false;
  struct stat st;
  if (fstat(fileno(files_.hfInput), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size) - files_.input_base;
  // The header and the code table, read by a decoder of their own from the archive's first
  // bytes (the longest table is 256 entries of 8 + 8 + 16 bits); the bits of data after them
  // are not asked for. The archive ends after its table and its data bits, and the trailer is
  // exactly what follows.
  std::uint8_t head[kHeaderBytes + 256 * 4];
  const std::int64_t got = FileSource::Read(&input_, head, sizeof head, 0);
  if (got < static_cast<std::int64_t>(kHeaderBytes)) return false;
  listed_.reset(kipp_decoder_create(1));
  if (!listed_) throw std::bad_alloc();
  kipp_decoder_set_sink(listed_.get(), nullptr, nullptr);
  kipp_decoder_update(listed_.get(), head, static_cast<std::size_t>(got));
  kipp_decoder_info info;
  unsigned counts[17];
  if (kipp_decoder_get_info(listed_.get(), &info) != KIPP_OK ||
      kipp_decoder_code_lengths(listed_.get(), counts) != KIPP_OK) {
    return false;
  }
  std::uint64_t table_bits = 0;
  for (unsigned length = 1; length <= 16; ++length) table_bits += std::uint64_t{counts[length]} * (16 + length);
  const std::uint64_t end = kHeaderBytes + (table_bits + info.data_bits + 7) / 8;
  std::uint8_t trailer[16];
  if (size != end + sizeof trailer || FileSource::Read(&input_, trailer, sizeof trailer, end) != sizeof trailer ||
      std::memcmp(trailer, "ZCHK", 4) != 0) {
    return false;
  }
  check_ = kipp_decoder_check{1, 0, 0};
  for (int k = 0; k < 8; ++k) check_.size |= std::uint64_t{trailer[4 + k]} << (8 * k);
  for (int k = 0; k < 4; ++k) check_.crc |= std::uint32_t{trailer[12 + k]} << (8 * k);
  check_read_ = true;
  return true;
}

std::string Restorer::Listing(bool complete, bool histogram) {
  // Not decoded where the trailer was read: the header and the table from the decoder that read
  // them, the size from the trailer.
  kipp_decoder* read = check_read_ ? listed_.get() : decoder_.get();
  kipp_decoder_info info;
  kipp_decoder_get_info(read, &info);
  if (check_read_) {
    info.restored = check_.size;
  } else {
    kipp_decoder_get_check(decoder_.get(), &check_);
  }
  std::uint64_t archive = info.archive_bytes;
  if (files_.input_kind == InputKind::kFile) {
    struct stat st;
    if (fstat(fileno(files_.hfInput), &st) == 0 && S_ISREG(st.st_mode)) {
      archive = static_cast<std::uint64_t>(st.st_size) - files_.input_base;
    }
  }
  unsigned counts[17];
  const bool table = kipp_decoder_code_lengths(read, counts) == KIPP_OK;
  unsigned longest = 0;
  for (unsigned length = 1; table && length <= 16; ++length) {
    if (counts[length] != 0) longest = length;
  }
  auto number = [](bool known, std::uint64_t value) { return known ? std::to_string(value) : std::string("-"); };
  char ratio[32] = "-";
  if (complete) {
    const double restored = static_cast<double>(info.restored);
    const double saved = info.restored == 0 ? 0.0 : (restored - static_cast<double>(archive)) / restored * 100.0;
    std::snprintf(ratio, sizeof ratio, "%.1f%%", saved);
  }
  char line[160];
  std::snprintf(line, sizeof line, "%12s %12s %7s %7s %7s %7s  ", number(true, archive).c_str(),
                number(complete, info.restored).c_str(), ratio, number(info.header_read, info.entries).c_str(),
                number(table, longest).c_str(), check_.present ? "yes" : "no");
  std::string text = line + std::string(files_.Input);
  if (histogram && table) {
    // The codes of each length, shortest first: "2 bits: 1, 3 bits: 2".
    std::string lengths;
    for (unsigned length = 1; length <= 16; ++length) {
      if (counts[length] == 0) continue;
      lengths += (lengths.empty() ? "" : ", ") + std::to_string(length) + " bits: " + std::to_string(counts[length]);
    }
    text += "\n    codes of " + lengths;
  }
  return text;
}

namespace {

void KeepDecoder(kipp_decoder*) {}

}  // namespace

Restorer::Restorer(Console& console, Files& files, unsigned threads)
    : Restorer(console, files, kipp_decoder_create(threads)) {
  decoder_ = {decoder_.release(), &kipp_decoder_free};
}

Restorer::Restorer(Console& console, Files& files, kipp_decoder* decoder)
    : console_(console),
      files_(files),
      decoder_(decoder, &KeepDecoder),
      input_(fileno(files.hfInput), files.input_base),
      stream_(fileno(files.hfInput)),
      output_(files.hfOutput != nullptr ? fileno(files.hfOutput) : -1) {
  if (!decoder_) throw std::bad_alloc();
  watched_ = files.input_kind == InputKind::kFile && fstat(fileno(files.hfInput), &at_start_) == 0 &&
             S_ISREG(at_start_.st_mode);
  if (files.output_is_filter) output_.EndOnBrokenPipe();
}

bool Restorer::InputChanged() const {
  struct stat now;
  if (!watched_ || fstat(fileno(files_.hfInput), &now) != 0) return false;
  return now.st_size != at_start_.st_size || now.st_mtim.tv_sec != at_start_.st_mtim.tv_sec ||
         now.st_mtim.tv_nsec != at_start_.st_mtim.tv_nsec;
}

Restorer::~Restorer() = default;

Status Restorer::VerifyHeader() {
  // The decoder reads the header from the archive's first bytes: for a stream, the decoder that
  // goes on with the bytes behind them; a file, which the decoder reads again from its start,
  // gets one of its own.
  std::uint8_t bytes[kHeaderBytes];
  const bool stream = files_.input_kind == InputKind::kStream;
  const std::int64_t got =
      stream ? stream_.ReadFull(bytes, sizeof bytes) : FileSource::Read(&input_, bytes, sizeof bytes, 0);
  const std::size_t size = got < 0 ? 0 : static_cast<std::size_t>(got);
  std::unique_ptr<kipp_decoder, void (*)(kipp_decoder*)> probe(stream ? nullptr : kipp_decoder_create(1),
                                                               &kipp_decoder_free);
  if (!stream && !probe) throw std::bad_alloc();
  kipp_decoder* reader = stream ? decoder_.get() : probe.get();
  if (stream) Attach();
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
    if (got < 0) return KIPP_ERROR_READ;
    if (got == 0) return kipp_decoder_finish(decoder_.get());
  }
  return status;
}

void Restorer::Attach() {
  if (meter_) return;
  if (files_.hfOutput != nullptr) {
    kipp_decoder_set_sink(decoder_.get(), &FileSink::Write, &output_);
  } else {
    kipp_decoder_set_sink(decoder_.get(), nullptr, nullptr);
  }
  meter_.reset(new DecodingMeter{files_.MeterConsole(console_), files_.InputReference(), std::nullopt});
  kipp_decoder_set_progress(decoder_.get(), &DecodingMeter::Progress, meter_.get());
}

Status Restorer::DecodeFile() {
  Attach();
  const kipp_status status = files_.input_kind == InputKind::kStream
                                 ? DecodeStream()
                                 : kipp_decoder_run_from(decoder_.get(), &FileSource::Read, &input_);
  output_.Release();
  // Bytes read from an archive that was cut or rewritten meanwhile are not its bytes, whatever
  // the decoder made of them.
  if (InputChanged()) return Status::Failure(std::string("\n") + files_.Input + " changed while it was being read");
  kipp_decoder_info info;
  kipp_decoder_get_info(decoder_.get(), &info);
  files_.bytes_in = info.archive_bytes;
  files_.bytes_out = info.restored;
  const int read_error = files_.input_kind == InputKind::kStream ? stream_.error() : input_.error();
  Status outcome = DecodeOutcome(status, info, kipp_decoder_unmatched(decoder_.get()) != 0, files_.Input, files_.Output,
                                 read_error, output_.error());
  // A test of an archive without a check has decoded it, and can say nothing of its data.
  kipp_decoder_check check;
  kipp_decoder_get_check(decoder_.get(), &check);
  if (outcome.ok() && files_.hfOutput == nullptr && !check.present) {
    console_.Printf("\n%s carries no check: it decodes, but its data cannot be verified", files_.Input);
  }
  return outcome;
}

}  // namespace kipp

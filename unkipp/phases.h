// SPDX-License-Identifier: MIT
// unkipp's phases: the library reads the table and decodes; each phase here prints what the
// console shows of its part and turns the library's results into the program's messages.
#pragma once

#include <kipp.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/files.h"
#include "common/frame.h"
#include "common/meter.h"
#include "common/status.h"

namespace kipp {

// The decoding meter, drawn when the decoder begins the data (a kipp_progress_fn, `opaque` the
// DecodingMeter). Its reference is the archive's size, asked for when it is drawn: by name, by
// descriptor, or given; an archive from a pipe has none.
struct DecodingMeter {
  Console& console;
  MeterReference reference;
  std::optional<ProgressMeter> meter;

  static std::uint64_t Progress(void* opaque, std::uint64_t done, std::uint64_t expected);
};

// The archive's header, as far as its first bytes hold it.
inline constexpr std::size_t kHeaderBytes = 9;

// The header check on the archive's first bytes (`size` of them, up to kHeaderBytes): hands
// them to `decoder`, which has been given nothing yet, and shows what it makes of them: the
// magic, then the three header lines. A header cut short shows the fields as far as the bytes
// go.
Status VerifyHeader(Console& console, kipp_decoder* decoder, const std::uint8_t* bytes, std::size_t size);

// The failure that a decoder's result stands for, for an archive named `input` restored into
// `output`; `unmatched` is what kipp_decoder_unmatched tells of the run; `read_error` and
// `write_error` are the errno of a failed read or write, 0 for none.
Status DecodeOutcome(kipp_status status, const kipp_decoder_info& info, bool unmatched, const char* input,
                     const char* output, int read_error, int write_error);

// The whole of unkipp's work on the frame's files (Frame::Run): the header, then the data.
Status RestoreFiles(Frame& frame);
// -l: the archive decoded without a byte written, and its line for the listing in
// frame.files().listing.
Status ListArchive(Frame& frame);

class Restorer {
 public:
  // A restorer of the frame's files, on `threads` threads (0: the processors).
  Restorer(Console& console, Files& files, unsigned threads = 0);
  // The same with a decoder of the caller's, in its new state, which it keeps.
  Restorer(Console& console, Files& files, kipp_decoder* decoder);
  ~Restorer();
  Restorer(const Restorer&) = delete;
  Restorer& operator=(const Restorer&) = delete;

  // Reads the header: checks the magic and writes the three header lines.
  Status VerifyHeader();
  // Reads the code table and decodes the data behind the decoding meter, which is drawn when
  // the data begins. The restored bytes go to the output file, or nowhere when the frame has
  // none (-t).
  Status DecodeFile();

  // -l's line for this archive after DecodeFile: the archive's size, the restored size, the
  // ratio, the table's entries and its longest code, and the name; with `histogram`, a second
  // line with the number of codes of each length. What a damaged archive does not tell is "-".
  std::string Listing(bool complete, bool histogram);
  // -l, before DecodeFile: whether the archive is a file that ends with a check trailer, from
  // which the listing takes the restored size instead of decoding.
  bool ReadCheck();

 private:
  // The rest of the archive from a stream, in pieces as they come.
  kipp_status DecodeStream();
  // Whether the archive, a regular file, has been written to or cut since the run began.
  bool InputChanged() const;
  // Gives the decoder its sink and the decoding meter, once: before the archive's first piece,
  // which for a stream is the header.
  void Attach();

  Console& console_;
  Files& files_;
  std::unique_ptr<kipp_decoder, void (*)(kipp_decoder*)> decoder_;
  FileSource input_;
  StreamSource stream_;
  FileSink output_;
  // The archive's size and time of change when the run began, for a regular file.
  bool watched_ = false;
  struct stat at_start_ = {};
  // The check trailer that ReadCheck found, or that decoding found.
  kipp_decoder_check check_{};
  bool check_read_ = false;  // by ReadCheck: the archive has not been decoded
  // The decoder of the header and the table that ReadCheck read.
  std::unique_ptr<kipp_decoder, void (*)(kipp_decoder*)> listed_{nullptr, &kipp_decoder_free};
  std::unique_ptr<DecodingMeter> meter_;  // set by Attach
};

}  // namespace kipp

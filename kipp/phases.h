// SPDX-License-Identifier: MIT
// kipp's phases: the library counts, builds the code and codes; each phase here prints what the
// console shows of its part and turns the library's results into the program's messages.
#pragma once

#include <kipp.h>

#include <memory>

#include "common/console.h"
#include "common/files.h"
#include "common/frame.h"
#include "common/status.h"

namespace kipp {

class Compressor {
 public:
  // A compressor of the frame's files, on `threads` threads (0: the processors).
  Compressor(Console& console, Files& files, unsigned threads = 0);
  // The same with an encoder of the caller's, in its new state, which it keeps.
  Compressor(Console& console, Files& files, kipp_encoder* encoder);
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // The first pass, behind the counting meter, then the two total lines.
  Status CountSymbols();
  // "Generating freq...", the code built, "Done"; or the input is too large for an archive.
  Status GenFreqs();
  // The five lines of the size estimate.
  Status GenStats();
  // The second pass, behind the encoding meter: the archive.
  Status WriteToFile();

  // The library's encoder, for tests.
  kipp_encoder* encoder() { return encoder_.get(); }

 private:
  // Standard input, kept whole in memory: coded through the calls that take pieces.
  bool in_memory() const;

  Console& console_;
  Files& files_;
  std::unique_ptr<kipp_encoder, void (*)(kipp_encoder*)> encoder_;
  FileSource input_;
  FileSink output_;
};

// The whole of kipp's work on the frame's files (Frame::Run): the four phases.
Status CompressFiles(Frame& frame);

// The failure of an input whose data bits would not fit the archive's 32-bit count.
Status TooLarge(const char* name);

// The five lines of the size estimate of a built code.
void PrintEstimate(Console& console, const kipp_encoder_stats& stats);

}  // namespace kipp

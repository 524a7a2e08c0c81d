// SPDX-License-Identifier: MIT
// The library's coders of a run, kept by the frame for all the names of the many-names form.
#pragma once

#include <kipp.h>

#include <memory>

namespace kipp {

class Coders {
 public:
  // Coders that may use `threads` threads (0: the processors).
  explicit Coders(unsigned threads) : threads_(threads) {}

  // A coder in its new state, ready for the passes of one file: the one of the file before,
  // reset, or a new one; null when out of memory.
  kipp_encoder* Encoder();
  kipp_decoder* Decoder();

 private:
  unsigned threads_;
  std::unique_ptr<kipp_encoder, void (*)(kipp_encoder*)> encoder_{nullptr, &kipp_encoder_free};
  std::unique_ptr<kipp_decoder, void (*)(kipp_decoder*)> decoder_{nullptr, &kipp_decoder_free};
};

}  // namespace kipp

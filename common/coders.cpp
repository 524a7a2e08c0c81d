// SPDX-License-Identifier: MIT
#include "common/coders.h"

namespace kipp {

// The coder of the name before, reset, keeps its tables, buffers and threads; a new one is made
// for the first name, and where a reset is refused.
kipp_encoder* Coders::Encoder() {
  if (!encoder_ || kipp_encoder_reset(encoder_.get()) != KIPP_OK) encoder_.reset(kipp_encoder_create(threads_));
  return encoder_.get();
}

kipp_decoder* Coders::Decoder() {
  if (!decoder_ || kipp_decoder_reset(decoder_.get()) != KIPP_OK) decoder_.reset(kipp_decoder_create(threads_));
  return decoder_.get();
}

}  // namespace kipp

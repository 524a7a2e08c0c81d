// SPDX-License-Identifier: MIT
#include "common/coders.h"

namespace kipp {

kipp_encoder* Coders::Encoder() {
  encoder_.reset(kipp_encoder_create(threads_));
  return encoder_.get();
}

kipp_decoder* Coders::Decoder() {
  decoder_.reset(kipp_decoder_create(threads_));
  return decoder_.get();
}

}  // namespace kipp

// SPDX-License-Identifier: MIT
// The coder objects behind the C interface's handles, for the tests, which look inside them.
#pragma once

#include "kipp.h"
#include "lib/decode/decoder.h"
#include "lib/encode/encoder.h"

struct kipp_encoder {
  explicit kipp_encoder(unsigned threads) : encoder(kipp::Encoder::Options{threads, false}) {}
  kipp::Encoder encoder;
  bool out_of_memory = false;  // a call ran out of memory: the coder cannot go on
  bool busy = false;           // a call is running (its callbacks may call back)
  kipp::Sink sink;             // the caller's, which the one-shot calls on the coder give back
};

struct kipp_decoder {
  explicit kipp_decoder(unsigned threads) : decoder(kipp::Decoder::Options{threads, false}) {}
  kipp::Decoder decoder;
  bool out_of_memory = false;  // a call ran out of memory: the coder cannot go on
  bool busy = false;           // a call is running (its callbacks may call back)
};

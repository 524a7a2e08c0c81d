// SPDX-License-Identifier: MIT
// The calls that the JavaScript of kipp-wasm makes into the library: a coder (encoder or
// decoder) whose output collects in a buffer of its own, which the caller takes after each
// call, and whose progress goes to a JavaScript function.
#include <emscripten.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kipp.h"

// Hands a coder's progress to the JavaScript side, which returns the value to report after.
EM_JS(double, kipp_wasm_progress, (double done, double expected), { return Module.kippProgress(done, expected); });

namespace {

struct Coder {
  kipp_encoder* encoder = nullptr;
  kipp_decoder* decoder = nullptr;
  unsigned char* output = nullptr;  // malloc'd; output_size bytes of it in use
  size_t output_size = 0;
  size_t output_capacity = 0;
  bool output_failed = false;
};

// The sink of both coders. A buffer that cannot grow takes nothing, and the coder stops with
// KIPP_ERROR_SINK; the caller tells that apart through kipp_wasm_output_failed.
size_t Collect(void* opaque, const void* data, size_t n) {
  auto* coder = static_cast<Coder*>(opaque);
  if (coder->output_failed) return 0;
  if (coder->output_capacity - coder->output_size < n) {
    size_t capacity = coder->output_capacity + coder->output_capacity / 2;
    if (capacity < coder->output_size + n) capacity = coder->output_size + n;
    auto* larger = static_cast<unsigned char*>(std::realloc(coder->output, capacity));
    if (larger == nullptr) {
      coder->output_failed = true;
      return 0;
    }
    coder->output = larger;
    coder->output_capacity = capacity;
  }
  std::memcpy(coder->output + coder->output_size, data, n);
  coder->output_size += n;
  return n;
}

uint64_t Progress(void*, uint64_t done, uint64_t expected) {
  const double next = kipp_wasm_progress(static_cast<double>(done), static_cast<double>(expected));
  return next >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(next);
}

}  // namespace

extern "C" {

// An encoder when `encode` is set, else a decoder, that reports its progress when `progress` is
// set; NULL when out of memory. It asks for the processors' threads, as the programs do: a build
// without threads runs it on the calling thread all the same.
EMSCRIPTEN_KEEPALIVE Coder* kipp_wasm_create(int encode, int progress) {
  auto* coder = new (std::nothrow) Coder;
  if (coder == nullptr) return nullptr;
  kipp_status status = KIPP_ERROR_OUT_OF_MEMORY;
  if (encode) {
    coder->encoder = kipp_encoder_create(0);
    if (coder->encoder != nullptr) {
      status = kipp_encoder_set_sink(coder->encoder, Collect, coder);
      if (status == KIPP_OK && progress) status = kipp_encoder_set_progress(coder->encoder, Progress, nullptr);
    }
  } else {
    coder->decoder = kipp_decoder_create(0);
    if (coder->decoder != nullptr) {
      status = kipp_decoder_set_sink(coder->decoder, Collect, coder);
      if (status == KIPP_OK && progress) status = kipp_decoder_set_progress(coder->decoder, Progress, nullptr);
    }
  }
  if (status != KIPP_OK) {
    kipp_encoder_free(coder->encoder);
    kipp_decoder_free(coder->decoder);
    delete coder;
    return nullptr;
  }
  return coder;
}

EMSCRIPTEN_KEEPALIVE void kipp_wasm_free(Coder* coder) {
  if (coder == nullptr) return;
  kipp_encoder_free(coder->encoder);
  kipp_decoder_free(coder->decoder);
  std::free(coder->output);
  delete coder;
}

EMSCRIPTEN_KEEPALIVE kipp_encoder* kipp_wasm_encoder(Coder* coder) { return coder->encoder; }
EMSCRIPTEN_KEEPALIVE kipp_decoder* kipp_wasm_decoder(Coder* coder) { return coder->decoder; }

// The output collected since the last kipp_wasm_take_output.
EMSCRIPTEN_KEEPALIVE unsigned char* kipp_wasm_output(Coder* coder) { return coder->output; }
EMSCRIPTEN_KEEPALIVE size_t kipp_wasm_output_size(Coder* coder) { return coder->output_size; }
EMSCRIPTEN_KEEPALIVE void kipp_wasm_take_output(Coder* coder) { coder->output_size = 0; }
// Whether the output buffer could not grow (the coder's KIPP_ERROR_SINK means out of memory).
EMSCRIPTEN_KEEPALIVE int kipp_wasm_output_failed(Coder* coder) { return coder->output_failed; }

// The encoder's statistics as five doubles at `out`: input bytes, symbols, entries, table bits
// and data bits.
EMSCRIPTEN_KEEPALIVE kipp_status kipp_wasm_encoder_stats(Coder* coder, double* out) {
  kipp_encoder_stats stats;
  const kipp_status status = kipp_encoder_get_stats(coder->encoder, &stats);
  if (status != KIPP_OK) return status;
  out[0] = static_cast<double>(stats.input_bytes);
  out[1] = stats.symbols;
  out[2] = stats.entries;
  out[3] = static_cast<double>(stats.table_bits);
  out[4] = static_cast<double>(stats.data_bits);
  return KIPP_OK;
}

}  // extern "C"

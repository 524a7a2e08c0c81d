// SPDX-License-Identifier: MIT
// The library's C interface over the coders.
#include "lib/api.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include "kipp.h"
#include "lib/common/callbacks.h"
#include "lib/common/header.h"
#include "lib/common/trailer.h"

namespace {

// Runs a call of the coders; memory that cannot be had ends it with its status. The standard
// library throws nothing else here but for resources it could not get (a vector's length, a
// thread's or a lock's resources), which are reported the same way: no exception leaves a call.
template <class Call>
kipp_status Guard(const Call& call) {
  try {
    return call();
  } catch (...) {
    return KIPP_ERROR_OUT_OF_MEMORY;
  }
}

// The trailer that follows the archive in these n bytes, when they are an archive and then
// exactly one trailer: the archive's end is found from its header and its code table.
std::optional<kipp::Trailer> TrailerOf(const std::uint8_t* bytes, std::size_t n, const kipp_header& header) {
  if (n < kipp::kHeaderSize + kipp::kTrailerSize) return std::nullopt;
  const std::uint64_t stream_bits = 8 * std::uint64_t{n - kipp::kHeaderSize};
  // The 8 bits from bit p of the stream on.
  auto octet = [&](std::uint64_t p) {
    const std::uint8_t* at = bytes + kipp::kHeaderSize + p / 8;
    const unsigned word = static_cast<unsigned>(at[0]) << 8 | (p % 8 != 0 ? at[1] : 0u);
    return static_cast<unsigned>((word >> (8 - p % 8)) & 0xFF);
  };
  std::uint64_t bit = 0;
  for (unsigned i = 0; i < header.entries; ++i) {
    if (bit + 2 * kipp::kEntryFieldBits > stream_bits) return std::nullopt;
    bit += 2 * kipp::kEntryFieldBits + octet(bit + kipp::kEntryFieldBits);
  }
  const std::uint64_t end = kipp::kHeaderSize + (bit + header.data_bits + 7) / 8;
  if (end > n) return std::nullopt;
  return kipp::ReadTrailer(bytes + end, n - end);
}

// The one-shot compression on an encoder that is new or reset: the archive goes into dst.
kipp_status CompressInto(kipp::Encoder& encoder, const void* src, size_t n, void* dst, size_t capacity,
                         size_t* written) {
  struct Buffer {
    std::uint8_t* data;
    std::size_t capacity;
    std::size_t used = 0;
    bool full = false;
  } buffer{static_cast<std::uint8_t*>(dst), capacity};
  // The coding pass writes most of the archive in dst itself, and hands those bytes on where
  // they are.
  encoder.SetSink({[](void* opaque, const void* data, size_t size) -> size_t {
                     auto* b = static_cast<Buffer*>(opaque);
                     const std::size_t fit = std::min(size, b->capacity - b->used);
                     if (fit > 0 && data != b->data + b->used) std::memcpy(b->data + b->used, data, fit);
                     b->used += fit;
                     if (fit < size) b->full = true;
                     return fit;
                   },
                   &buffer},
                  {static_cast<std::uint8_t*>(dst), capacity});
  kipp::MemorySource source(static_cast<const std::uint8_t*>(src), n);
  kipp_status status = encoder.CountFrom(source);
  if (status == KIPP_OK) status = encoder.Build();
  if (status == KIPP_OK) status = encoder.CodeFrom(source);
  if (status == KIPP_ERROR_SINK && buffer.full) status = KIPP_ERROR_DST_TOO_SMALL;
  if (status == KIPP_OK) *written = buffer.used;
  return status;
}

// The one-shot decompression on a decoder that is new or reset: the bytes go into dst.
kipp_status DecompressInto(kipp::Decoder& decoder, const void* archive, size_t n, void* dst, size_t capacity,
                           size_t* written) {
  decoder.SetMemoryOutput(static_cast<std::uint8_t*>(dst), capacity);
  kipp::MemorySource source(static_cast<const std::uint8_t*>(archive), n);
  kipp_status status = decoder.RunFrom(source);
  *written = static_cast<size_t>(decoder.Info().restored);
  // More bytes than the archive's trailer holds: a buffer of the size it gives (as
  // kipp_decompress_bound does) is too small only because the archive is damaged.
  kipp_header header;
  if (status == KIPP_ERROR_DST_TOO_SMALL && kipp_read_header(archive, n, &header) == KIPP_OK) {
    const std::optional<kipp::Trailer> trailer = TrailerOf(static_cast<const std::uint8_t*>(archive), n, header);
    if (trailer && trailer->size <= capacity) status = KIPP_ERROR_CHECK;
  }
  return status;
}

// The arguments of the one-shot calls: *written is 0 from the start.
bool OneShotArguments(const void* src, size_t n, const void* dst, size_t capacity, size_t* written) {
  if (written != nullptr) *written = 0;
  return !((src == nullptr && n > 0) || (dst == nullptr && capacity > 0) || written == nullptr);
}

// A call on a coder: one that ran out of memory is left in no state to go on from, and every
// later call on it reports the same.
template <class Coder, class Call>
kipp_status GuardCoder(Coder* coder, const Call& call) {
  if (coder->out_of_memory) return KIPP_ERROR_OUT_OF_MEMORY;
  // A call from one of the coder's own callbacks, while it runs, is out of its order.
  if (coder->busy) return KIPP_ERROR_BAD_ARGUMENT;
  coder->busy = true;
  const kipp_status status = Guard(call);
  coder->busy = false;
  if (status == KIPP_ERROR_OUT_OF_MEMORY) coder->out_of_memory = true;
  return status;
}

// A new coder, or NULL where memory for it cannot be had.
template <class Coder>
Coder* NewCoder(unsigned threads) {
  try {
    return new Coder(threads);
  } catch (...) {
    return nullptr;
  }
}

// A one-shot call on a kept coder: the coder reset before the call and after it, whatever the
// call met, so that it can go on.
template <class Handle, class Coder, class Call>
kipp_status OnKeptCoder(Handle* handle, Coder& coder, Call call) {
  handle->busy = true;
  const kipp_status status = Guard([&] {
    coder.Reset();
    return call(coder);
  });
  coder.Reset();
  handle->out_of_memory = false;
  handle->busy = false;
  return status;
}

}  // namespace

extern "C" {

const char* kipp_version_string(void) { return KIPP_VERSION_STRING; }

const char* kipp_status_string(kipp_status s) {
  switch (s) {
    case KIPP_OK:
      return "success";
    case KIPP_ERROR_DST_TOO_SMALL:
      return "the output buffer cannot hold the result";
    case KIPP_ERROR_TOO_LARGE:
      return "the input's codes would need 2^32 data bits or more";
    case KIPP_ERROR_NOT_ARCHIVE:
      return "not an archive: shorter than a header, or no magic";
    case KIPP_ERROR_BAD_TABLE:
      return "the code table holds a code longer than 16 bits";
    case KIPP_ERROR_TRUNCATED:
      return "the archive ends inside its code table or before its data bits do";
    case KIPP_ERROR_NO_MATCH:
      return "bits that begin no code, or a byte that has no code";
    case KIPP_ERROR_OUT_OF_MEMORY:
      return "out of memory";
    case KIPP_ERROR_BAD_ARGUMENT:
      return "a missing argument, or a call out of its order";
    case KIPP_ERROR_SINK:
      return "the sink took fewer bytes than it was handed";
    case KIPP_ERROR_INPUT_CHANGED:
      return "the input changed between the counting and the coding pass";
    case KIPP_ERROR_READ:
      return "a read callback reported a failure";
    case KIPP_ERROR_CHECK:
      return "check failed: the restored bytes differ from those compressed";
  }
  return "unknown status";
}

size_t kipp_compress_bound(size_t n) {
  // 9 header bytes; per table entry 8 + 8 + 16 bits at most, one entry for an empty input. The
  // data: 8 bits a byte, which the optimal code never exceeds (the fixed code of 8 bits is among
  // those it is chosen from; for a code of at most 16 bits too, as 256 values need 8). The tree
  // is built on float frequencies, each node's within 17 roundings (2^-20) of its count / n
  // for a tree of at most 16 levels (a deeper one is replaced by lengths from the counts
  // themselves): below 2^18 bytes that cannot reorder two nodes whose counts differ, so the
  // tree is optimal; above, a misordered merge costs at most that error times the depth, some
  // n / 32768 bytes in all, which n / 4096 bytes cover with room to spare
  // (tests/small_inputs_test.cpp: Bounds.CompressBoundHoldsForTheWorstInputs). Fewer than 2^32
  // data bits in all.
  const size_t entries = n == 0 ? 1 : (n < 256 ? n : 256);
  const size_t most = size_t{1} << 29;
  const size_t data = n < most ? std::min(most, n + (n >> 12)) : most;
  return kipp::kHeaderSize + 4 * entries + data + kipp::kTrailerSize;
}

kipp_status kipp_compress(const void* src, size_t n, void* dst, size_t capacity, size_t* written, unsigned threads) {
  if (!OneShotArguments(src, n, dst, capacity, written)) return KIPP_ERROR_BAD_ARGUMENT;
  return Guard([&] {
    kipp::Encoder encoder(kipp::Encoder::Options{threads, false});
    return CompressInto(encoder, src, n, dst, capacity, written);
  });
}

kipp_status kipp_encoder_compress(kipp_encoder* encoder, const void* src, size_t n, void* dst, size_t capacity,
                                  size_t* written) {
  if (!OneShotArguments(src, n, dst, capacity, written) || encoder == nullptr || encoder->busy) {
    return KIPP_ERROR_BAD_ARGUMENT;
  }
  const kipp_status status = OnKeptCoder(encoder, encoder->encoder, [&](kipp::Encoder& coder) {
    return CompressInto(coder, src, n, dst, capacity, written);
  });
  encoder->encoder.SetSink(encoder->sink);
  return status;
}

kipp_status kipp_read_header(const void* archive, size_t n, kipp_header* header) {
  if ((archive == nullptr && n > 0) || header == nullptr) return KIPP_ERROR_BAD_ARGUMENT;
  const kipp::Header read = kipp::ReadHeader(static_cast<const std::uint8_t*>(archive), n);
  if (!read.complete) return KIPP_ERROR_NOT_ARCHIVE;
  header->data_bits = read.data_bits;
  header->entries = read.entries;
  return KIPP_OK;
}

kipp_status kipp_decompress_bound(const void* archive, size_t n, uint64_t* bound) {
  if (bound == nullptr) return KIPP_ERROR_BAD_ARGUMENT;
  *bound = 0;
  kipp_header header;
  if (kipp_status status = kipp_read_header(archive, n, &header); status != KIPP_OK) return status;
  // Every code takes one bit at least, of the data bits and of the bits the archive holds.
  *bound = std::min<std::uint64_t>(header.data_bits, 8 * std::uint64_t{n - kipp::kHeaderSize});
  // A trailer holds the size itself, which the decoder holds the restored bytes to.
  if (std::optional<kipp::Trailer> trailer = TrailerOf(static_cast<const std::uint8_t*>(archive), n, header)) {
    *bound = std::min<std::uint64_t>(*bound, trailer->size);
  }
  return KIPP_OK;
}

kipp_status kipp_decompress(const void* archive, size_t n, void* dst, size_t capacity, size_t* written,
                            unsigned threads) {
  if (!OneShotArguments(archive, n, dst, capacity, written)) return KIPP_ERROR_BAD_ARGUMENT;
  return Guard([&] {
    kipp::Decoder decoder(kipp::Decoder::Options{threads, false});
    return DecompressInto(decoder, archive, n, dst, capacity, written);
  });
}

kipp_status kipp_decoder_decompress(kipp_decoder* decoder, const void* archive, size_t n, void* dst, size_t capacity,
                                    size_t* written) {
  if (!OneShotArguments(archive, n, dst, capacity, written) || decoder == nullptr || decoder->busy) {
    return KIPP_ERROR_BAD_ARGUMENT;
  }
  return OnKeptCoder(decoder, decoder->decoder, [&](kipp::Decoder& coder) {
    return DecompressInto(coder, archive, n, dst, capacity, written);
  });
}

kipp_encoder* kipp_encoder_create(unsigned threads) { return NewCoder<kipp_encoder>(threads); }

// A null handle is allowed, as deleting null does nothing.
void kipp_encoder_free(kipp_encoder* encoder) { delete encoder; }

kipp_status kipp_encoder_reset(kipp_encoder* encoder) {
  if (encoder == nullptr || encoder->busy) return KIPP_ERROR_BAD_ARGUMENT;
  encoder->encoder.Reset();
  encoder->encoder.SetSink(encoder->sink);
  encoder->out_of_memory = false;
  return KIPP_OK;
}

kipp_status kipp_encoder_set_sink(kipp_encoder* encoder, kipp_sink_fn sink, void* opaque) {
  if (encoder == nullptr || encoder->busy || encoder->encoder.in_pass()) return KIPP_ERROR_BAD_ARGUMENT;
  encoder->sink = {sink, opaque};
  encoder->encoder.SetSink(encoder->sink);
  return KIPP_OK;
}

kipp_status kipp_encoder_set_progress(kipp_encoder* encoder, kipp_progress_fn progress, void* opaque) {
  if (encoder == nullptr || encoder->busy || encoder->encoder.in_pass()) return KIPP_ERROR_BAD_ARGUMENT;
  encoder->encoder.SetProgress(progress, opaque);
  return KIPP_OK;
}

kipp_status kipp_encoder_set_check(kipp_encoder* encoder, int on) {
  if (encoder == nullptr) return KIPP_ERROR_BAD_ARGUMENT;
  return encoder->encoder.SetCheck(on != 0);
}

kipp_status kipp_encoder_count(kipp_encoder* encoder, const void* piece, size_t n) {
  if (encoder == nullptr) return KIPP_ERROR_BAD_ARGUMENT;
  return GuardCoder(encoder, [&] { return encoder->encoder.Count({static_cast<const std::uint8_t*>(piece), n}); });
}

kipp_status kipp_encoder_count_from(kipp_encoder* encoder, kipp_read_fn read, void* opaque) {
  if (encoder == nullptr || read == nullptr) return KIPP_ERROR_BAD_ARGUMENT;
  return GuardCoder(encoder, [&] {
    kipp::CallbackSource source(read, opaque);
    return encoder->encoder.CountFrom(source);
  });
}

kipp_status kipp_encoder_build(kipp_encoder* encoder) {
  if (encoder == nullptr) return KIPP_ERROR_BAD_ARGUMENT;
  return GuardCoder(encoder, [&] { return encoder->encoder.Build(); });
}

kipp_status kipp_encoder_get_stats(const kipp_encoder* encoder, kipp_encoder_stats* stats) {
  if (encoder == nullptr || stats == nullptr) return KIPP_ERROR_BAD_ARGUMENT;
  *stats = encoder->encoder.Stats();
  return KIPP_OK;
}

kipp_status kipp_encoder_code(kipp_encoder* encoder, const void* piece, size_t n) {
  if (encoder == nullptr) return KIPP_ERROR_BAD_ARGUMENT;
  return GuardCoder(encoder, [&] { return encoder->encoder.Code({static_cast<const std::uint8_t*>(piece), n}); });
}

kipp_status kipp_encoder_finish(kipp_encoder* encoder) {
  if (encoder == nullptr) return KIPP_ERROR_BAD_ARGUMENT;
  return GuardCoder(encoder, [&] { return encoder->encoder.Finish(); });
}

kipp_status kipp_encoder_code_from(kipp_encoder* encoder, kipp_read_fn read, void* opaque) {
  if (encoder == nullptr || read == nullptr) return KIPP_ERROR_BAD_ARGUMENT;
  return GuardCoder(encoder, [&] {
    kipp::CallbackSource source(read, opaque);
    return encoder->encoder.CodeFrom(source);
  });
}

kipp_decoder* kipp_decoder_create(unsigned threads) { return NewCoder<kipp_decoder>(threads); }

void kipp_decoder_free(kipp_decoder* decoder) { delete decoder; }

kipp_status kipp_decoder_reset(kipp_decoder* decoder) {
  if (decoder == nullptr || decoder->busy) return KIPP_ERROR_BAD_ARGUMENT;
  decoder->decoder.Reset();
  decoder->out_of_memory = false;
  return KIPP_OK;
}

kipp_status kipp_decoder_set_sink(kipp_decoder* decoder, kipp_sink_fn sink, void* opaque) {
  if (decoder == nullptr || decoder->busy || decoder->decoder.started()) return KIPP_ERROR_BAD_ARGUMENT;
  decoder->decoder.SetSink({sink, opaque});
  return KIPP_OK;
}

kipp_status kipp_decoder_set_progress(kipp_decoder* decoder, kipp_progress_fn progress, void* opaque) {
  if (decoder == nullptr || decoder->busy || decoder->decoder.started()) return KIPP_ERROR_BAD_ARGUMENT;
  decoder->decoder.SetProgress(progress, opaque);
  return KIPP_OK;
}

kipp_status kipp_decoder_update(kipp_decoder* decoder, const void* piece, size_t n) {
  if (decoder == nullptr) return KIPP_ERROR_BAD_ARGUMENT;
  return GuardCoder(decoder, [&] { return decoder->decoder.Update({static_cast<const std::uint8_t*>(piece), n}); });
}

kipp_status kipp_decoder_finish(kipp_decoder* decoder) {
  if (decoder == nullptr) return KIPP_ERROR_BAD_ARGUMENT;
  return GuardCoder(decoder, [&] { return decoder->decoder.Finish(); });
}

kipp_status kipp_decoder_run_from(kipp_decoder* decoder, kipp_read_fn read, void* opaque) {
  if (decoder == nullptr || read == nullptr) return KIPP_ERROR_BAD_ARGUMENT;
  return GuardCoder(decoder, [&] {
    kipp::CallbackSource source(read, opaque);
    return decoder->decoder.RunFrom(source);
  });
}

int kipp_decoder_unmatched(const kipp_decoder* decoder) { return decoder != nullptr && decoder->decoder.unmatched(); }

kipp_status kipp_decoder_code_lengths(const kipp_decoder* decoder, unsigned counts[17]) {
  if (decoder == nullptr || counts == nullptr || !decoder->decoder.Info().table_read) return KIPP_ERROR_BAD_ARGUMENT;
  const kipp::Decoder& d = decoder->decoder;
  std::fill(counts, counts + kipp::kMaxCodeLen + 1, 0u);
  for (unsigned i = 0; i < d.NoOfSymbols; ++i) ++counts[d.SymTable[i].CodeLen];
  return KIPP_OK;
}

// Copies the state out, and can be asked after a failed run too, as kipp_decompress does for its
// count.
kipp_status kipp_decoder_get_info(const kipp_decoder* decoder, kipp_decoder_info* info) {
  if (decoder == nullptr || info == nullptr) return KIPP_ERROR_BAD_ARGUMENT;
  *info = decoder->decoder.Info();
  return KIPP_OK;
}

kipp_status kipp_decoder_get_check(const kipp_decoder* decoder, kipp_decoder_check* check) {
  if (decoder == nullptr || check == nullptr) return KIPP_ERROR_BAD_ARGUMENT;
  *check = kipp_decoder_check{};
  if (const std::optional<kipp::Trailer> trailer = decoder->decoder.Check()) {
    check->present = 1;
    check->size = trailer->size;
    check->crc = trailer->crc;
  }
  return KIPP_OK;
}

}  // extern "C"

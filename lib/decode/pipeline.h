// SPDX-License-Identifier: MIT
// RunFrom's stretches: while the decoder's thread hands on the bytes of one stretch, a loader
// thread reads the next (in parallel regions) and decodes it on the coder's threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "lib/common/buffer.h"
#include "lib/decode/decoder.h"
#include "lib/decode/decoder_data.h"
#include "lib/decode/parallel_decoder.h"

namespace kipp {

// A stretch of the archive, read and decoded ahead of the cycles that hand it on.
struct Decoder::Stretch {
  Stretch(const PlainDecoder& plain, WorkerPool* pool, unsigned threads, unsigned step, std::size_t size)
      : buffer(NewAlignedBytes(size + kPadding)), decoder(plain, pool, threads, step, 8 * std::uint64_t{size}) {}
  AlignedBytes buffer;
  const std::uint8_t* bytes = nullptr;  // the stream byte `base`: in buffer, or in the source's memory
  std::uint64_t base = 0;               // the stream byte at bytes[0]
  std::size_t loaded = 0;
  bool eof = false;
  bool failed = false;                     // a read failed
  std::uint64_t limit = 0;                 // the cycles at t < limit are run in bulk from this buffer
  bool prepared = false;                   // the cycles from the load's t to limit are decoded, to stitch
  std::atomic<bool> out_of_memory{false};  // memory could not be had while it was loaded
  ParallelDecoder decoder;

  // The regions of a load, read and decoded by whichever thread takes them: the loader's
  // workers, and the thread that writes once it has handed on the stretch before.
  BitSpan bits{nullptr, 0};
  bool split = false;
  unsigned regions = 0;
  std::vector<std::size_t> edges;
  std::vector<std::int64_t> got;
  std::atomic<unsigned> next_region{0};
  std::atomic<unsigned> regions_left{0};
  std::atomic<bool> open{false};  // regions may be taken

  View view() const { return {bytes, base, loaded, eof}; }
};

// The stretches of RunFrom, two of them: one handed on while the other is loaded.
struct Decoder::Pipeline {
  // The stretches of the data section `d` from `source`; `calls`: the progress wants calls.
  Pipeline(Data& d, Source& source, bool calls)
      : d(d),
        source(source),
        threads(d.threads),
        pool(d.pool),
        // While this thread hands on a stretch, the loader and the pool read and decode the
        // next.
        parts(threads),
        in_place(threads == 1 && d.output.space() != nullptr && !calls),
        capacity(d.stretch_bytes),
        stretches{{*d.plain, pool, parts, d.step, capacity},
                  {*d.plain, pool, parts, d.step, threads > 1 ? capacity : 0}},
        loader(threads > 1 ? std::make_unique<WorkerPool>(1) : nullptr) {
    for (Stretch& s : stretches) s.decoder.SetChecking(d.output.checking());
  }

  // Reads the archive from the byte of data bit t on, in parts read in parallel, and decodes
  // the long stretch of cycles from t, on `workers` of the coder's threads (and on any that
  // calls Help meanwhile).
  void Load(Stretch& s, std::uint64_t t, unsigned workers);

  // Takes regions of the stretch being loaded, if there are any left.
  void Help(Stretch& s);
  // Loads regions of the stretch until none is left to take.
  void TakeRegions(Stretch& s);

  // Reads region i, in blocks, each copied while the last is still in the cache, and decodes
  // its slice while it is in this thread's cache.
  void LoadRegion(Stretch& s, unsigned i);

  // Whether the cycles from t up to `limit` are decoded in slices: enough of them to pay for
  // the slices, and no decoding in place.
  bool Sliced(std::uint64_t t, std::uint64_t limit) const;

  // The stretch loaded: its limit, and its long stretch of cycles from t decoded.
  void Ready(Stretch& s, std::uint64_t t);

  Data& d;
  Source& source;
  const unsigned threads;
  WorkerPool* pool;
  const unsigned parts;
  // On one thread into the caller's buffer, with no progress calls to make, a stretch is
  // decoded where its bytes go (DecodeBulk), not into slices whose bytes would then be copied
  // there. (With calls, the slices keep them the calls that the other ways make.)
  const bool in_place;
  const std::size_t capacity;
  Stretch stretches[2];
  // The thread that loads the next stretch while this one hands on the last.
  std::unique_ptr<WorkerPool> loader;
  // The bytes of the stretch being handed on, in order.
  std::vector<std::span<const std::uint8_t>> bytes;
};

}  // namespace kipp

// SPDX-License-Identifier: MIT
// RunFrom: the archive read from a source in stretches. While this thread hands on the bytes
// of one stretch, a loader thread reads the next (in parallel parts) and decodes it on the
// coder's threads; the cycles near the ends of the data are run by DecodeBulk and
// DecodeCycles as for the other ways in.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "lib/common/buffer.h"
#include "lib/decode/checked_source.h"
#include "lib/decode/decoder.h"
#include "lib/decode/decoder_data.h"

namespace kipp {

namespace {

// The archive's first bytes, which hold its header and its code table.
constexpr std::size_t kHeadBytes = std::size_t{1} << 16;
// The cycles run one by one read the archive in parts of this size.
constexpr std::size_t kCyclesPart = std::size_t{1} << 20;

}  // namespace

struct Decoder::Pipeline {
  struct Stretch {
    Stretch(const PlainDecoder& plain, WorkerPool* pool, unsigned threads, unsigned step, std::size_t size)
        : buffer(NewAlignedBytes(size + kPadding)), decoder(plain, pool, threads, step, 8 * std::uint64_t{size}) {}
    AlignedBytes buffer;
    const std::uint8_t* bytes = nullptr;  // the stream byte `base`: in buffer, or in the source's memory
    std::uint64_t base = 0;     // the stream byte at bytes[0]
    std::size_t loaded = 0;
    bool eof = false;
    bool failed = false;        // a read failed
    std::uint64_t limit = 0;    // the cycles at t < limit are run in bulk from this buffer
    bool prepared = false;      // the cycles from the load's t to limit are decoded, to stitch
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

  Pipeline(Decoder& decoder, Source& source)
      : d(*decoder.data_),
        source(source),
        threads(d.threads),
        pool(d.pool),
        // While this thread hands on a stretch, the loader and the pool read and decode the
        // next.
        parts(threads),
        in_place(threads == 1 && d.output.space() != nullptr && decoder.progress_.threshold() == Progress::kNever),
        capacity(d.stretch_bytes),
        stretches{{*d.plain, pool, parts, d.step, capacity}, {*d.plain, pool, parts, d.step, threads > 1 ? capacity : 0}},
        loader(threads > 1 ? std::make_unique<WorkerPool>(1) : nullptr) {
    for (Stretch& s : stretches) s.decoder.SetChecking(d.output.checking());
  }

  // Reads the archive from the byte of data bit t on, in parts read in parallel, and decodes
  // the long stretch of cycles from t, on `workers` of the coder's threads (and on any that
  // calls Help meanwhile).
  void Load(Stretch& s, std::uint64_t t, unsigned workers) {
    s.base = (d.start + t) / 8;
    if (const std::uint8_t* all = source.bytes(); all != nullptr) {
      // An archive in memory is decoded where it lies, but for its last bytes, which are
      // copied with the padding that the bulk decoders read past the bits they use.
      const std::uint64_t at = kHeaderSize + s.base;
      if (at + capacity + kPadding <= source.size()) {
        s.bytes = all + at;
        s.loaded = capacity;
        s.eof = false;
        s.failed = false;
        Ready(s, t);
        return;
      }
    }
    s.bytes = s.buffer.get();
    // A stretch read whole has a limit known before a byte of it is read, and so its slices:
    // each slice is then read by the thread that decodes it, just before, and stays in that
    // thread's cache. The regions read are a slice each, or equal parts.
    const View whole{s.bytes, s.base, capacity, false};
    const std::uint64_t limit = d.BulkLimit(whole);
    const bool split = Sliced(t, limit);
    const unsigned regions = split ? s.decoder.Plan(t, limit, ParallelDecoder::kReadGapBits) : parts;
    std::vector<std::size_t>& edges = s.edges;
    edges.assign(regions + 1, 0);
    for (unsigned i = 1; i < regions; ++i) {
      edges[i] = split ? static_cast<std::size_t>((d.start + s.decoder.SliceBegin(i)) / 8 - s.base) : i * (capacity / parts);
    }
    edges[regions] = capacity;
    // The last slice reads the padding past the stretch.
    std::memset(s.buffer.get() + capacity, 0, kPadding);
    std::vector<std::int64_t>& got = s.got;
    got.assign(regions, 0);
    s.bits = d.Bits(whole);
    s.split = split;
    s.regions = regions;
    s.next_region.store(0, std::memory_order_relaxed);
    s.regions_left.store(regions, std::memory_order_relaxed);
    s.open.store(true, std::memory_order_release);
    ParallelFor(pool, std::min(workers, regions), [&](unsigned) { TakeRegions(s); });
    for (unsigned left = s.regions_left.load(std::memory_order_acquire); left != 0;
         left = s.regions_left.load(std::memory_order_acquire)) {
      s.regions_left.wait(left, std::memory_order_acquire);
    }
    s.open.store(false, std::memory_order_relaxed);
    if (s.out_of_memory.load(std::memory_order_relaxed)) throw std::bad_alloc();
    s.loaded = 0;
    s.failed = false;
    for (unsigned i = 0; i < regions; ++i) {
      if (got[i] < 0) s.failed = true;
      s.loaded += static_cast<std::size_t>(std::max<std::int64_t>(got[i], 0));
      if (static_cast<std::size_t>(got[i]) != edges[i + 1] - edges[i]) break;
    }
    s.eof = s.loaded < capacity;
    if (split && !s.failed && !s.eof) {
      s.limit = limit;
      s.prepared = true;
      return;
    }
    // Short, at the archive's end, or failed: the slices are cut again from what was read.
    std::memset(s.buffer.get() + s.loaded, 0, kPadding);
    Ready(s, t);
  }

  // Takes regions of the stretch being loaded, if there are any left.
  void Help(Stretch& s) {
    if (s.open.load(std::memory_order_acquire)) TakeRegions(s);
  }

  void TakeRegions(Stretch& s) {
    for (unsigned i = s.next_region.fetch_add(1, std::memory_order_relaxed); i < s.regions;
         i = s.next_region.fetch_add(1, std::memory_order_relaxed)) {
      // A region that fails still counts as taken, so that its load ends; the load then fails.
      try {
        LoadRegion(s, i);
      } catch (const std::bad_alloc&) {
        s.out_of_memory.store(true, std::memory_order_relaxed);
        s.got[i] = -1;
      }
      if (s.regions_left.fetch_sub(1, std::memory_order_acq_rel) == 1) s.regions_left.notify_all();
    }
  }

  // Reads region i, in blocks, each copied while the last is still in the cache, and decodes
  // its slice while it is in this thread's cache.
  void LoadRegion(Stretch& s, unsigned i) {
    std::uint8_t* data = s.buffer.get() + s.edges[i];
    const std::size_t size = s.edges[i + 1] - s.edges[i];
    std::size_t have = 0;
    while (have < size) {
      std::int64_t n = source.ReadAt(data + have, std::min(kReadBlockBytes, size - have), kHeaderSize + s.base + s.edges[i] + have);
      if (n < 0) {
        s.got[i] = -1;
        return;
      }
      have += static_cast<std::size_t>(n);
      if (n == 0) break;
    }
    s.got[i] = static_cast<std::int64_t>(have);
    if (s.split && have == size) s.decoder.DecodeSlice(s.bits, i);
  }

  // Whether the cycles from t up to `limit` are decoded in slices: enough of them to pay for
  // the slices, and no decoding in place.
  bool Sliced(std::uint64_t t, std::uint64_t limit) const {
    return !in_place && t < limit && limit - t >= kParallelBits;
  }

  // The stretch loaded: its limit, and its long stretch of cycles from t decoded.
  void Ready(Stretch& s, std::uint64_t t) {
    s.limit = d.BulkLimit(s.view());
    s.prepared = !s.failed && Sliced(t, s.limit);
    if (s.prepared) s.decoder.Prepare(d.Bits(s.view()), t, s.limit);
  }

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
};

kipp_status Decoder::RunFrom(Source& given) {
  if (started_) return KIPP_ERROR_BAD_ARGUMENT;
  started_ = finished_ = ran_from_ = true;
  CheckedSource source(given);
  source_ = &source;
  std::vector<std::uint8_t> head(kHeadBytes + kPadding, 0);
  const std::int64_t got = source.ReadAt(head.data(), kHeadBytes, 0);
  if (got < 0) return End(source.ReadFailure());
  const std::size_t size = static_cast<std::size_t>(got);
  const bool eof = size < kHeadBytes;
  archive_bytes_ = size;
  if (kipp_status status = VerifyHeader(head.data(), size, eof); status != KIPP_OK) return End(status);
  stage_ = Stage::kTable;
  const View first{head.data() + kHeaderSize, 0, size - kHeaderSize, eof};
  if (kipp_status status = CreateDecodeTable(first); status != KIPP_OK) return End(status);
  if (kipp_status status = StartData(first); status != KIPP_OK) return End(status);
  ReadAfter();
  Data& d = *data_;

  // The bytes of the cycles one by one, in parts from the byte of the next bit the loop needs.
  std::vector<std::uint8_t> tail;
  auto cycles = [&](View view) {
    const std::size_t want = kCyclesPart;
    while (true) {
      kipp_status status = DecodeCycles(view);
      if (status != kNeedMore) return status;
      const std::uint64_t from = (d.cycles ? reader_.taken() : d.start + d.t) / 8;
      tail.assign(want + kPadding, 0);
      const std::int64_t n = source.ReadAt(tail.data(), want, kHeaderSize + from);
      if (n < 0) return End(source.ReadFailure());
      archive_bytes_ = std::max<std::uint64_t>(archive_bytes_, kHeaderSize + from + static_cast<std::uint64_t>(n));
      view = View{tail.data(), from, static_cast<std::uint64_t>(n), static_cast<std::size_t>(n) < want};
    }
  };
  if (d.cycles) return cycles(first);
  if (eof) {
    // The whole archive is in the first read: no stretches to read ahead.
    const kipp_status status = DecodeFile(first);
    return status == kNeedMore ? End(KIPP_ERROR_TRUNCATED) : status;
  }

  // Where the memory for the stretches of several threads cannot be had, the archive is decoded
  // on this thread alone, in the little memory that takes: nothing has been handed on yet.
  std::optional<Pipeline> stretches;
  try {
    stretches.emplace(*this, source);
  } catch (const std::bad_alloc&) {
    if (d.threads == 1) throw;
    d.threads = 1;
    d.pool = nullptr;
    d.stretch_bytes = kAloneStretchBytes;
    stretches.emplace(*this, source);
  }
  Pipeline& pipeline = *stretches;
  Pipeline::Stretch* now = &pipeline.stretches[0];
  Pipeline::Stretch* next = &pipeline.stretches[1];
  pipeline.Load(*now, d.t, pipeline.threads);
  std::vector<std::span<const std::uint8_t>> bytes;
  while (true) {
    archive_bytes_ = std::max<std::uint64_t>(archive_bytes_, kHeaderSize + now->base + now->loaded);
    if (now->failed) return End(source.ReadFailure());
    if (d.t < now->limit && now->prepared) {
      now->prepared = false;
      const BitSpan bits = d.Bits(now->view());
      const std::uint64_t first_bit = d.t;
      const std::uint64_t index = d.output.total();
      PlainRun run = now->decoder.Stitch(bits, &bytes, &d.groups);
      d.Ran(run);
      // On several threads the next stretch is read and decoded while this one is written.
      const bool ahead = !run.error && pipeline.loader != nullptr;
      if (ahead) {
        pipeline.loader->Start(1, [&pipeline, next, t = d.t](unsigned) {
          try {
            // One thread fewer than the run's: this one writes, then helps.
            pipeline.Load(*next, t, pipeline.threads - 1);
          } catch (const std::bad_alloc&) {
            next->out_of_memory.store(true, std::memory_order_relaxed);
          }
        });
      }
      if (!d.WriteStitched(bytes, d.groups)) {
        if (ahead) pipeline.loader->Wait();
        return End(d.WriteFailed(progress_, bits, first_bit, index));
      }
      if (run.cycles > 0) d.DotsThrough(progress_, bits, first_bit, run.last_start);
      if (run.error) return End(KIPP_ERROR_NO_MATCH);
      if (!ahead) {
        pipeline.Load(*now, d.t, pipeline.threads);
        continue;
      }
      // The regions of the next load that are left are taken here too; the load runs here
      // whole if the loader has no thread.
      pipeline.Help(*next);
      pipeline.loader->Wait();
      if (next->out_of_memory.load(std::memory_order_relaxed)) throw std::bad_alloc();
      std::swap(now, next);
      continue;
    }
    if (d.t < now->limit) {
      if (kipp_status status = DecodeBulk(now->view()); status != KIPP_OK) return status;
      continue;
    }
    if (!now->eof && d.t < d.size_limit) {
      pipeline.Load(*now, d.t, pipeline.threads);
      continue;
    }
    break;
  }
  // The cycles left run on this thread: the threads end meanwhile.
  if (pipeline.pool != nullptr) pipeline.pool->Retire();
  if (pipeline.loader != nullptr) pipeline.loader->Retire();
  return cycles(now->view());
}

}  // namespace kipp

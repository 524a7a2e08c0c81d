// SPDX-License-Identifier: MIT
// RunFrom: the archive read from a source in stretches. While this thread hands on the bytes
// of one stretch, a loader thread reads the next (in parallel parts) and decodes it on the
// coder's threads; the cycles near the ends of the data are run by DecodeBulk and
// DecodeCycles as for the other ways in.
#include "lib/decode/pipeline.h"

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

void Decoder::Pipeline::Load(Stretch& s, std::uint64_t t, unsigned workers) {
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
    edges[i] =
        split ? static_cast<std::size_t>((d.start + s.decoder.SliceBegin(i)) / 8 - s.base) : i * (capacity / parts);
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

void Decoder::Pipeline::Help(Stretch& s) {
  if (s.open.load(std::memory_order_acquire)) TakeRegions(s);
}

void Decoder::Pipeline::TakeRegions(Stretch& s) {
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

void Decoder::Pipeline::LoadRegion(Stretch& s, unsigned i) {
  std::uint8_t* data = s.buffer.get() + s.edges[i];
  const std::size_t size = s.edges[i + 1] - s.edges[i];
  std::size_t have = 0;
  while (have < size) {
    std::int64_t n =
        source.ReadAt(data + have, std::min(kReadBlockBytes, size - have), kHeaderSize + s.base + s.edges[i] + have);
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

bool Decoder::Pipeline::Sliced(std::uint64_t t, std::uint64_t limit) const {
  return d.lanes && !in_place && t < limit && limit - t >= kParallelBits;
}

void Decoder::Pipeline::Ready(Stretch& s, std::uint64_t t) {
  s.limit = d.BulkLimit(s.view());
  s.prepared = !s.failed && Sliced(t, s.limit);
  if (s.prepared) s.decoder.Prepare(d.Bits(s.view()), t, s.limit);
}

kipp_status Decoder::RunFrom(Source& given) {
  if (started_) return KIPP_ERROR_BAD_ARGUMENT;
  started_ = finished_ = ran_from_ = true;
  CheckedSource source(given);
  source_ = &source;
  std::vector<std::uint8_t> head(kHeadBytes + kPadding, 0);
  View first{};
  if (kipp_status status = ReadHead(source, head, &first); status != KIPP_OK) return End(status);
  if (data_->cycles) return CyclesFrom(source, first);
  if (first.eof) {
    // The whole archive is in the first read: no stretches to read ahead.
    const kipp_status status = DecodeFile(first);
    return status == kNeedMore ? End(KIPP_ERROR_TRUNCATED) : status;
  }
  return StretchesFrom(source);
}

kipp_status Decoder::ReadHead(CheckedSource& source, std::vector<std::uint8_t>& head, View* first) {
  const std::int64_t got = source.ReadAt(head.data(), kHeadBytes, 0);
  if (got < 0) return source.ReadFailure();
  const std::size_t size = static_cast<std::size_t>(got);
  const bool eof = size < kHeadBytes;
  archive_bytes_ = size;
  if (kipp_status status = VerifyHeader(head.data(), size, eof); status != KIPP_OK) return status;
  stage_ = Stage::kTable;
  *first = View{head.data() + kHeaderSize, 0, size - kHeaderSize, eof};
  if (kipp_status status = CreateDecodeTable(*first); status != KIPP_OK) return status;
  if (kipp_status status = StartData(*first); status != KIPP_OK) return status;
  ReadAfter();
  return KIPP_OK;
}

kipp_status Decoder::CyclesFrom(CheckedSource& source, View view) {
  // The bytes of the cycles one by one, in parts from the byte of the next bit the loop needs.
  Data& d = *data_;
  std::vector<std::uint8_t> tail;
  while (true) {
    kipp_status status = DecodeCycles(view);
    if (status != kNeedMore) return status;
    const std::uint64_t from = (d.cycles ? reader_.taken() : d.start + d.t) / 8;
    tail.assign(kCyclesPart + kPadding, 0);
    const std::int64_t n = source.ReadAt(tail.data(), kCyclesPart, kHeaderSize + from);
    if (n < 0) return End(source.ReadFailure());
    archive_bytes_ = std::max<std::uint64_t>(archive_bytes_, kHeaderSize + from + static_cast<std::uint64_t>(n));
    view = View{tail.data(), from, static_cast<std::uint64_t>(n), static_cast<std::size_t>(n) < kCyclesPart};
  }
}

kipp_status Decoder::StretchesFrom(CheckedSource& source) {
  Data& d = *data_;
  // Where the memory for the stretches of several threads cannot be had, the archive is decoded
  // on this thread alone, in the little memory that takes: nothing has been handed on yet.
  const bool calls = progress_.threshold() != Progress::kNever;
  std::optional<Pipeline> stretches;
  try {
    stretches.emplace(d, source, calls);
  } catch (const std::bad_alloc&) {
    if (d.threads == 1) throw;
    d.threads = 1;
    d.pool = nullptr;
    d.stretch_bytes = kAloneStretchBytes;
    stretches.emplace(d, source, calls);
  }
  Pipeline& pipeline = *stretches;
  Stretch* now = &pipeline.stretches[0];
  Stretch* next = &pipeline.stretches[1];
  pipeline.Load(*now, d.t, pipeline.threads);
  while (true) {
    archive_bytes_ = std::max<std::uint64_t>(archive_bytes_, kHeaderSize + now->base + now->loaded);
    if (now->failed) return End(source.ReadFailure());
    if (d.t < now->limit && now->prepared) {
      if (kipp_status status = HandOnStretch(pipeline, &now, &next); status != KIPP_OK) return End(status);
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
  return CyclesFrom(source, now->view());
}

kipp_status Decoder::HandOnStretch(Pipeline& pipeline, Stretch** now, Stretch** next) {
  Data& d = *data_;
  Stretch& stretch = **now;
  stretch.prepared = false;
  const BitSpan bits = d.Bits(stretch.view());
  const std::uint64_t first = d.t;
  const std::uint64_t index = d.output.total();
  const PlainRun run = stretch.decoder.Stitch(bits, &pipeline.bytes, &d.groups);
  d.Ran(run);
  // On several threads the next stretch is read and decoded while this one is written.
  const bool ahead = !run.error && pipeline.loader != nullptr;
  if (ahead) {
    pipeline.loader->Start(1, [&pipeline, load = *next, t = d.t](unsigned) {
      try {
        // One thread fewer than the run's: this one writes, then helps.
        pipeline.Load(*load, t, pipeline.threads - 1);
      } catch (const std::bad_alloc&) {
        load->out_of_memory.store(true, std::memory_order_relaxed);
      }
    });
  }
  const kipp_status status =
      d.HandOn(progress_, run, bits, first, index, pipeline.bytes, d.groups, stretch.decoder.anchors(), [&] {
        if (ahead) pipeline.loader->Wait();
      });
  if (status != KIPP_OK) return status;
  if (!ahead) {
    pipeline.Load(stretch, d.t, pipeline.threads);
    return KIPP_OK;
  }
  // The regions of the next load that are left are taken here too; the load runs here whole
  // if the loader has no thread.
  pipeline.Help(**next);
  pipeline.loader->Wait();
  if ((*next)->out_of_memory.load(std::memory_order_relaxed)) throw std::bad_alloc();
  std::swap(*now, *next);
  return KIPP_OK;
}

}  // namespace kipp

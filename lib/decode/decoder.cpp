// SPDX-License-Identifier: MIT
// The decoding loop, DecodeFile: its cycles in bulk away from the ends of the data, where the
// window of every cycle is the CodeLenMax bits at its first bit, and one by one near them, as
// the loop runs them; and the ways the archive comes in: in pieces, or whole in memory.
#include "lib/decode/decoder.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "lib/decode/bulk_decoder.h"
#include "lib/decode/checked_source.h"
#include "lib/decode/decoder_data.h"
#include "lib/decode/parallel_decoder.h"

namespace kipp {

namespace {

// Update's pieces go to the threads from this many archive bytes on (measured: pieces of 256
// KiB decoded slower on 15 threads than on one, pieces of 512 KiB a little faster).
constexpr std::size_t kPiecesForThreads = std::size_t{512} << 10;

}  // namespace

Decoder::Decoder(Options options) : options_(options), threads_(options.plain ? 1 : options.threads) {}

Decoder::~Decoder() = default;

void Decoder::Reset() {
  // The last data section's tables are kept; what works on them and on the threads goes.
  if (data_) {
    data_->parallel.reset();
    data_->plain.reset();
    spare_ = std::move(data_);
  }
  memory_ = false;
  dst_ = nullptr;
  capacity_ = 0;
  stage_ = Stage::kHeader;
  status_ = KIPP_OK;
  started_ = false;
  finished_ = false;
  ran_from_ = false;
  unmatched_ = false;
  archive_bytes_ = 0;
  header_read_ = false;
  table_read_ = false;
  bad_length_ = 0;
  reader_ = BitReader{};
  needs_ = 0;
  buffer_.clear();
  buffer_base_ = 0;
  buffer_size_ = 0;
  pieces_ = false;
  source_ = nullptr;
  archive_end_ = 0;
  after_ = TrailerScan{};
  after_read_ = false;
  trailer_.reset();
  CompSize = 0;
  NoOfSymbols = 0;
  for (SYM_TABLE& record : SymTable) record = SYM_TABLE{};
  CodeLenMax = 0;
  threads_.Renew();
}

void Decoder::SetMemoryOutput(std::uint8_t* dst, std::size_t capacity) {
  memory_ = true;
  dst_ = dst;
  capacity_ = capacity;
}

kipp_decoder_info Decoder::Info() const {
  kipp_decoder_info info{};
  info.archive_bytes = archive_bytes_;
  info.header_read = header_read_;
  info.data_bits = CompSize;
  info.entries = NoOfSymbols;
  info.table_read = table_read_;
  info.bad_length = bad_length_;
  info.restored = data_ ? data_->output.total() : 0;
  return info;
}

kipp_status Decoder::End(kipp_status status) {
  // A failure keeps the bytes decoded before it; a sink that fails then has the last word.
  if (data_ && !data_->output.Flush() && status != KIPP_ERROR_SINK) {
    status = data_->output.full() ? KIPP_ERROR_DST_TOO_SMALL : KIPP_ERROR_SINK;
  }
  if (status == KIPP_ERROR_NO_MATCH) unmatched_ = true;
  stage_ = Stage::kDone;
  status_ = status;
  return status;
}

kipp_status Decoder::StartData(const View& view) {
  Output output = memory_ ? Output(dst_, capacity_) : Output(sink_);
  data_ = std::make_unique<Data>(std::move(output));
  Data& d = *data_;
  if (spare_) {
    // A decoder used again builds its tables in the memory of the last ones.
    d.lookup = std::move(spare_->lookup);
    d.bulk_table = std::move(spare_->bulk_table);
    d.run_bytes = std::move(spare_->run_bytes);
    d.run_room = spare_->run_room;
    spare_.reset();
  }
  d.clm = CodeLenMax;
  d.start = reader_.taken();
  stage_ = Stage::kData;
  progress_.Begin(CompSize / 8);

  // Each table costs in proportion to its entries, and is built where the data pays for it
  // (ChooseTables). Without tables every cycle is run one by one as the loop runs it, its window
  // found by the linear search.
  const DecodeTables tables = ChooseTables(DataBitsHeld(view), NoOfSymbols, d.clm, options_.plain);
  d.has_lookup = tables.lookup;
  if (d.has_lookup) d.lookup.Build(SymTable, NoOfSymbols, CodeLenMax);
  // Bulk cycles need a window of CodeLenMax bits that the data has, and a stream that has not
  // yet met the end of the archive; otherwise every cycle is run one by one.
  d.bulk = d.has_lookup && d.clm > 0 && !reader_.at_end_loaded() && CompSize > static_cast<std::uint32_t>(d.clm);
  d.bitstoread = CodeLenMax;
  if (!d.bulk) {
    d.cycles = true;
    return KIPP_OK;
  }
  d.lanes = tables.bulk;
  if (d.lanes) d.bulk_table.Build(SymTable, d.clm, d.lookup, CompSize);
  d.plain = std::make_unique<PlainDecoder>(d.bulk_table, d.lookup, SymTable, d.clm);
  // Every true first bit is a multiple of the lengths' greatest common divisor.
  int shortest = d.clm;
  for (std::uint16_t i = 0; i < NoOfSymbols; ++i) {
    if (SymTable[i].CodeLen > 0) {
      d.step = std::gcd(d.step, static_cast<unsigned>(SymTable[i].CodeLen));
      shortest = std::min<int>(shortest, SymTable[i].CodeLen);
    }
  }
  // Cycles at t < size_limit ask for bits the data section has: t + clm <= CompSize.
  d.size_limit = CompSize - static_cast<std::uint64_t>(d.clm) + 1;
  // A stretch decoded by several threads: one slice of the archive per thread, but no more
  // than restores to 16 MiB, so that short codes do not make the buffers large. A small data
  // section is decoded on this thread alone.
  d.threads = CompSize >= options_.split_from_bits && d.lanes ? threads_.count() : 1;
  d.pool = d.threads > 1 ? threads_.pool() : nullptr;
  const unsigned threads = d.threads;
  d.stretch_bytes = threads > 1
                        ? std::min(threads * kSliceBytes, (std::size_t{2} << 20) * static_cast<std::size_t>(shortest))
                        : kAloneStretchBytes;
  // Several threads hand the bytes on in slices of a few blocks each: collected, they go to
  // the sink in fewer calls.
  if (threads > 1) d.output.CollectBlocks(kCollectBlocks);
  return KIPP_OK;
}

DecodeTables ChooseTables(std::uint64_t data_bits, unsigned entries, int code_len_max, bool plain) {
  // The lookup has 2^CodeLenMax entries: it pays where it costs less than the linear search of
  // every cycle over the entries. The bulk table costs as much as its first level's 2^12
  // entries of up to six cycles each and its second level's 2^CodeLenMax entries; it gains a
  // few nanoseconds a cycle over the cycles from the lookup alone, and pays from 6 data bits
  // an entry of its first level and half a bit an entry of its second (measured: the turn
  // lies near 4 KiB of machine code).
  const std::uint64_t slots = std::uint64_t{1} << code_len_max;
  DecodeTables tables;
  tables.lookup = !plain && data_bits * entries >= slots;
  tables.bulk = tables.lookup && data_bits >= 6 * (std::uint64_t{1} << BulkTable::kNarrowIndexBits) + slots / 2;
  return tables;
}

std::uint64_t Decoder::DataBitsHeld(const View& view) const {
  // The data bits that the archive holds: the header's count, or fewer when the archive's end
  // is known.
  if (!view.eof) return CompSize;
  const std::uint64_t end = 8 * (view.base + view.size), taken = reader_.taken();
  return std::min<std::uint64_t>(CompSize, end > taken ? end - taken : 0);
}

bool Decoder::Undecided(const View& view) {
  // Whether the tables pay is decided on the data's bits, once enough of them are there, or
  // the archive's end.
  const std::uint64_t slots = std::uint64_t{1} << CodeLenMax;
  const std::uint64_t known = 8 * (view.base + view.size) - reader_.taken();
  if (view.eof || CompSize < slots || known >= slots) return false;
  needs_ = (reader_.taken() + slots + 7) / 8 + 1;
  return true;
}

void Decoder::Data::Crossed(Progress& progress, std::uint64_t done) {
  const std::uint64_t before = progress.threshold();
  progress.Call(done);
  const std::uint64_t after = progress.threshold();
  // A threshold that rises by fewer bytes than a cycle can take bits may be crossed twice in
  // one cycle, which makes only one call; a stretch's calls are then found cycle by cycle, and
  // the parallel decoder, whose runs would be walked again whole, is not worth its threads.
  fine = after != Progress::kNever && (after < before || 8 * (after - before) < static_cast<std::uint64_t>(clm));
}

kipp_status Decoder::Data::WriteFailed(Progress& progress, BitSpan bits, std::uint64_t first, std::uint64_t index) {
  // The loop, which puts one byte a cycle and hands its blocks over as they fill, stops at the
  // cycle that completes the block that failed, with the calls of the cycles before it.
  const Cycles cycles = CyclesOf(bits);
  const LoopStop stop = StopAt(cycles, first, index, output.failed_block_last() + 1);
  if (stop.steps > 0) {
    CallsThrough(progress, cycles, first, stop.last, {}, [&](std::uint64_t done) { Crossed(progress, done); });
  }
  return output.full() ? KIPP_ERROR_DST_TOO_SMALL : KIPP_ERROR_SINK;
}

kipp_status Decoder::DecodeBulk(const View& view) {
  Data& d = *data_;
  const BitSpan bits = d.Bits(view);
  const std::uint64_t clm = static_cast<std::uint64_t>(d.clm);
  const std::uint64_t limit = d.BulkLimit(view);
  while (d.t < limit) {
    const std::uint64_t first = d.t;
    const std::uint64_t index = d.output.total();
    const std::uint64_t due = d.Due(progress_);
    // Pieces given to Update go to the threads only where they hold kPiecesForThreads bytes
    // past t (or the rest of the data): waking the threads for each smaller piece costs more
    // than they save. Smaller pieces are decoded on this thread as they come, so that what
    // they restore is handed on with them.
    const bool worth = !pieces_ || limit - d.t >= std::min(8 * std::uint64_t{kPiecesForThreads}, d.size_limit - d.t);
    if (d.threads > 1 && !d.fine && limit - d.t >= kParallelBits && worth) {
      // A stretch on the coder's threads, its bytes handed on in order.
      if (!d.parallel) {
        d.parallel =
            std::make_unique<ParallelDecoder>(*d.plain, d.pool, d.threads, d.step, 8 * std::uint64_t{d.stretch_bytes});
        d.parallel->SetChecking(d.output.checking());
      }
      const std::uint64_t stop = std::min(limit, d.t + 8 * std::uint64_t{d.stretch_bytes});
      d.parallel->Prepare(bits, d.t, stop);
      std::vector<std::span<const std::uint8_t>> parts;
      const PlainRun run = d.parallel->Stitch(bits, &parts, &d.groups);
      d.Ran(run);
      const kipp_status status =
          d.HandOn(progress_, run, bits, first, index, parts, d.groups, d.parallel->anchors(), [] {});
      if (status != KIPP_OK) return End(status);
      continue;
    }
    if (d.t >= due) {
      // The cycle whose count first exceeds the threshold: its byte, then the call.
      Match match = d.plain->Step(bits, d.t);
      if (!PlainDecoder::Usable(match)) return End(KIPP_ERROR_NO_MATCH);
      if (!d.output.Put(d.plain->Byte(match))) return End(d.output.full() ? KIPP_ERROR_DST_TOO_SMALL : KIPP_ERROR_SINK);
      d.Crossed(progress_, (d.t + clm) / 8);
      d.last_start = d.t;
      d.any = true;
      d.t += static_cast<std::uint64_t>(match.length);
      continue;
    }
    std::uint64_t stop = std::min(limit, due);
    if (!d.lanes) {
      if (kipp_status status = DecodeFromLookup(bits, stop); status != KIPP_OK) return status;
      continue;
    }
    // A run of cycles up to the one that crosses the threshold, into the caller's buffer where
    // it has room, else into a buffer of its own.
    std::uint8_t* out = d.output.space();
    std::size_t room = d.output.room();
    const bool in_place = out != nullptr && room >= kInPlaceRoom;
    if (in_place) {
      stop = std::min(stop, d.t + (d.output.checking() ? kCheckedRunBits : kInPlaceRunBits));
    } else {
      // Sized for this data section; a decoder used again keeps a larger one from before.
      const std::uint64_t data_bits = std::min<std::uint64_t>(d.size_limit, kRunBytes);
      const std::size_t want = std::min(kRunBytes + 64, PlainDecoder::LanesRoom(data_bits, PlainDecoder::kLanes));
      if (!d.run_bytes || d.run_room < want) {
        d.run_room = want;
        d.run_bytes.reset(new std::uint8_t[d.run_room]);
      }
      out = d.run_bytes.get();
      room = d.run_room;
    }
    PlainRun run = d.plain->DecodeLanes(bits, d.t, stop, out, room);
    if (in_place) {
      d.output.Commit(static_cast<std::size_t>(run.cycles));
    } else if (!d.output.Write({out, static_cast<std::size_t>(run.cycles)})) {
      return End(d.WriteFailed(progress_, bits, first, index));
    }
    d.Ran(run);
    if (run.error) return End(KIPP_ERROR_NO_MATCH);
  }
  return KIPP_OK;
}

kipp_status Decoder::DecodeFromLookup(BitSpan bits, std::uint64_t stop) {
  // Without the bulk table: the cycles from t up to the one that begins at or after `stop`,
  // each from the lookup as PlainDecoder::Step finds it, straight into the caller's buffer while
  // it has room; a failed write stops at the cycle whose byte it was. The window is kept in a
  // register, from the bits at t on, and loaded again when fewer than CodeLenMax are left; the
  // place is kept in locals, which the bytes written cannot alias.
  Data& d = *data_;
  const int clm = d.clm;
  const DecodeTable& lookup = d.lookup;
  std::uint64_t t = d.t, last_start = d.last_start;
  std::uint64_t window = 0;
  int held = 0;
  auto step = [&] {
    if (held < clm) {
      window = bits.Window(t);
      held = 64 - static_cast<int>((t + bits.offset) & 7);
    }
    return lookup.Find(static_cast<std::uint32_t>(window >> (64 - clm)));
  };
  auto advance = [&](const Match& match) {
    last_start = t;
    t += static_cast<std::uint64_t>(match.length);
    window <<= match.length;
    held -= match.length;
  };
  auto keep = [&](std::uint64_t cycles) {
    d.t = t;
    d.last_start = last_start;
    if (cycles > 0) d.any = true;
  };
  if (std::uint8_t* out = d.output.space(); out != nullptr) {
    const std::size_t room = d.output.room();
    std::size_t n = 0;
    bool failed = false;
    for (; t < stop && n < room; ++n) {
      const Match match = step();
      if (!PlainDecoder::Usable(match)) {
        failed = true;
        break;
      }
      out[n] = d.plain->Byte(match);
      advance(match);
    }
    d.output.Commit(n);
    keep(n);
    if (failed) return End(KIPP_ERROR_NO_MATCH);
  }
  for (; t < stop;) {
    const Match match = step();
    if (!PlainDecoder::Usable(match)) return End(KIPP_ERROR_NO_MATCH);
    if (!d.output.Put(d.plain->Byte(match))) return End(d.output.full() ? KIPP_ERROR_DST_TOO_SMALL : KIPP_ERROR_SINK);
    advance(match);
    keep(1);
  }
  return KIPP_OK;
}

std::uint64_t Decoder::Data::BulkLimit(const View& view) const {
  if (8 * (view.base + view.size) <= start) return 0;
  const std::uint64_t loaded_end = 8 * (view.base + view.size) - start;
  const std::uint64_t c = static_cast<std::uint64_t>(clm);
  if (view.eof) return std::min(size_limit, loaded_end > c ? loaded_end - c : 0);
  return std::min(size_limit, loaded_end > 64 ? loaded_end - 64 : 0);
}

bool Decoder::Data::WriteStitched(std::span<const std::span<const std::uint8_t>> parts,
                                  std::span<const ParallelDecoder::Group> groups) {
  std::size_t next = 0;
  for (const ParallelDecoder::Group& group : groups) {
    output.Summed(group.crc, group.size);
    for (; next < group.parts; ++next) {
      if (!output.Write(parts[next])) return false;
    }
  }
  for (; next < parts.size(); ++next) {
    if (!output.Write(parts[next])) return false;
  }
  return true;
}

void Decoder::Data::Ran(const PlainRun& run) {
  if (run.cycles > 0) {
    last_start = run.last_start;
    any = true;
  }
  t = run.end;
}

kipp_status Decoder::DecodeCycles(const View& view) {
  Data& d = *data_;
  // An archive that ends before bits the loop has taken already was read once longer: its
  // source shrank while it was read.
  const std::uint64_t held =
      d.cycles ? reader_.taken() : d.start + (d.any ? d.last_start + static_cast<std::uint64_t>(d.clm) : 0);
  if (view.eof && (held + 7) / 8 > view.base + view.size) return End(KIPP_ERROR_TRUNCATED);
  if (!d.cycles) {
    // The loop goes on from the cycle at t. The cycle before it took bits up to its own first
    // bit + clm, so clm - (its code's length) bits are carried; the stream goes on behind them.
    const BitSpan bits = d.Bits(view);
    const std::uint64_t taken = d.any ? d.last_start + static_cast<std::uint64_t>(d.clm) : 0;
    const int carried = static_cast<int>(taken - d.t);
    d.totalbitsread = static_cast<std::uint32_t>(d.t);
    d.bitcntr = static_cast<std::int16_t>(carried);
    d.inpbuff = carried == 0 ? 0 : ShiftToMSB(static_cast<std::uint16_t>(bits.Window(d.t) >> (64 - carried)), carried);
    d.bitstoread = static_cast<std::int16_t>(d.clm - carried);
    d.charsread = taken;
    reader_.Reset(view.bytes, view.base, view.size, view.eof, d.start + taken);
    d.cycles = true;
  } else {
    reader_.Reset(view.bytes, view.base, view.size, view.eof, reader_.taken(), reader_.empty());
  }

  std::int16_t& bitstoread = d.bitstoread;
  std::uint16_t& inpbuff = d.inpbuff;
  std::int16_t& bitcntr = d.bitcntr;
  std::uint32_t& totalbitsread = d.totalbitsread;
  while (totalbitsread < CompSize) {
    if (std::uint64_t{totalbitsread} + bitcntr + bitstoread > CompSize) {
      bitstoread = static_cast<std::int16_t>(CompSize - totalbitsread - bitcntr);
    }
    if (!reader_.Settled(bitstoread)) return kNeedMore;
    std::uint16_t bitsread;
    const int actualbitsread = reader_.StreamIn(&bitsread, bitstoread);
    if (actualbitsread == -1) return End(KIPP_ERROR_TRUNCATED);
    // The request was cut to the data bits left: fewer mean that the archive ends before them.
    if (actualbitsread < bitstoread) d.ran_short = true;

    // The window: the carried bits followed by the new ones, right-aligned.
    const int actuallen = bitcntr + actualbitsread;
    inpbuff = ShiftToLSB(inpbuff, actuallen);
    bitsread = static_cast<std::uint16_t>(bitsread | inpbuff);

    const Match match = actuallen == CodeLenMax && d.has_lookup
                            ? d.lookup.Find(bitsread)
                            : SearchTable(SymTable, NoOfSymbols, bitsread, actuallen);
    // A match of length 0 consumes nothing and would be found again for ever. Bits that begin
    // no code after the archive has run short are its last bits: the archive is cut.
    if (match.index < 0 || match.length == 0) {
      unmatched_ = true;
      return End(d.ran_short ? KIPP_ERROR_TRUNCATED : KIPP_ERROR_NO_MATCH);
    }
    totalbitsread += static_cast<std::uint32_t>(match.length);
    if (!d.output.Put(static_cast<std::uint8_t>(SymTable[match.index].Symbol))) {
      return End(d.output.full() ? KIPP_ERROR_DST_TOO_SMALL : KIPP_ERROR_SINK);
    }
    bitcntr = static_cast<std::int16_t>(actuallen - match.length);

    d.charsread += static_cast<std::uint64_t>(actualbitsread);
    progress_.Step(d.charsread / 8);

    bitstoread = static_cast<std::int16_t>(CodeLenMax - bitcntr);
    inpbuff = bitcntr == 0 ? 0 : ShiftToMSB(bitsread, bitcntr);
  }
  return Restored();
}

kipp_status Decoder::Restored() {
  // The archive ends with the byte of its last data bit; the bytes the reader has buffered or
  // been handed past it are the first of those after it.
  Data& d = *data_;
  if (!d.output.Flush()) return End(KIPP_OK);
  // RunFrom has read them before the data, unless that read failed: it is tried once more now,
  // and a failure then is the run's, after every byte has been restored.
  if (source_ != nullptr) {
    if (!after_read_) {
      std::uint8_t after[kTrailerSize + 1];
      const std::int64_t n = source_->ReadAt(after, sizeof after, archive_end_);
      if (n < 0) return End(source_->ReadFailure());
      after_.Take(after, static_cast<std::uint64_t>(n));
    }
    return EndChecked();
  }
  archive_end_ = kHeaderSize + (d.start + CompSize + 7) / 8;
  if (buffer_base_ + buffer_size_ > archive_end_) {
    const std::uint64_t from = std::max(archive_end_, buffer_base_);
    after_.Take(buffer_.data() + (from - buffer_base_), buffer_base_ + buffer_size_ - from);
  }
  stage_ = Stage::kTrailer;
  return KIPP_OK;
}

void Decoder::ReadAfter() {
  // The archive's end is known once its table has been read. Without a trailer after it, the
  // restored bytes need no CRC.
  archive_end_ = kHeaderSize + (data_->start + CompSize + 7) / 8;
  // A read that fails here leaves the CRC computed, for a trailer read at the end.
  std::uint8_t after[kTrailerSize + 1];
  const std::int64_t n = source_->ReadAt(after, sizeof after, archive_end_);
  if (n < 0) return;
  after_read_ = true;
  after_.Take(after, static_cast<std::uint64_t>(n));
  data_->output.SetChecking(after_.trailer().has_value());
}

kipp_status Decoder::EndChecked() {
  trailer_ = after_.trailer();
  const Output& output = data_->output;
  if (trailer_ && (trailer_->size != output.total() || trailer_->crc != output.crc())) {
    return End(KIPP_ERROR_CHECK);
  }
  return End(KIPP_OK);
}

kipp_status Decoder::DecodeFile(const View& view) {
  Data& d = *data_;
  if (!d.cycles) {
    if (kipp_status status = DecodeBulk(view); status != KIPP_OK) return status;
    if (d.t < d.size_limit && !view.eof) return kNeedMore;
  }
  return DecodeCycles(view);
}

kipp_status Decoder::Advance(bool eof) {
  // The phases, each as far as the buffered bytes allow; the bytes they are done with go.
  while (stage_ == Stage::kHeader || stage_ == Stage::kTable || stage_ == Stage::kData) {
    const std::uint8_t* bytes = buffer_.data();
    if (stage_ == Stage::kHeader) {
      kipp_status status =
          VerifyHeader(bytes, static_cast<std::size_t>(std::min<std::uint64_t>(buffer_size_, kHeaderSize)), eof);
      if (status == kNeedMore) return KIPP_OK;
      if (status != KIPP_OK) return End(status);
      stage_ = Stage::kTable;
      continue;
    }
    // From here on the buffer holds stream bytes from offset kHeaderSize on.
    const std::uint64_t skip = buffer_base_ < kHeaderSize ? kHeaderSize - buffer_base_ : 0;
    const View view{bytes + skip, buffer_base_ + skip - kHeaderSize, buffer_size_ - skip, eof};
    kipp_status status;
    if (stage_ == Stage::kTable) {
      // The table is read again from its start: only once the bytes it waits for are there.
      if (!eof && view.base + view.size < needs_) break;
      status = CreateDecodeTable(view);
      if (status == KIPP_OK && Undecided(view)) status = kNeedMore;
      if (status == KIPP_OK) status = StartData(view);
    } else {
      status = DecodeFile(view);
    }
    if (status == kNeedMore) break;
    if (status != KIPP_OK) return End(status);
  }
  if (stage_ == Stage::kData) {
    // Keep the bytes from the one that holds the next bit the loop needs.
    const Data& d = *data_;
    const std::uint64_t next = d.cycles ? reader_.taken() : d.start + d.t;
    const std::uint64_t keep_from = kHeaderSize + next / 8;
    if (keep_from > buffer_base_ && keep_from - buffer_base_ >= buffer_size_ / 2) {
      const std::size_t drop = static_cast<std::size_t>(keep_from - buffer_base_);
      std::memmove(buffer_.data(), buffer_.data() + drop, static_cast<std::size_t>(buffer_size_) - drop);
      buffer_base_ += drop;
      buffer_size_ -= drop;
    }
  }
  return stage_ == Stage::kDone ? status_ : KIPP_OK;
}

kipp_status Decoder::Update(std::span<const std::uint8_t> piece) {
  if ((piece.data() == nullptr && !piece.empty()) || finished_) return KIPP_ERROR_BAD_ARGUMENT;
  started_ = true;
  pieces_ = true;
  if (stage_ == Stage::kDone) return status_;
  archive_bytes_ += piece.size();
  if (stage_ == Stage::kTrailer) {
    after_.Take(piece.data(), piece.size());
    return KIPP_OK;
  }
  // Pieces are taken into the buffer as they come, in parts that the phases use up before
  // the next, so that the buffer stays small however large a piece is.
  while (!piece.empty()) {
    // Parts of two stretches where the data goes to several threads, so that a piece that
    // holds a stretch gives them a whole one.
    const std::size_t most =
        data_ && data_->threads > 1 ? std::max(kUpdatePart, 2 * data_->stretch_bytes) : kUpdatePart;
    const std::size_t part = std::min(piece.size(), most);
    buffer_.resize(static_cast<std::size_t>(buffer_size_) + part + kPadding);
    std::memcpy(buffer_.data() + buffer_size_, piece.data(), part);
    buffer_size_ += part;
    std::memset(buffer_.data() + buffer_size_, 0, kPadding);
    piece = piece.subspan(part);
    if (kipp_status status = Advance(false); status != KIPP_OK) return status;
    if (stage_ == Stage::kTrailer) {
      after_.Take(piece.data(), piece.size());
      break;
    }
  }
  return KIPP_OK;
}

kipp_status Decoder::Finish() {
  // A second Finish gives the run's result again; one after RunFrom is a second way in.
  if (ran_from_) return KIPP_ERROR_BAD_ARGUMENT;
  started_ = finished_ = true;
  if (stage_ == Stage::kDone) return status_;
  buffer_.resize(static_cast<std::size_t>(buffer_size_) + kPadding);
  std::memset(buffer_.data() + buffer_size_, 0, kPadding);
  Advance(true);
  if (stage_ == Stage::kTrailer) return EndChecked();
  if (stage_ != Stage::kDone) return End(KIPP_ERROR_TRUNCATED);
  return status_;
}

}  // namespace kipp

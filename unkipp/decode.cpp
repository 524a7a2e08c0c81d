// SPDX-License-Identifier: MIT
// The decoding loop: DecodeFile, and the lookup that stands in for its linear search.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/blocks.h"
#include "common/bytes.h"
#include "common/meter.h"
#include "common/threads.h"
#include "unkipp/bulk_decoder.h"
#include "unkipp/decoder.h"
#include "unkipp/parallel_decoder.h"

namespace kipp {

void DecodeTable::Build(const SYM_TABLE* table, int entries, int code_len_max) {
  // Entries are laid down from the shortest length up, so that a longer code overwrites the
  // shorter codes that begin it. Within one length the first entry of a code claims its slots
  // and later entries with the same code are skipped, which keeps the first in table order and
  // bounds the work by 2^code_len_max per length.
  slots_.assign(std::size_t{1} << code_len_max, kNoMatch);
  for (int length = 0; length <= code_len_max; ++length) {
    std::vector<bool> claimed(std::size_t{1} << length, false);
    for (int i = 0; i < entries; ++i) {
      if (table[i].CodeLen != length) continue;
      std::uint32_t code = length == 0 ? 0u : table[i].Code & ((1u << length) - 1);
      if (claimed[code]) continue;
      claimed[code] = true;
      std::uint32_t first = code << (code_len_max - length);
      std::uint32_t count = 1u << (code_len_max - length);
      auto slot = static_cast<std::uint16_t>(i | length << 8);
      std::fill_n(slots_.begin() + first, count, slot);
    }
  }
}

Match SearchTable(const SYM_TABLE* table, int entries, std::uint16_t window, int actuallen) {
  for (int length = actuallen; length >= 0; --length) {
    std::uint16_t candidate = ShiftToMSB(static_cast<std::uint16_t>(window >> (actuallen - length)), length);
    for (int i = 0; i < entries; ++i) {
      if (table[i].CodeLen == length && ShiftToMSB(table[i].Code, table[i].CodeLen) == candidate) {
        return {i, length};
      }
    }
  }
  return {};
}

Status Decoder::DecodeFile() {
  DecodeTable lookup;
  lookup.Build(SymTable, NoOfSymbols, CodeLenMax);
  OutputBlocks output(files_.hfOutput);
  ProgressMeter meter(console_, "Decoding data", files_.Input);

  Cycle cycle;
  cycle.bitstoread = CodeLenMax;
  if (Status status = DecodeBulk(lookup, meter, output, cycle); !status.ok()) return status;
  return DecodeCycles(lookup, meter, output, cycle);
}

Status Decoder::DecodeCycles(const DecodeTable& lookup, ProgressMeter& meter,
                             OutputBlocks& output, Cycle& cycle) {
  const Status logical_error = Status::Failure("\nLogical Error");
  const Status cut_short = Status::Failure(
      "", std::string(files_.Input) + ": the archive ends before its data bits do");
  // A failure keeps the bytes decoded before it.
  auto fail = [&](const Status& status) {
    return output.Flush() ? status : WriteFailure(files_.Output);
  };

  std::int16_t& bitstoread = cycle.bitstoread;
  std::uint16_t& inpbuff = cycle.inpbuff;
  std::int16_t& bitcntr = cycle.bitcntr;
  std::uint32_t& totalbitsread = cycle.totalbitsread;
  while (totalbitsread < CompSize) {
    if (std::uint64_t{totalbitsread} + bitcntr + bitstoread > CompSize) {
      bitstoread = static_cast<std::int16_t>(CompSize - totalbitsread - bitcntr);
    }
    std::uint16_t bitsread;
    std::int16_t actualbitsread = Hinpbits.StreamIn(&bitsread, bitstoread);
    if (actualbitsread == -1) return fail(cut_short);

    // The window: the carried bits followed by the new ones, right-aligned.
    int actuallen = bitcntr + actualbitsread;
    inpbuff = ShiftToLSB(inpbuff, actuallen);
    bitsread = static_cast<std::uint16_t>(bitsread | inpbuff);

    Match match = actuallen == CodeLenMax ? lookup.Find(bitsread)
                                          : SearchTable(SymTable, NoOfSymbols, bitsread, actuallen);
    // A match of length 0 consumes nothing and would be found again for ever.
    if (match.index < 0 || match.length == 0) return fail(logical_error);
    totalbitsread += static_cast<std::uint32_t>(match.length);
    if (!output.Put(static_cast<std::uint8_t>(SymTable[match.index].Symbol))) {
      return WriteFailure(files_.Output);
    }
    bitcntr = static_cast<std::int16_t>(actuallen - match.length);

    cycle.charsread += actualbitsread;
    meter.Test(cycle.charsread / 8);

    bitstoread = static_cast<std::int16_t>(CodeLenMax - bitcntr);
    inpbuff = bitcntr == 0 ? 0 : ShiftToMSB(bitsread, bitcntr);
  }
  Hinpbits.End();
  return output.Flush() ? Status::Ok() : WriteFailure(files_.Output);
}

Status Decoder::DecodeBulk(const DecodeTable& lookup, ProgressMeter& meter, OutputBlocks& output,
                           Cycle& cycle) {
  const int clm = CodeLenMax;
  // Bulk cycles need a window of clm bits that the data has, and a stream that has not yet
  // met the end of the file; otherwise every cycle is run one by one. The meter's dots are
  // then found from where the cycles begin, which needs a threshold that rises by clm bits or
  // more with each dot: a reference of 40 bytes or more.
  const std::int64_t reference = meter.reference_size();
  if (clm == 0 || Hinpbits.eof_known() || CompSize <= static_cast<std::uint32_t>(clm) ||
      (reference >= 0 && reference < 40)) {
    return Status::Ok();
  }
  BulkTable bulk;
  bulk.Build(SymTable, clm, lookup);
  PlainDecoder plain(bulk, lookup, SymTable, clm);

  // Every true first bit is a multiple of the lengths' greatest common divisor.
  unsigned step = 0;
  for (std::uint16_t i = 0; i < NoOfSymbols; ++i) {
    if (SymTable[i].CodeLen > 0) step = std::gcd(step, static_cast<unsigned>(SymTable[i].CodeLen));
  }
  const unsigned threads = SplitThreads();
  // While this thread writes a stretch, the others read and decode the next.
  const unsigned decoders = threads > 1 ? threads - 1 : 1;

  // Data bit t is bit start + t of the file, counted from its first byte. A stretch's buffer
  // holds the file's bytes from offset `base` on, `loaded` of them, and zero bytes behind them.
  const std::uint64_t start =
      8 * static_cast<std::uint64_t>(Hinpbits.start_position()) + static_cast<std::uint64_t>(Hinpbits.bits_taken());
  constexpr std::size_t kSliceBytes = std::size_t{512} << 10;
  constexpr std::size_t kPadding = 32;
  // A stretch: one slice of the file per processor, but no more than restores to 16 MiB, so
  // that short codes do not make the buffers of the two stretches large.
  int shortest = clm;
  for (std::uint16_t i = 0; i < NoOfSymbols; ++i) {
    if (SymTable[i].CodeLen > 0) shortest = std::min<int>(shortest, SymTable[i].CodeLen);
  }
  const std::size_t capacity =
      threads > 1 ? std::min(threads * kSliceBytes, (std::size_t{2} << 20) * static_cast<std::size_t>(shortest))
                  : std::size_t{1} << 18;
  // Cycles at t < size_limit ask for bits the data section has: t + clm <= CompSize.
  const std::uint64_t size_limit = CompSize - static_cast<std::uint64_t>(clm) + 1;
  // Threads pay from a few times the bits it takes a slice to fall into step; one thread
  // decodes two slices in one loop from there too.
  const std::uint64_t parallel_bits = 16 * ParallelDecoder::kResyncBits;

  struct Stretch {
    Stretch(const PlainDecoder& plain, unsigned threads, unsigned step, std::size_t size)
        : buffer(new std::uint8_t[size + kPadding]), decoder(plain, threads, step, 8 * std::uint64_t{size}) {}
    std::unique_ptr<std::uint8_t[]> buffer;
    std::uint64_t base = 0;
    std::size_t loaded = 0;
    bool eof = false;
    bool failed = false;        // a read failed
    int error = 0;              // and its errno, read on another thread
    std::uint64_t limit = 0;    // the cycles at t < limit are run in bulk from this buffer
    bool prepared = false;      // the cycles from the load's t to limit are decoded, to stitch
    bool out_of_memory = false;
    ParallelDecoder decoder;
  };
  Stretch stretches[2] = {{plain, decoders, step, capacity}, {plain, decoders, step, threads > 1 ? capacity : 0}};
  auto bits_of = [&](const Stretch& s) { return BitSpan{s.buffer.get(), start - 8 * s.base}; };

  // Reads the file from the byte of data bit t on, in parts read in parallel, and decodes the
  // long stretch of cycles from t, on the pool's threads.
  const unsigned parts = decoders;
  auto load = [&](Stretch& s, std::uint64_t t) {
    s.base = (start + t) / 8;
    const std::size_t part = capacity / parts;
    auto part_size = [&](unsigned i) { return i + 1 == parts ? capacity - i * part : part; };
    std::vector<std::int64_t> got(parts);
    std::vector<int> errors(parts, 0);
    ParallelFor(parts, [&](unsigned i) {
      std::uint8_t* data = s.buffer.get() + i * part;
      // In blocks, each copied while the last is still in the cache.
      const std::size_t size = part_size(i);
      std::size_t have = 0;
      while (have < size) {
        std::int64_t n = ReadAt(files_.hfInput, data + have, std::min(kIoBlockSize, size - have), s.base + i * part + have);
        if (n < 0) {
          got[i] = -1;
          errors[i] = errno;
          return;
        }
        have += static_cast<std::size_t>(n);
        if (n == 0) break;
      }
      got[i] = static_cast<std::int64_t>(have);
    });
    s.loaded = 0;
    s.failed = false;
    for (unsigned i = 0; i < parts; ++i) {
      if (got[i] < 0) {
        s.failed = true;
        s.error = errors[i];
      }
      s.loaded += static_cast<std::size_t>(std::max<std::int64_t>(got[i], 0));
      if (static_cast<std::size_t>(got[i]) != part_size(i)) break;
    }
    s.eof = s.loaded < capacity;
    std::memset(s.buffer.get() + s.loaded, 0, kPadding);
    // A cycle in bulk leaves at least one bit of the file untaken, so that the stream the
    // cycles go on with is still reading.
    std::uint64_t loaded_end = 8 * (s.base + s.loaded) - start;
    s.limit = size_limit;
    if (s.eof) {
      s.limit = std::min(s.limit, loaded_end > static_cast<std::uint64_t>(clm) ? loaded_end - clm : 0);
    } else {
      s.limit = std::min(s.limit, loaded_end > 64 ? loaded_end - 64 : 0);
    }
    s.prepared = !s.failed && t < s.limit && s.limit - t >= parallel_bits;
    if (s.prepared) s.decoder.Prepare(bits_of(s), t, s.limit);
  };

  // A plain cycle at t makes a dot when (t + clm) / 8 passes the meter's threshold; with the
  // threshold rising by clm bits or more per dot, the next dot is due at the first cycle that
  // begins at or after 8 * (threshold + 1) - clm.
  auto dots_through = [&](std::uint64_t last_start) {
    while (true) {
      std::int64_t threshold = meter.Threshold();
      if (threshold >= (std::int64_t{1} << 60)) return;
      std::uint64_t due = std::max<std::uint64_t>(8 * static_cast<std::uint64_t>(threshold + 1), clm) - clm;
      if (due > last_start) return;
      meter.Test(threshold + 1);
    }
  };

  std::uint64_t t = 0;            // the next cycle's first bit
  std::uint64_t last_start = 0;   // first bit of the last cycle run
  bool any = false;

  // A write failed: the loop, which puts one byte a cycle and hands its blocks over as they
  // fill, would have stopped at the cycle that completes the block that failed, with the dots
  // of the cycles before it. The cycles from `first`, whose byte is byte `index` of the
  // output, are run again up to the one before that cycle.
  auto write_failure = [&](BitSpan bits, std::uint64_t first, std::uint64_t index) {
    const std::uint64_t stop_byte = output.failed_block_last();
    if (stop_byte > index) {
      std::uint64_t p = first, before = first;
      for (std::uint64_t byte = index; byte < stop_byte; ++byte) {
        Match match = plain.Step(bits, p);
        if (!PlainDecoder::Usable(match)) break;
        before = p;
        p += static_cast<std::uint64_t>(match.length);
      }
      dots_through(before);
    }
    return WriteFailure(files_.Output);
  };
  // The plain runs decode into a buffer of their own, handed on like the stitched bytes.
  std::unique_ptr<std::uint8_t[]> run_bytes;
  constexpr std::size_t kRunBytes = std::size_t{1} << 16;
  Stretch* now = &stretches[0];
  Stretch* next = &stretches[1];
  // A failed read's report, with its reason.
  auto read_failure = [&](const Stretch& s) {
    errno = s.error;
    return ReadFailure(files_.Input);
  };
  load(*now, 0);
  if (now->failed) return read_failure(*now);
  std::vector<std::span<const std::uint8_t>> bytes;

  while (true) {
    if (t < now->limit && now->prepared) {
      now->prepared = false;
      const std::uint64_t first = t;
      const std::uint64_t index = output.total();
      PlainRun run = now->decoder.Stitch(bits_of(*now), &bytes);
      if (run.cycles > 0) {
        last_start = run.last_start;
        any = true;
      }
      t = run.end;
      // On several threads the next stretch is read and decoded while this one is written.
      std::jthread loader;
      if (!run.error && threads > 1) {
        try {
          loader = std::jthread([&, t] {
            try {
              load(*next, t);
            } catch (const std::bad_alloc&) {
              next->out_of_memory = true;
            }
          });
        } catch (const std::system_error&) {
          // No thread: the next stretch is loaded once this one is written.
        }
      }
      for (std::span<const std::uint8_t> part : bytes) {
        if (!output.Write(part)) return write_failure(bits_of(*now), first, index);
      }

      if (run.cycles > 0) dots_through(last_start);
      if (run.error) {
        return output.Flush() ? Status::Failure("\nLogical Error") : WriteFailure(files_.Output);
      }
      if (threads == 1) {
        load(*now, t);
        if (now->failed) return read_failure(*now);
        continue;
      }
      if (loader.joinable()) {
        loader.join();
      } else {
        load(*next, t);
      }
      if (next->out_of_memory) throw std::bad_alloc();
      if (next->failed) return read_failure(*next);
      std::swap(now, next);
      continue;
    }
    if (t < now->limit) {
      if (!run_bytes) run_bytes.reset(new std::uint8_t[kRunBytes + 64]);
      const std::uint64_t first = t;
      const std::uint64_t index = output.total();
      PlainRun run = plain.Decode(bits_of(*now), t, now->limit, run_bytes.get(), kRunBytes + 64);
      if (!output.Write({run_bytes.get(), static_cast<std::size_t>(run.cycles)})) {
        return write_failure(bits_of(*now), first, index);
      }
      if (run.cycles > 0) {
        last_start = run.last_start;
        any = true;
        dots_through(last_start);
      }
      t = run.end;
      if (run.error) {
        return output.Flush() ? Status::Failure("\nLogical Error") : WriteFailure(files_.Output);
      }
      continue;
    }
    if (!now->eof && t < size_limit) {
      load(*now, t);
      if (now->failed) return read_failure(*now);
      continue;
    }
    break;
  }

  // The loop goes on from the cycle at t. The cycle before it took bits up to its own first
  // bit + clm, so clm - (its code's length) bits are carried; the stream starts again behind
  // them.
  BitSpan bits = bits_of(*now);
  std::uint64_t taken = any ? last_start + static_cast<std::uint64_t>(clm) : 0;
  int carried = static_cast<int>(taken - t);
  cycle.totalbitsread = static_cast<std::uint32_t>(t);
  cycle.bitcntr = static_cast<std::int16_t>(carried);
  cycle.inpbuff = carried == 0 ? 0 : ShiftToMSB(static_cast<std::uint16_t>(bits.Window(t) >> (64 - carried)), carried);
  cycle.bitstoread = static_cast<std::int16_t>(clm - carried);
  cycle.charsread = static_cast<std::int64_t>(taken);

  std::uint64_t resume = start + taken;
  Hinpbits.End();
  if (std::fseek(files_.hfInput, static_cast<long>(resume / 8), SEEK_SET) != 0 ||
      Hinpbits.Start(files_.hfInput, false, true) != 0) {
    return ReadFailure(files_.Input);
  }
  std::uint16_t skipped;
  Hinpbits.StreamIn(&skipped, static_cast<std::int16_t>(resume % 8));
  return Status::Ok();
}

}  // namespace kipp

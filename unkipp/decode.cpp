// The decoding loop: DecodeFile, and the lookup that stands in for its linear search.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>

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
  std::fseek(files_.hfOutput, 0, SEEK_SET);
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
  ParallelDecoder parallel(plain, threads, step);

  // Data bit t is bit start + t of the file, counted from its first byte. The buffer holds the
  // file's bytes from offset `base` on, `loaded` of them, and zero bytes behind them.
  const std::uint64_t start =
      8 * static_cast<std::uint64_t>(Hinpbits.start_position()) + static_cast<std::uint64_t>(Hinpbits.bits_taken());
  constexpr std::size_t kSliceBytes = std::size_t{1} << 20;
  constexpr std::size_t kPadding = 32;
  const std::size_t capacity = threads > 1 ? threads * kSliceBytes : std::size_t{1} << 18;
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[capacity + kPadding]);
  std::uint64_t base = start / 8;
  std::size_t loaded = 0;
  bool eof = false;
  auto refill = [&](std::uint64_t new_base) {
    std::size_t keep = static_cast<std::size_t>(base + loaded - new_base);
    std::memmove(buffer.get(), buffer.get() + (new_base - base), keep);
    base = new_base;
    std::size_t got = std::fread(buffer.get() + keep, 1, capacity - keep, files_.hfInput);
    loaded = keep + got;
    if (got < capacity - keep) eof = true;
    std::memset(buffer.get() + loaded, 0, kPadding);
  };
  if (std::fseek(files_.hfInput, static_cast<long>(base), SEEK_SET) != 0) return ReadFailure(files_.Input);
  refill(base);
  if (std::ferror(files_.hfInput)) return ReadFailure(files_.Input);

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
  auto sink = [&](std::span<const std::uint8_t> bytes) { return output.Write(bytes); };

  // Cycles at t < size_limit ask for bits the data section has: t + clm <= CompSize.
  const std::uint64_t size_limit = CompSize - static_cast<std::uint64_t>(clm) + 1;
  // Threads pay for a stretch of a quarter of the buffer or more; one thread decodes two slices
  // in one loop from 16 times the bits it takes them to fall into step.
  const std::uint64_t parallel_bits = threads > 1 ? 2 * capacity : 16 * ParallelDecoder::kResyncBits;
  std::uint64_t t = 0;            // the next cycle's first bit
  std::uint64_t last_start = 0;   // first bit of the last cycle run
  bool any = false;

  while (true) {
    // The bits loaded, as data bits. A cycle in bulk leaves at least one bit of the file
    // untaken, so that the stream the cycles go on with is still reading.
    BitSpan bits{buffer.get(), start - 8 * base};
    std::uint64_t loaded_end = 8 * (base + loaded) - start;
    std::uint64_t limit = size_limit;
    if (eof) {
      limit = std::min(limit, loaded_end > static_cast<std::uint64_t>(clm) ? loaded_end - clm : 0);
    } else {
      limit = std::min(limit, loaded_end > 64 ? loaded_end - 64 : 0);
    }
    if (t < limit) {
      PlainRun run;
      if (limit - t >= parallel_bits) {
        bool sunk;
        run = parallel.Decode(bits, t, limit, sink, &sunk);
        if (!sunk) return WriteFailure(files_.Output);
      } else {
        if (output.capacity() - output.used() < 64 && !output.Flush()) return WriteFailure(files_.Output);
        run = plain.Decode(bits, t, limit, output.data() + output.used(), output.capacity() - output.used());
        if (!output.Commit(static_cast<std::size_t>(run.cycles))) return WriteFailure(files_.Output);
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
    if (!eof && t < size_limit) {
      refill((start + t) / 8);
      if (std::ferror(files_.hfInput)) return ReadFailure(files_.Input);
      continue;
    }
    break;
  }

  // The loop goes on from the cycle at t. The cycle before it took bits up to its own first
  // bit + clm, so clm - (its code's length) bits are carried; the stream starts again behind
  // them.
  BitSpan bits{buffer.get(), start - 8 * base};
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

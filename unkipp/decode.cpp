// The decoding loop: DecodeFile, and the lookup that stands in for its linear search.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/blocks.h"
#include "common/bytes.h"
#include "common/meter.h"
#include "unkipp/bulk_decoder.h"
#include "unkipp/decoder.h"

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
  // met the end of the file; otherwise every cycle is run one by one.
  if (clm == 0 || Hinpbits.eof_known() || CompSize <= static_cast<std::uint32_t>(clm)) {
    return Status::Ok();
  }
  BulkTable bulk;
  bulk.Build(SymTable, clm, lookup);
  const int f = bulk.first_bits();
  const int rest = clm - f;
  const std::uint32_t* first = bulk.first();
  const std::uint32_t* second = bulk.second();

  // Data bit t is bit start + t of the file, counted from its first byte. The buffer holds the
  // file's bytes from offset `base` on, `loaded` of them, and 16 zero bytes behind them.
  const std::uint64_t start =
      8 * static_cast<std::uint64_t>(Hinpbits.start_position()) + static_cast<std::uint64_t>(Hinpbits.bits_taken());
  constexpr std::size_t kBuffer = std::size_t{1} << 18;
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kBuffer + 16]);
  std::uint64_t base = start / 8;
  std::size_t loaded = 0;
  bool eof = false;
  auto refill = [&](std::uint64_t new_base) {
    std::size_t keep = static_cast<std::size_t>(base + loaded - new_base);
    std::memmove(buffer.get(), buffer.get() + (new_base - base), keep);
    base = new_base;
    std::size_t got = std::fread(buffer.get() + keep, 1, kBuffer - keep, files_.hfInput);
    loaded = keep + got;
    if (got < kBuffer - keep) eof = true;
    std::memset(buffer.get() + loaded, 0, 16);
  };
  if (std::fseek(files_.hfInput, static_cast<long>(base), SEEK_SET) != 0) return ReadFailure(files_.Input);
  refill(base);
  if (std::ferror(files_.hfInput)) return ReadFailure(files_.Input);

  // Cycles at t < size_limit ask for bits the data section has: t + clm <= CompSize.
  const std::uint64_t size_limit = CompSize - static_cast<std::uint64_t>(clm) + 1;
  std::uint64_t t = 0;          // data bits consumed: the next cycle's first bit
  // Where the last step began that decoded one or more codes; the loop's carried bits follow
  // from where its last code began.
  std::uint64_t last_entry = 0;
  std::uint8_t* out = output.data() + output.used();
  std::uint8_t* out_end = output.data() + output.capacity() - 4;
  auto window_at = [&](std::uint64_t bit) {
    std::uint64_t at = start + bit - 8 * base;
    return LoadBigEndian64(buffer.get() + at / 8) << (at & 7);
  };

  while (true) {
    // The bits loaded, as data bits; a cycle in bulk must leave at least one bit of the file
    // untaken, so that the stream the cycles go on with is reading, not at its end.
    std::uint64_t loaded_end = 8 * (base + loaded) - start;
    std::uint64_t limit = size_limit;
    if (eof) {
      limit = std::min(limit, loaded_end > static_cast<std::uint64_t>(clm) ? loaded_end - clm : 0);
    } else {
      limit = std::min(limit, loaded_end > 64 ? loaded_end - 64 : 0);
    }
    // The next dot is due after the first cycle at t >= due, whose count (t + clm) / 8 passes
    // the meter's threshold.
    std::int64_t threshold = meter.Threshold();
    std::uint64_t due = threshold >= (std::int64_t{1} << 60)
                            ? UINT64_MAX
                            : std::max<std::uint64_t>(8 * static_cast<std::uint64_t>(threshold + 1), clm) - clm;
    std::uint64_t stop = std::min(limit, due);

    // The fast loop keeps the next bits in a register: `bits` holds `count` of them at its
    // top, and `in` is the next byte to load. Each refill leaves at least 56, enough for three
    // lookups of up to 16 bits; t + 48 <= stop keeps every cycle they run below the stop.
    if (t + 48 <= stop && out < out_end) {
      std::uint64_t at = start + t - 8 * base;
      const std::uint8_t* in = buffer.get() + at / 8;
      std::uint64_t bits = 0;
      unsigned count = 0;
      auto load = [&] {
        bits |= LoadBigEndian64(in) >> count;
        in += (63 - count) >> 3;
        count |= 56;
      };
      load();
      bits <<= at & 7;
      count -= static_cast<unsigned>(at & 7);
      bool go = true;
      while (go && t + 48 <= stop && out < out_end) {
        load();
        for (int k = 0; k < 3; ++k) {
          std::uint32_t entry = first[bits >> (64 - f)];
          if (BulkTable::Count(entry) == 0) {
            if (entry & BulkTable::kStop) {
              go = false;
              break;
            }
            entry = second[(entry >> BulkTable::kLinkShift) +
                           ((bits >> (64 - clm)) & ((std::uint64_t{1} << rest) - 1))];
            if (BulkTable::Count(entry) == 0) {
              go = false;
              break;
            }
          }
          StoreLittleEndian32(out, entry >> 8);
          out += BulkTable::Count(entry);
          int used = BulkTable::Used(entry);
          bits <<= used;
          count -= static_cast<unsigned>(used);
          last_entry = t;
          t += static_cast<std::uint64_t>(used);
        }
      }
    }

    if (out >= out_end) {
      if (!output.Commit(static_cast<std::size_t>(out - (output.data() + output.used()))) ||
          (output.used() + 8 > output.capacity() && !output.Flush())) {
        return WriteFailure(files_.Output);
      }
      out = output.data() + output.used();
      continue;
    }
    if (t < limit) {
      // One cycle on its own, with its meter test.
      Match match = lookup.Find(static_cast<std::uint32_t>(window_at(t) >> (64 - clm)));
      if (match.index < 0 || match.length == 0) {
        bool written = output.Commit(static_cast<std::size_t>(out - (output.data() + output.used())));
        return written && output.Flush() ? Status::Failure("\nLogical Error") : WriteFailure(files_.Output);
      }
      *out++ = static_cast<std::uint8_t>(SymTable[match.index].Symbol);
      meter.Test(static_cast<std::int64_t>((t + static_cast<std::uint64_t>(clm)) / 8));
      last_entry = t;
      t += static_cast<std::uint64_t>(match.length);
      continue;
    }
    if (!eof && t < size_limit) {
      // Keeps a few bytes before t, where the last step began.
      refill(std::max(base, (start + t) / 8 - 4));
      if (std::ferror(files_.hfInput)) return ReadFailure(files_.Input);
      continue;
    }
    break;
  }
  if (!output.Commit(static_cast<std::size_t>(out - (output.data() + output.used())))) {
    return WriteFailure(files_.Output);
  }

  // The loop goes on from the cycle at t. The cycle before it took bits up to its own first
  // bit + clm, so clm - (its code's length) bits are carried; the stream starts again behind
  // them. That cycle is found by stepping again, one code at a time, from last_entry.
  std::uint64_t taken = 0;
  if (t > 0) {
    std::uint64_t previous = last_entry;
    while (true) {
      Match match = lookup.Find(static_cast<std::uint32_t>(window_at(previous) >> (64 - clm)));
      if (previous + static_cast<std::uint64_t>(match.length) >= t) break;
      previous += static_cast<std::uint64_t>(match.length);
    }
    taken = previous + static_cast<std::uint64_t>(clm);
  }
  int carried = static_cast<int>(taken - t);
  cycle.totalbitsread = static_cast<std::uint32_t>(t);
  cycle.bitcntr = static_cast<std::int16_t>(carried);
  cycle.inpbuff = carried == 0 ? 0 : ShiftToMSB(static_cast<std::uint16_t>(window_at(t) >> (64 - carried)), carried);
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

// The decoding loop: DecodeFile, and the lookup that stands in for its linear search.
#include <cstdio>
#include <string>

#include "common/blocks.h"
#include "common/meter.h"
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
  const Status logical_error = Status::Failure("\nLogical Error");
  const Status cut_short = Status::Failure(
      "", std::string(files_.Input) + ": the archive ends before its data bits do");

  DecodeTable lookup;
  lookup.Build(SymTable, NoOfSymbols, CodeLenMax);
  OutputBlocks output(files_.hfOutput);
  // A failure keeps the bytes decoded before it.
  auto fail = [&](const Status& status) {
    return output.Flush() ? status : WriteFailure(files_.Output);
  };

  std::int16_t bitstoread = CodeLenMax;
  std::uint16_t inpbuff = 0;   // carried bits, left-aligned
  std::int16_t bitcntr = 0;    // how many are carried
  ProgressMeter meter(console_, "Decoding data", files_.Input);
  std::int64_t charsread = 0;
  std::uint32_t totalbitsread = 0;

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

    charsread += actualbitsread;
    meter.Test(charsread / 8);

    bitstoread = static_cast<std::int16_t>(CodeLenMax - bitcntr);
    inpbuff = bitcntr == 0 ? 0 : ShiftToMSB(bitsread, bitcntr);
  }
  Hinpbits.End();
  return output.Flush() ? Status::Ok() : WriteFailure(files_.Output);
}

}  // namespace kipp

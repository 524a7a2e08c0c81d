// SPDX-License-Identifier: MIT
// The decoder: the phases of unkipp over one object that holds the program's state.
//
// main runs VerifyHeader, CreateDecodeTable and DecodeFile, in this order. A phase that cannot
// go on returns a failed Status with its console text; the frame prints it and ends the run
// with status 1, leaving in the output the bytes decoded before the failure.
#pragma once

#include <cstdint>
#include <vector>

#include "common/archive.h"
#include "common/bitio.h"
#include "common/blocks.h"
#include "common/console.h"
#include "common/frame.h"
#include "common/meter.h"
#include "common/status.h"

namespace kipp {

// The entry that decodes a window of bits, found the way a linear search over the table finds
// it: the longest beginning of the window that equals an entry's code of that length, and among
// entries with the same code and length the first in table order.
struct Match {
  int index = -1;  // table index, -1 when no beginning of the window is a code
  int length = 0;  // the matched code's length
};

// A lookup table over the first CodeLenMax bits of a window. Built from the archive's own table,
// damaged tables included (duplicate codes, codes that begin others, codes of length 0), it
// gives the same entry as the linear search for every window of CodeLenMax bits.
class DecodeTable {
 public:
  void Build(const SYM_TABLE* table, int entries, int code_len_max);

  // REQUIRES: `window` holds code_len_max bits, right-aligned.
  Match Find(std::uint32_t window) const {
    std::uint16_t slot = slots_[window];
    if (slot == kNoMatch) return {};
    return {slot & 0xFF, slot >> 8};
  }

 private:
  static constexpr std::uint16_t kNoMatch = 0xFFFF;
  std::vector<std::uint16_t> slots_;  // table index | length << 8
};

// The linear search itself, for windows shorter than CodeLenMax: tries the beginnings of the
// window from all `actuallen` bits down to none, each against the entries in table order.
Match SearchTable(const SYM_TABLE* table, int entries, std::uint16_t window, int actuallen);

class Decoder {
 public:
  Decoder(Console& console, Files& files) : Hinpbits(console), console_(console), files_(files) {}

  // Reads the 9-byte header: checks the magic, takes CompSize and NoOfSymbols, and writes the
  // three header lines.
  Status VerifyHeader();

  // Starts Hinpbits right behind the header and reads the code table into SymTable.
  Status CreateDecodeTable();

  // Decodes the data section into the output, one code per byte, until CompSize bits are used.
  Status DecodeFile();

  // The program's state, named as the design names it.
  std::uint32_t CompSize = 0;
  std::uint16_t NoOfSymbols = 0;
  SYM_TABLE SymTable[kSymbolCount];
  std::int16_t CodeLenMax = 0;
  BitIO<kDecoderBufferSize> Hinpbits;

 private:
  // The decoding loop's state between cycles.
  struct Cycle {
    std::uint32_t totalbitsread = 0;  // data bits consumed
    std::int16_t bitcntr = 0;         // bits carried into the next cycle
    std::uint16_t inpbuff = 0;        // the carried bits, left-aligned
    std::int16_t bitstoread = 0;      // bits the next cycle asks for, before its cut
    std::int64_t charsread = 0;       // data bits taken from the stream
  };

  // Runs the cycles that need no care in bulk, from the first, and leaves `cycle` and
  // Hinpbits as the loop would have them at the first cycle it did not run.
  Status DecodeBulk(const DecodeTable& lookup, ProgressMeter& meter, OutputBlocks& output,
                    Cycle& cycle);
  // Runs the cycles one by one from `cycle` to the end of the data.
  Status DecodeCycles(const DecodeTable& lookup, ProgressMeter& meter, OutputBlocks& output,
                      Cycle& cycle);

  Console& console_;
  Files& files_;
};

}  // namespace kipp

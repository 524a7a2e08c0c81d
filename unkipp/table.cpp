// SPDX-License-Identifier: MIT
// The header check and the code table reader: VerifyHeader, CreateDecodeTable.
#include <cstdio>
#include <cstring>

#include "unkipp/decoder.h"

namespace kipp {

Status Decoder::VerifyHeader() {
  std::fseek(files_.hfInput, 0, SEEK_SET);
  char Hdr[kMagicSize + 1] = {};
  if (std::fread(Hdr, 1, kMagicSize, files_.hfInput) < kMagicSize) {
    return Status::Failure("\nUnable to read header");
  }
  // Compared as a terminated string: a zero byte among the four fails too.
  if (std::strcmp(Hdr, kMagic) != 0) return Status::Failure("\nNot ZEPR archive");
  console_.Printf("\nHeader is %s ", Hdr);

  std::uint8_t count[4] = {};
  std::size_t got = std::fread(count, 1, sizeof count, files_.hfInput);
  (void)got;  // a short count field leaves the file at its end; the bit stream reports it
  CompSize = static_cast<std::uint32_t>(count[0]) | static_cast<std::uint32_t>(count[1]) << 8 |
             static_cast<std::uint32_t>(count[2]) << 16 | static_cast<std::uint32_t>(count[3]) << 24;
  console_.Printf("\nBits in compressed field %10.2f", static_cast<double>(CompSize));

  int entries = std::fgetc(files_.hfInput);
  NoOfSymbols = static_cast<std::uint16_t>(entries + 1);  // at the end of the file: 0
  console_.Printf("\nNo of Chars is %i", NoOfSymbols);
  return Status::Ok();
}

Status Decoder::CreateDecodeTable() {
  if (Hinpbits.Start(files_.hfInput, false, true) != 0) return Status::Failure("");
  CodeLenMax = 0;
  const Status cut_short =
      Status::Failure("", std::string(files_.Input) + ": the archive ends inside its code table");
  // A field that the stream hands out short (or not at all) is cut by the end of the archive.
  for (std::uint16_t cntr = 0; cntr < NoOfSymbols; ++cntr) {
    SYM_TABLE& record = SymTable[cntr];
    std::uint16_t inbits;
    if (Hinpbits.StreamIn(&inbits, kEntryFieldBits) != kEntryFieldBits) return cut_short;
    record.Symbol = inbits;
    if (Hinpbits.StreamIn(&inbits, kEntryFieldBits) != kEntryFieldBits) return cut_short;
    record.CodeLen = static_cast<std::int16_t>(inbits);
    if (record.CodeLen > CodeLenMax) CodeLenMax = record.CodeLen;
    if (Hinpbits.StreamIn(&inbits, record.CodeLen) != record.CodeLen) {
      // The stream refuses a length above 16 with its own message.
      return record.CodeLen > kMaxCodeLen ? Status::Failure("") : cut_short;
    }
    record.Code = inbits;
  }
  return Status::Ok();
}

}  // namespace kipp

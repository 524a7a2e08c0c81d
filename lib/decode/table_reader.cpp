// SPDX-License-Identifier: MIT
// The header check and the code table reader: VerifyHeader, CreateDecodeTable.
#include <cstring>

#include "lib/common/bytes.h"
#include "lib/common/header.h"
#include "lib/decode/decoder.h"

namespace kipp {

kipp_status Decoder::VerifyHeader(const std::uint8_t* bytes, std::size_t size, bool eof) {
  // The fields as far as the bytes go, for the caller's info while the header is incomplete.
  const Header header = ReadHeader(bytes, size);
  CompSize = header.data_bits;
  NoOfSymbols = static_cast<std::uint16_t>(header.entries);
  if (!header.magic && size >= kMagicSize) return KIPP_ERROR_NOT_ARCHIVE;
  if (!header.complete) return eof ? KIPP_ERROR_NOT_ARCHIVE : kNeedMore;
  header_read_ = true;
  return KIPP_OK;
}

kipp_status Decoder::CreateDecodeTable(const View& view) {
  // The stream needs a byte at least; then every field must be there whole: a table cut short
  // is a truncated archive, not one whose missing bits count as zeros.
  if (view.size == 0) {
    needs_ = 1;
    return view.eof ? KIPP_ERROR_TRUNCATED : kNeedMore;
  }
  // A table whose longest form (4 bytes an entry) lies well inside the bytes known is read from
  // a 64-bit window a field at a time: every field is settled there, and no read meets the end.
  if (std::uint64_t{NoOfSymbols} * 4 + 16 <= view.size) return ReadTableAtOnce(view);
  BitReader reader;
  reader.Reset(view.bytes, view.base, view.size, view.eof, 8 * view.base);
  auto field = [&](int bits, std::uint16_t* value) {
    if (!reader.Settled(bits)) {
      // Read again once the bytes that settle this field are there.
      needs_ = (reader.taken() + static_cast<std::uint64_t>(bits) + 7) / 8 + 1;
      return kNeedMore;
    }
    return reader.StreamIn(value, bits) == bits ? KIPP_OK : KIPP_ERROR_TRUNCATED;
  };
  CodeLenMax = 0;
  for (std::uint16_t cntr = 0; cntr < NoOfSymbols; ++cntr) {
    SYM_TABLE& record = SymTable[cntr];
    record = SYM_TABLE{};
    std::uint16_t inbits;
    if (kipp_status status = field(kEntryFieldBits, &inbits); status != KIPP_OK) return status;
    record.Symbol = inbits;
    if (kipp_status status = field(kEntryFieldBits, &inbits); status != KIPP_OK) return status;
    record.CodeLen = static_cast<std::int16_t>(inbits);
    if (record.CodeLen > CodeLenMax) CodeLenMax = record.CodeLen;
    // The bit stream carries at most 16 bits a field.
    if (record.CodeLen > kMaxCodeLen) {
      bad_length_ = static_cast<unsigned>(record.CodeLen);
      return KIPP_ERROR_BAD_TABLE;
    }
    if (kipp_status status = field(record.CodeLen, &inbits); status != KIPP_OK) return status;
    record.Code = inbits;
  }
  reader_ = reader;
  table_read_ = true;
  return KIPP_OK;
}

kipp_status Decoder::ReadTableAtOnce(const View& view) {
  // CreateDecodeTable's loop, each field taken from the window at its first bit.
  std::uint64_t at = 0;  // bits of the stream taken
  CodeLenMax = 0;
  for (std::uint16_t cntr = 0; cntr < NoOfSymbols; ++cntr) {
    SYM_TABLE& record = SymTable[cntr];
    record = SYM_TABLE{};
    const std::uint64_t window = LoadBigEndian64(view.bytes + at / 8) << (at & 7);
    record.Symbol = static_cast<std::uint16_t>(window >> 56);
    record.CodeLen = static_cast<std::int16_t>(window >> 48 & 0xFF);
    if (record.CodeLen > CodeLenMax) CodeLenMax = record.CodeLen;
    if (record.CodeLen > kMaxCodeLen) {
      bad_length_ = static_cast<unsigned>(record.CodeLen);
      return KIPP_ERROR_BAD_TABLE;
    }
    if (record.CodeLen > 0) record.Code = static_cast<std::uint16_t>(window << 16 >> (64 - record.CodeLen));
    at += 2 * kEntryFieldBits + static_cast<std::uint64_t>(record.CodeLen);
  }
  reader_.Reset(view.bytes, view.base, view.size, view.eof, 8 * view.base + at);
  table_read_ = true;
  return KIPP_OK;
}

}  // namespace kipp

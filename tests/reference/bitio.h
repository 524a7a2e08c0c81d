// SPDX-License-Identifier: MIT
// BitIO: a buffered bit stream over a stdio FILE, as the literal design has it: the tests' oracle
// for the library's bit writer and reader.
//
// Bit order: most significant bit first. A field of n bits (0 to 16) is stored highest bit
// first, each byte is filled from bit 7 down to bit 0, and fields straddle bytes freely.
//
// Written, the stream appends fields to the FILE at the position it has when Start is called;
// read, it hands the FILE's bits out again in the same order, from the position at Start to the
// end of the file. The stream never opens, flushes or closes its FILE.
//
// Calls on one object: construct; Start; in write mode any number of StreamOut, in read mode
// any number of StreamIn; End. After End the object may be started again.
//
// All file traffic goes in blocks of BufferSize bytes: a write each time the buffer is full and
// one at End; a read at Start and one each time the buffer has been used up. The refill follows
// at once on the loading of the buffer's last byte, so the end of the file is known as soon as
// its last byte is the current byte.
//
// Read contract (the decoder relies on it): StreamIn for n bits, 1 to 16, hands out min(n, bits
// left) bits, right-aligned in *retcode with zeros above, and returns that number. Once the
// stream is empty the next call for 1 to 16 bits returns 0, unless the call that took the last
// bits was already served from the file's last byte, in which case it is -1; every later call
// for 1 to 16 bits returns -1. A call for 0 bits returns 0 and stores 0, in every read state.
//
// With `dbg` given to Start, the stream writes its messages to its console.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/console.h"
#include "lib/common/archive.h"
#include "lib/decode/lookup_table.h"

namespace kipp {

// The bit stream's buffer sizes: the encoder writes blocks of kEncoderBufferSize bytes, the
// decoder reads blocks of kDecoderBufferSize.
inline constexpr int kDecoderBufferSize = 1024;

template <int BufferSize>
class BitIO {
  static_assert(BufferSize > 0 && BufferSize <= 32767);

 public:
  explicit BitIO(Console& console) : console_(console) {}

  // Attaches the stream to `handl` in write mode (`op` true) or read mode (`op` false).
  // Returns 0, or 1 when a mode is already active, `handl` is null, or, in read mode, the
  // position cannot be had or the first read gives no byte (read mode then stays set).
  std::int16_t Start(std::FILE* handl, bool op, bool dbg);

  // Appends the low `bitlen` bits of `code`, the highest first. Returns 0, or 1 when not in
  // write mode, when bitlen > 16 (nothing written), or when a block write is short (the
  // block is then dropped and the code's other bits go on into the emptied buffer, so the
  // stream stays usable).
  std::int16_t StreamOut(std::uint16_t code, std::int16_t bitlen);

  // Takes the next `bitlen` bits (0 to 16) into *retcode; see the read contract above.
  // Returns the number handed out, or -1 when not in read mode, bitlen > 16, or empty.
  std::int16_t StreamIn(std::uint16_t* retcode, std::int16_t bitlen);

  // Write mode: hands the last, partly filled byte and the buffer to the FILE. Read mode: sets
  // the FILE's position behind the last byte loaded. Returns 0 and leaves the mode, or 1 (the
  // mode stays) when the write is short or the seek fails.
  std::int16_t End();

  bool writing() const { return Writing; }
  bool reading() const { return Reading; }

  // Bits handed out in read mode since Start: 8 per byte loaded, less those still unread.
  std::int64_t bits_taken() const { return bRead * 8 - BitCntr; }
  // The FILE's position when the stream was started.
  std::int64_t start_position() const { return iSeekPntr; }
  bool eof_known() const { return EOFFlag; }
  bool empty() const { return StreamEmpty; }

 private:
  void Message(const char* text) {
    if (Debug) console_.Write(text);
  }
  void BitLenMessage(int bitlen) {
    if (Debug) console_.Printf("\nBit Len %i , Cannot write", bitlen);
  }

  Console& console_;

  std::int16_t BuffCntr = 0;   // write: byte being filled; read: next byte to load
  std::int16_t BitCntr = 0;    // write: bits used in Data[BuffCntr]; read: unread bits in iData
  bool StreamEmpty = false;    // read: the last bit has been handed out
  std::int64_t bRead = 0;      // read: bytes loaded into iData since Start
  std::int64_t iSeekPntr = 0;  // read: position of the FILE at Start
  std::uint8_t Data[BufferSize] = {};
  std::uint8_t iData = 0;       // read: unread bits of the current byte, left-aligned, zeros below
  bool EOFFlag = false;         // read: a refill read nothing; only iData's bits are left
  std::int16_t BUFFSIZE_R = 0;  // read: valid bytes in Data
  bool Writing = false;
  bool Reading = false;
  bool Debug = false;
  std::FILE* hStream = nullptr;
};

template <int BufferSize>
std::int16_t BitIO<BufferSize>::Start(std::FILE* handl, bool op, bool dbg) {
  if (Writing || Reading) return 1;
  Debug = dbg;
  std::memset(Data, 0, sizeof Data);
  if (handl == nullptr) {
    Message("\nHandle invalid");
    return 1;
  }
  hStream = handl;
  BitCntr = 0;
  BuffCntr = 0;
  if (op) {
    Writing = true;
    return 0;
  }
  EOFFlag = false;
  Reading = true;
  bRead = 0;
  StreamEmpty = false;
  iSeekPntr = std::ftell(hStream);
  if (iSeekPntr == -1) {
    Message("\nCannot seek file pntr");
    return 1;
  }
  BUFFSIZE_R = static_cast<std::int16_t>(std::fread(Data, 1, BufferSize, hStream));
  if (BUFFSIZE_R == 0) {
    Message("\nError reading from input stream");
    return 1;
  }
  iData = 0;
  return 0;
}

template <int BufferSize>
std::int16_t BitIO<BufferSize>::StreamOut(std::uint16_t code, std::int16_t bitlen) {
  if (!Writing) {
    Message("\nCannot Write bit stream, Reading operation active");
    return 1;
  }
  if (bitlen > 16) {
    BitLenMessage(bitlen);
    return 1;
  }
  // The bits to write stand at the top of v; each piece of up to 8 bits is OR-ed into the byte
  // being filled through a 16-bit window whose low half catches the bits that run over.
  std::uint16_t v = ShiftToMSB(code, bitlen);
  int remaining = bitlen;
  std::int16_t result = 0;
  while (remaining > 0) {
    int k = remaining < 8 ? remaining : 8;
    std::uint16_t window = static_cast<std::uint16_t>((Data[BuffCntr] << 8) | ((v & 0xFF00) >> BitCntr));
    Data[BuffCntr] = static_cast<std::uint8_t>(window >> 8);
    BitCntr = static_cast<std::int16_t>(BitCntr + k);
    if (BitCntr < 8) return result;
    BitCntr = static_cast<std::int16_t>(BitCntr - 8);
    ++BuffCntr;
    if (BuffCntr == BufferSize) {
      if (std::fwrite(Data, 1, BufferSize, hStream) != static_cast<std::size_t>(BufferSize)) {
        Message("\nError performing FileIO");
        result = 1;
      }
      BuffCntr = 0;
    }
    Data[BuffCntr] = static_cast<std::uint8_t>(window);
    v = static_cast<std::uint16_t>(v << 8);
    remaining -= k;
  }
  return result;
}

template <int BufferSize>
std::int16_t BitIO<BufferSize>::StreamIn(std::uint16_t* retcode, std::int16_t bitlen) {
  if (!Reading) {
    Message("\nCannot read bit stream, Writing operation active");
    return -1;
  }
  if (bitlen > 16) {
    BitLenMessage(bitlen);
    return -1;
  }
  if (bitlen <= 0) {
    *retcode = 0;
    return 0;
  }
  if (StreamEmpty) return -1;

  std::uint32_t r = 0;
  std::int16_t appended = 0;
  int remaining = bitlen;
  while (remaining > 0) {
    int k = remaining < 8 ? remaining : 8;
    if (EOFFlag) {
      if (BitCntr < k) k = BitCntr;
      r = (r << k) | (k == 0 ? 0u : static_cast<std::uint32_t>(iData >> (8 - k)));
      iData = static_cast<std::uint8_t>(iData << k);
      BitCntr = static_cast<std::int16_t>(BitCntr - k);
      appended = static_cast<std::int16_t>(appended + k);
      *retcode = static_cast<std::uint16_t>(r);
      if (BitCntr == 0) StreamEmpty = true;
      return appended;
    }
    if (BitCntr >= k) {
      r = (r << k) | static_cast<std::uint32_t>(iData >> (8 - k));
      iData = static_cast<std::uint8_t>(iData << k);
      BitCntr = static_cast<std::int16_t>(BitCntr - k);
      *retcode = static_cast<std::uint16_t>(r);
      return bitlen;
    }
    // The piece is the unread bits of iData followed by the top bits of the next byte.
    int need = k - BitCntr;
    std::uint8_t next = Data[BuffCntr];
    std::uint32_t piece = (BitCntr == 0 ? 0u : static_cast<std::uint32_t>(iData >> (8 - BitCntr)));
    piece = (piece << need) | static_cast<std::uint32_t>(next >> (8 - need));
    ++BuffCntr;
    ++bRead;
    if (BuffCntr == BUFFSIZE_R) {
      BUFFSIZE_R = static_cast<std::int16_t>(std::fread(Data, 1, BufferSize, hStream));
      BuffCntr = 0;
      if (BUFFSIZE_R == 0) EOFFlag = true;
    }
    iData = static_cast<std::uint8_t>(next << need);
    BitCntr = static_cast<std::int16_t>(8 - need);
    r = (r << k) | piece;
    appended = static_cast<std::int16_t>(appended + k);
    remaining -= k;
  }
  *retcode = static_cast<std::uint16_t>(r);
  return bitlen;
}

template <int BufferSize>
std::int16_t BitIO<BufferSize>::End() {
  if (Writing) {
    if (BitCntr > 0) {
      // The byte being filled counts as complete; its unwritten low bits are 0.
      BitCntr = 0;
      ++BuffCntr;
    }
    if (BuffCntr > 0 &&
        std::fwrite(Data, 1, static_cast<std::size_t>(BuffCntr), hStream) != static_cast<std::size_t>(BuffCntr)) {
      Message("\nError performing FileIO");
      return 1;
    }
    BuffCntr = 0;
  } else if (Reading) {
    if (std::fseek(hStream, static_cast<long>(iSeekPntr + bRead), SEEK_SET) != 0) {
      Message("\nError setting file pointer");
      return 1;
    }
  }
  Writing = false;
  Reading = false;
  return 0;
}

}  // namespace kipp

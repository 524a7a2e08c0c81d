// SPDX-License-Identifier: MIT
// The literal reference decoder: the three phases of the decoder written out as their steps
// read, with the step numbers in the comments. Slow on purpose; see literal_decoder.h.
#include "tests/reference/literal_decoder.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "common/console.h"
#include "lib/common/archive.h"
#include "tests/reference/bitio.h"

namespace kipp::reference {

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The decoder's globals and phases. Each phase returns false when the run ends there; the
// outcome then holds what was written.
class LiteralDecoder {
 public:
  LiteralDecoder(std::FILE* input, std::int64_t filelen, std::uint64_t max_output_bytes, DecodeOutcome& outcome)
      : hfInput(input), filelen_(filelen), max_output_bytes_(max_output_bytes), outcome_(outcome), Hinpbits(console_) {}

  bool VerifyHeader();
  bool CreateDecodeTable();
  bool DecodeFile();

  std::string console() const { return console_.text(); }

 private:
  // Ends the run: the message, if any, goes to the console, the note's reason, if any, is kept;
  // both files count as closed.
  bool Fail(const char* message, const char* note = "") {
    console_.Write(message);
    outcome_.note = note;
    return false;
  }

  std::FILE* hfInput;
  std::int64_t filelen_;
  std::uint64_t max_output_bytes_;
  DecodeOutcome& outcome_;
  StringConsole console_;

  std::uint32_t CompSize = 0;
  std::uint16_t NoOfSymbols = 0;
  SYM_TABLE SymTable[kSymbolCount];
  std::int16_t CodeLenMax = 0;
  BitIO<kDecoderBufferSize> Hinpbits;
};

bool LiteralDecoder::VerifyHeader() {
  // 1. To the start of the file.
  std::fseek(hfInput, 0, SEEK_SET);
  // 2. The magic, 4 items of 1 byte.
  char Hdr[kMagicSize + 1] = {};
  if (std::fread(Hdr, 1, kMagicSize, hfInput) < kMagicSize) return Fail("\nUnable to read header");
  // 3. Compared as a terminated string.
  Hdr[kMagicSize] = '\0';
  if (std::strcmp(Hdr, "ZEPR") != 0) return Fail("\nNot ZEPR archive");
  // 4. The header line.
  console_.Write("\nHeader is ");
  console_.Write(Hdr);
  console_.Write(" ");
  // 5. The data bit count, least significant byte first; the read's result is not tested, and
  // the bytes it does not find stay 0.
  unsigned char count[4] = {0, 0, 0, 0};
  std::size_t got = std::fread(count, 1, 4, hfInput);
  (void)got;
  CompSize = 0;
  for (int i = 3; i >= 0; --i) CompSize = CompSize << 8 | count[i];
  // 6. The bit count line.
  console_.Printf("\nBits in compressed field %10.2f", static_cast<double>(CompSize));
  // 7. The count byte; at the end of the file the read gives -1 and so 0 entries.
  int entries = std::fgetc(hfInput);
  NoOfSymbols = static_cast<std::uint16_t>(entries + 1);
  console_.Printf("\nNo of Chars is %i", static_cast<int>(NoOfSymbols));
  return true;
}

bool LiteralDecoder::CreateDecodeTable() {
  // 1. The bit stream starts right behind the header, messages on; it writes its own message.
  if (Hinpbits.Start(hfInput, false, true) != 0) return Fail("");
  // 2.
  CodeLenMax = 0;
  // 3. The entries in archive order. Each field must come whole: a stream that hands out fewer
  // bits than asked for, or -1, has met the end of the archive inside the table.
  for (std::int16_t cntr = 0; static_cast<std::uint16_t>(cntr) < NoOfSymbols; ++cntr) {
    std::uint16_t inbits = 0;
    if (Hinpbits.StreamIn(&inbits, 8) != 8) return Fail("", kEndsInsideTable);
    SymTable[cntr].Symbol = inbits;
    if (Hinpbits.StreamIn(&inbits, 8) != 8) return Fail("", kEndsInsideTable);
    SymTable[cntr].CodeLen = static_cast<std::int16_t>(inbits);
    if (SymTable[cntr].CodeLen > CodeLenMax) CodeLenMax = SymTable[cntr].CodeLen;
    if (Hinpbits.StreamIn(&inbits, SymTable[cntr].CodeLen) != SymTable[cntr].CodeLen) {
      // A length above 16 is refused with the stream's own "\nBit Len %i , Cannot write".
      return Fail("", SymTable[cntr].CodeLen <= kMaxCodeLen ? kEndsInsideTable : "");
    }
    SymTable[cntr].Code = inbits;
  }
  // 4.
  return true;
}

bool LiteralDecoder::DecodeFile() {
  // Set-up. 1: the output is a string here, empty.
  // 2. Nothing is carried into the first cycle.
  std::int16_t bitstoread = CodeLenMax;
  std::uint16_t inpbuff = 0;
  std::int16_t bitcntr = 0;
  // 3. The decoding meter.
  console_.Write("\nDecoding data[                    ]\r");
  console_.Write("Decoding data[");
  std::int64_t filelen = filelen_;
  std::int64_t mult = 0;
  std::int64_t charsread = 0;
  // 4.
  std::uint32_t totalbitsread = 0;

  while (totalbitsread < CompSize) {
    if (outcome_.output.size() >= max_output_bytes_) {
      outcome_.capped = true;
      return false;
    }
    // 5. Cut. The sum is taken without wrapping: it is at most CompSize + 16.
    if (std::uint64_t{totalbitsread} + static_cast<std::uint64_t>(bitcntr) + static_cast<std::uint64_t>(bitstoread) >
        CompSize) {
      bitstoread = static_cast<std::int16_t>(CompSize - totalbitsread - static_cast<std::uint32_t>(bitcntr));
    }
    // 6. Take bits.
    std::uint16_t bitsread = 0;
    std::int16_t actualbitsread = Hinpbits.StreamIn(&bitsread, bitstoread);
    if (actualbitsread == -1) return Fail("", kEndsBeforeData);
    if (actualbitsread < bitstoread) outcome_.ran_short = true;
    // 7. The window: the carried bits above the new ones.
    std::int16_t actuallen = static_cast<std::int16_t>(bitcntr + actualbitsread);
    inpbuff = ShiftToLSB(inpbuff, actuallen);
    bitsread = static_cast<std::uint16_t>(bitsread | inpbuff);
    // 8. Search.
    bool codefound = false;
    bitcntr = 0;
    while (!codefound) {
      // 8.1 The candidate of length L, left-aligned.
      int L = actuallen - bitcntr;
      std::uint16_t shifted = bitcntr >= 16 ? 0 : static_cast<std::uint16_t>(bitsread >> bitcntr);
      std::uint16_t tempbits = L <= 0 ? 0 : ShiftToMSB(shifted, L);
      // 8.2 Every entry in table order.
      for (std::int16_t cntr = 0; static_cast<std::uint16_t>(cntr) < NoOfSymbols; ++cntr) {
        std::uint16_t tempcode = ShiftToMSB(SymTable[cntr].Code, SymTable[cntr].CodeLen);
        std::int16_t templen = SymTable[cntr].CodeLen;
        if (tempcode == tempbits && L == templen) {
          codefound = true;
          // A code of length 0 consumes nothing: the same window would match again for ever.
          if (templen == 0) return Fail("\nLogical Error");
          totalbitsread += static_cast<std::uint32_t>(SymTable[cntr].CodeLen);
          outcome_.output.push_back(static_cast<char>(static_cast<std::uint8_t>(SymTable[cntr].Symbol)));
          break;
        }
      }
      if (!codefound) {
        // 8.3 One bit shorter.
        ++bitcntr;
        // 8.4
        if (bitcntr > CodeLenMax) return Fail("\nLogical Error");
      }
    }
    // 9. Meter.
    charsread += actualbitsread;
    if (charsread / 8 > filelen * mult / 100) {
      mult += 5;
      console_.Write(".");
    }
    // 10. Carry.
    bitstoread = static_cast<std::int16_t>(CodeLenMax - bitcntr);
    inpbuff = bitcntr == 0 ? 0 : ShiftToMSB(bitsread, bitcntr);
  }
  // 11. Its result is not tested.
  Hinpbits.End();
  return true;
}

}  // namespace

DecodeOutcome ReferenceDecode(const std::string& archive_bytes, std::uint64_t max_output_bytes) {
  // The archive as a stream of stdio's own, in memory; a temporary file where there is none.
  std::string bytes = archive_bytes;
  File input(fmemopen(bytes.data(), bytes.size(), "rb"));
  if (!input) {
    input.reset(std::tmpfile());
    if (!input) throw std::runtime_error("tmpfile");
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), input.get()) != bytes.size()) {
      throw std::runtime_error("cannot write the archive to a temporary file");
    }
    std::fflush(input.get());
    std::rewind(input.get());
  }

  DecodeOutcome outcome;
  auto decoder = std::make_unique<LiteralDecoder>(input.get(), static_cast<std::int64_t>(archive_bytes.size()),
                                                  max_output_bytes, outcome);
  outcome.ok = decoder->VerifyHeader() && decoder->CreateDecodeTable() && decoder->DecodeFile();
  outcome.console = decoder->console();
  return outcome;
}

std::string NoteReason(const std::string& text, const std::string& archive) {
  const std::string prefix = "unkipp: " + archive + ": ";
  if (text.empty() || !text.starts_with(prefix) || !text.ends_with("\n") || text.find('\n') != text.size() - 1) {
    return text;
  }
  return text.substr(prefix.size(), text.size() - prefix.size() - 1);
}

}  // namespace kipp::reference

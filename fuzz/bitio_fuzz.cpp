// SPDX-License-Identifier: MIT
// The library's bit stream against the literal one of the tests, on the same fields: the
// encoder's BitWriter against BitIO<100>, and the decoder's BitReader against BitIO<1024>.
//
// Input: groups of three bytes, one field each: the value (low byte first) and a control byte
// c, whose remainder by 17 is the width, 0 to 16, and whose quotient q says how the writer takes
// it: q 0 to 7 and 15 one Put; q 8 to 11 through a cursor, with the fields next to it of the same
// kind (Begin, Put, Commit); q 12 to 14 in a bit string laid out from the writer's position, with
// the fields next to it of the same kind (PutAligned). Both streams start behind a 9-byte header
// (the input's first bytes), as the archive's does.
//
// Write: the literal stream writes every field; its FILE must hold exactly the header and the
// bytes of a plain bit-by-bit packer. The writer must hand its sink the same bytes: at End, all
// of them; when the input's length leaves a remainder of 2 by 3, it abandons the stream at the
// first field with q = 15 (or after the last) and must have handed on what the literal stream
// had written by then: the header and the complete blocks of 100 bytes, no more. So must the
// writer that writes in the memory its sink fills (a place), which it leaves for a buffer of its
// own 128 KiB before its end, 0 to 2040 bytes into the stream (the input's first byte times 8).
//
// Read: the literal stream reads the bytes written (without the header) in pieces of the
// written widths, or, when the input's length is odd, of widths of its own (the value's high
// byte modulo 17), then of 16 bits until it has found the end, then of 1 and 0 bits. Each piece
// must be the next bits of the file, up to its end, then the end as the read contract gives it.
// BitReader must give the same result and value for each piece, the bits taken and the empty
// state, reading the bytes all known at once and reading them as they arrive in parts (from the
// input's bytes, 1 to 8 at a time, the bytes it is done with dropped): before each piece the
// parts come in until Settled says the piece gives what it will give with all of them. No call
// may print a message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/console.h"
#include "fuzz/check.h"
#include "lib/common/archive.h"
#include "lib/decode/bit_reader.h"
#include "lib/encode/bit_writer.h"
#include "tests/reference/bitio.h"
#include "tests/support/string_sink.h"

namespace {

struct Field {
  std::uint16_t value;
  std::int16_t width;
  enum Way { kPut, kCursor, kAligned } way;
  bool abandon;
};

std::uint16_t LowBits(std::uint32_t value, int width) {
  return static_cast<std::uint16_t>(width == 0 ? 0 : value & ((1u << width) - 1));
}

// Bits [first, first + width) of `bytes`, most significant bit first, right-aligned.
std::uint16_t BitsAt(const std::string& bytes, std::size_t first, int width) {
  std::uint32_t value = 0;
  for (int i = 0; i < width; ++i) {
    std::size_t bit = first + static_cast<std::size_t>(i);
    value = value << 1 | ((static_cast<unsigned char>(bytes[bit / 8]) >> (7 - bit % 8)) & 1u);
  }
  return static_cast<std::uint16_t>(value);
}

// A plain bit-by-bit packer: fields of 0 to 16 bits, highest bit first, each byte filled from
// bit 7 down, the last one completed with zero bits.
class Packer {
 public:
  void Put(std::uint32_t value, int width) {
    for (int i = width - 1; i >= 0; --i, ++bits_) {
      if (bits_ % 8 == 0) bytes_.push_back('\0');
      if ((value >> i) & 1u) bytes_.back() = static_cast<char>(bytes_.back() | 0x80 >> (bits_ % 8));
    }
  }
  const std::string& Bytes() const { return bytes_; }
  std::uint64_t size() const { return bits_; }

 private:
  std::string bytes_;
  std::uint64_t bits_ = 0;
};

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The literal stream over all the fields, behind the header: the FILE's size after each field
// (sizes[k] after the first k), and the whole FILE after End.
struct LiteralWrite {
  std::vector<long> sizes;
  std::string file;
};

LiteralWrite WriteLiteral(const std::string& header, const std::vector<Field>& fields) {
  LiteralWrite w;
  char* buffer = nullptr;
  std::size_t length = 0;
  {
    File file(open_memstream(&buffer, &length));
    FUZZ_CHECK(file != nullptr);
    FUZZ_CHECK(std::fwrite(header.data(), 1, header.size(), file.get()) == header.size());
    kipp::StringConsole console;
    kipp::BitIO<kipp::kEncoderBufferSize> out(console);
    FUZZ_CHECK(out.Start(file.get(), true, true) == 0);
    w.sizes.push_back(std::ftell(file.get()));
    for (const Field& field : fields) {
      FUZZ_CHECK(out.StreamOut(field.value, field.width) == 0);
      w.sizes.push_back(std::ftell(file.get()));
    }
    FUZZ_CHECK(out.End() == 0);
    FUZZ_CHECK(!out.writing());
    FUZZ_CHECK(console.text().empty());
  }
  w.file.assign(buffer, length);
  std::free(buffer);
  return w;
}

// The writer over the fields, up to the first marked to abandon when `abandon`; returns what
// its sink was handed. With a `place` of that many bytes, the writer writes in the memory that
// its sink fills.
std::string WriteLibrary(const std::string& header, const std::vector<Field>& fields, bool abandon,
                         std::size_t place = 0) {
  std::string handed;
  kipp::test::MemoryOutput memory(place);
  const kipp::Sink sink = place > 0 ? kipp::Sink{&kipp::test::MemoryOutput::Take, &memory}
                                    : kipp::Sink{&kipp::test::AppendToString, &handed};
  kipp::BitWriter writer(sink, {reinterpret_cast<const std::uint8_t*>(header.data()), header.size()},
                         std::span(memory.bytes).first(place));
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < fields.size();) {
    const Field& field = fields[i];
    if (abandon && field.abandon) break;
    // A run of fields of the same way, up to one to abandon at; cursors and bit strings of up
    // to 1024 fields, well within the room the writer keeps.
    std::size_t end = i + 1;
    if (field.way != Field::kPut) {
      while (end < fields.size() && end - i < 1024 && fields[end].way == field.way &&
             !(abandon && fields[end].abandon)) {
        ++end;
      }
    }
    if (field.way == Field::kPut) {
      FUZZ_CHECK(writer.Put(LowBits(field.value, field.width), field.width));
    } else if (field.way == Field::kCursor) {
      FUZZ_CHECK(writer.Room() >= 2 * (end - i) + 16);
      kipp::BitWriter::Cursor c = writer.Begin();
      for (std::size_t k = i; k < end; ++k) {
        if (fields[k].width > 0) kipp::BitWriter::Put(c, LowBits(fields[k].value, fields[k].width), fields[k].width);
      }
      FUZZ_CHECK(writer.Commit(c));
    } else {
      // Placeholder bits for those the writer holds, then the fields.
      Packer string;
      string.Put(0, writer.pending());
      for (std::size_t k = i; k < end; ++k) string.Put(LowBits(fields[k].value, fields[k].width), fields[k].width);
      std::string bytes = string.Bytes();
      bytes.push_back('\0');
      FUZZ_CHECK(writer.PutAligned(reinterpret_cast<std::uint8_t*>(bytes.data()), string.size()));
    }
    for (std::size_t k = i; k < end; ++k) bits += static_cast<std::uint64_t>(fields[k].width);
    FUZZ_CHECK(writer.bits() == bits && writer.pending() == static_cast<int>(bits % 8));
    i = end;
  }
  FUZZ_CHECK(abandon ? writer.Abandon() : writer.End());
  FUZZ_CHECK(!writer.failed());
  if (place > 0) {
    FUZZ_CHECK(memory.GuardsKept());
    handed = memory.Filled();
  }
  FUZZ_CHECK(writer.taken() + header.size() == handed.size() || (handed.empty() && header.empty()));
  return handed;
}

// One read of the literal stream: what it returned and stored, and its state after it.
struct Read {
  std::int16_t width;
  std::int16_t result;
  std::uint16_t value;
  std::int64_t taken;
  bool empty;
};

// The literal stream's reads of `bytes`: the widths given, then 16 bits until a read finds no
// bit, then 1 and 0; checked against the bits themselves and the read contract. Returns the
// reads and, through `loaded`, the bytes it loaded (the FILE's position after End).
std::vector<Read> ReadLiteral(const std::string& bytes, const std::vector<std::int16_t>& widths, long* loaded) {
  std::string copy = bytes;
  File file(fmemopen(copy.data(), copy.size(), "rb"));
  FUZZ_CHECK(file != nullptr);
  kipp::StringConsole console;
  kipp::BitIO<kipp::kDecoderBufferSize> in(console);
  FUZZ_CHECK(in.Start(file.get(), false, true) == 0);
  const std::size_t file_bits = bytes.size() * 8;
  std::size_t taken = 0;
  bool ran_dry = false;  // a call has found no bit left
  std::vector<Read> reads;
  auto take = [&](std::int16_t width) {
    std::uint16_t got = 0xFFFF;
    const std::int16_t n = in.StreamIn(&got, width);
    const std::size_t left = file_bits - taken;
    if (width == 0) {
      FUZZ_CHECK(n == 0 && got == 0);
    } else if (left > 0) {
      const auto expected = static_cast<std::int16_t>(left < static_cast<std::size_t>(width) ? left : width);
      FUZZ_CHECK(n == expected);
      FUZZ_CHECK(got == BitsAt(bytes, taken, expected));
      taken += static_cast<std::size_t>(expected);
    } else if (!ran_dry) {
      // The first call past the end gives 0, or -1 if the call that took the last bits already
      // found the end of the file; every later one gives -1.
      FUZZ_CHECK(n == 0 || n == -1);
      if (n == 0) FUZZ_CHECK(got == 0);
      ran_dry = true;
    } else {
      FUZZ_CHECK(n == -1);
    }
    FUZZ_CHECK(in.bits_taken() == static_cast<std::int64_t>(taken));
    reads.push_back({width, n, got, in.bits_taken(), in.empty()});
  };
  for (std::int16_t width : widths) take(width);
  while (!ran_dry) take(16);
  take(1);
  take(0);
  FUZZ_CHECK(in.End() == 0);
  *loaded = std::ftell(file.get());
  FUZZ_CHECK(console.text().empty());
  return reads;
}

// BitReader's reads of the same widths, with every byte known from the start, or with the
// bytes coming in parts as Settled asks for them.
void CheckReader(const std::string& bytes, const std::vector<Read>& reads, long loaded, const std::uint8_t* data,
                 std::size_t size, bool in_parts) {
  const auto* all = reinterpret_cast<const std::uint8_t*>(bytes.data());
  kipp::BitReader reader;
  std::uint64_t known = in_parts ? 0 : bytes.size();
  // The known bytes not yet dropped, in a buffer of their own so that a read past them is caught.
  std::vector<std::uint8_t> window;
  std::uint64_t origin = 0;
  std::size_t part = 0;
  auto reset = [&] {
    origin = reader.taken() / 8;
    window.assign(all + origin, all + known);
    reader.Reset(window.data(), origin, known - origin, known == bytes.size(), reader.taken(), reader.empty());
  };
  reset();
  for (const Read& read : reads) {
    while (!reader.Settled(read.width)) {
      FUZZ_CHECK(known < bytes.size());
      known = std::min<std::uint64_t>(bytes.size(), known + 1 + (size == 0 ? 0 : data[part++ % size] % 8));
      reset();
    }
    std::uint16_t got = 0xFFFF;
    const int n = reader.StreamIn(&got, read.width);
    FUZZ_CHECK(n == read.result);
    if (n >= 0) FUZZ_CHECK(got == read.value);
    FUZZ_CHECK(reader.taken() == static_cast<std::uint64_t>(read.taken));
    FUZZ_CHECK(reader.empty() == read.empty);
    if (in_parts && known > 0) reset();
  }
  // The literal stream stands behind the last byte it loaded.
  FUZZ_CHECK((reader.taken() + 7) / 8 == static_cast<std::uint64_t>(loaded));
  FUZZ_CHECK(static_cast<std::size_t>(loaded) == bytes.size() && reader.at_end_loaded());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<Field> fields;
  std::vector<std::int16_t> own_widths;
  for (std::size_t i = 0; i + 3 <= size; i += 3) {
    const int c = data[i + 2];
    const int q = c / 17;
    const Field::Way way = q >= 12 && q <= 14 ? Field::kAligned : (q >= 8 && q <= 11 ? Field::kCursor : Field::kPut);
    fields.push_back(
        {static_cast<std::uint16_t>(data[i] | data[i + 1] << 8), static_cast<std::int16_t>(c % 17), way, q == 15});
    own_widths.push_back(static_cast<std::int16_t>(data[i + 1] % 17));
  }
  std::string header(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, kipp::kHeaderSize));
  header.resize(kipp::kHeaderSize, '\0');
  const bool abandon = size % 3 == 2;

  // Write.
  const LiteralWrite literal = WriteLiteral(header, fields);
  Packer packer;
  for (const Field& field : fields) packer.Put(LowBits(field.value, field.width), field.width);
  FUZZ_CHECK(literal.file == header + packer.Bytes());
  std::size_t stop = fields.size();
  if (abandon) {
    stop = 0;
    while (stop < fields.size() && !fields[stop].abandon) ++stop;
  }
  const std::string handed = WriteLibrary(header, fields, abandon);
  // Written in a place large enough for the stream, whose last 128 KiB the writer leaves for a
  // buffer of its own: the same bytes handed.
  const std::size_t place = kipp::kHeaderSize + kipp::BitWriter::kMinRoom + kipp::BitWriter::kSlack +
                            8 * std::size_t{size > 0 ? data[0] : 0u} +
                            (2 * fields.size() > kipp::BitWriter::kMinRoom ? 2 * fields.size() : 0);
  FUZZ_CHECK(WriteLibrary(header, fields, abandon, place) == handed);
  if (abandon) {
    // The header and the complete blocks the literal stream had written by then.
    const auto written = static_cast<std::size_t>(literal.sizes[stop]);
    FUZZ_CHECK((written - header.size()) % kipp::kEncoderBufferSize == 0);
    FUZZ_CHECK(handed == literal.file.substr(0, written));
  } else {
    FUZZ_CHECK(handed == literal.file);
  }

  // Read the stream's bytes back.
  const std::string bytes = handed.substr(header.size());
  if (bytes.empty()) {
    // The literal stream cannot start on an empty file, and says nothing.
    File file(fmemopen(const_cast<char*>(header.data()), 0, "rb"));
    FUZZ_CHECK(file != nullptr);
    kipp::StringConsole console;
    kipp::BitIO<kipp::kDecoderBufferSize> in(console);
    FUZZ_CHECK(in.Start(file.get(), false, false) == 1);
    FUZZ_CHECK(console.text().empty());
    return 0;
  }
  std::vector<std::int16_t> widths;
  if (size % 2 == 1) {
    widths = own_widths;
  } else {
    for (std::size_t k = 0; k < stop; ++k) widths.push_back(fields[k].width);
  }
  long loaded = 0;
  const std::vector<Read> reads = ReadLiteral(bytes, widths, &loaded);
  CheckReader(bytes, reads, loaded, data, size, false);
  CheckReader(bytes, reads, loaded, data, size, true);
  return 0;
}

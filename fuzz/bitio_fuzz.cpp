// SPDX-License-Identifier: MIT
// The bit stream: arbitrary fields written with the encoder's BitIO<100> and read back with the
// decoder's BitIO<1024>.
//
// Input: groups of three bytes, one field each: the value (low byte first) and a byte whose
// remainder by 17 is the width, 0 to 16. The file written must hold exactly the bytes of a plain
// bit-by-bit packer. The read pass takes the file in pieces of the written widths, or, when the
// input's length is odd, of widths of its own (the value's high byte modulo 17), and each piece
// must be the next bits of the file, up to its end, then the end as the read contract gives it.
// No call may print a message.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/archive.h"
#include "tests/reference/bitio.h"
#include "common/console.h"
#include "fuzz/check.h"
#include "tests/support/archive_builder.h"

namespace {

struct Field {
  std::uint16_t value;
  std::int16_t width;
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

std::string ReadAll(std::FILE* file) {
  std::string bytes;
  std::rewind(file);
  char block[4096];
  std::size_t n;
  while ((n = std::fread(block, 1, sizeof block, file)) > 0) bytes.append(block, n);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<Field> fields;
  std::vector<std::int16_t> read_widths;
  for (std::size_t i = 0; i + 3 <= size; i += 3) {
    fields.push_back({static_cast<std::uint16_t>(data[i] | data[i + 1] << 8), static_cast<std::int16_t>(data[i + 2] % 17)});
    read_widths.push_back(static_cast<std::int16_t>(size % 2 == 1 ? data[i + 1] % 17 : data[i + 2] % 17));
  }

  // One file for all runs, emptied each time.
  static std::FILE* file = std::tmpfile();
  FUZZ_CHECK(file != nullptr);
  std::rewind(file);
  FUZZ_CHECK(ftruncate(fileno(file), 0) == 0);

  kipp::StringConsole console;
  kipp::BitIO<kipp::kEncoderBufferSize> out(console);
  FUZZ_CHECK(out.Start(file, true, true) == 0);
  kipp::test::BitWriter packer;
  std::size_t total_bits = 0;
  for (const Field& field : fields) {
    FUZZ_CHECK(out.StreamOut(field.value, field.width) == 0);
    packer.Put(LowBits(field.value, field.width), field.width);
    total_bits += static_cast<std::size_t>(field.width);
  }
  FUZZ_CHECK(out.End() == 0);
  FUZZ_CHECK(!out.writing());
  FUZZ_CHECK(std::fflush(file) == 0);
  const std::string bytes = ReadAll(file);
  FUZZ_CHECK(bytes == packer.Bytes());
  FUZZ_CHECK(bytes.size() == (total_bits + 7) / 8);

  std::rewind(file);
  kipp::BitIO<kipp::kDecoderBufferSize> in(console);
  if (bytes.empty()) {
    FUZZ_CHECK(in.Start(file, false, false) == 1);
    FUZZ_CHECK(console.text().empty());
    return 0;
  }
  FUZZ_CHECK(in.Start(file, false, true) == 0);
  const std::size_t file_bits = bytes.size() * 8;
  std::size_t taken = 0;
  bool ran_dry = false;  // a call has found no bit left
  auto take = [&](std::int16_t width) {
    std::uint16_t got = 0xFFFF;
    std::int16_t n = in.StreamIn(&got, width);
    std::size_t left = file_bits - taken;
    if (width == 0) {
      FUZZ_CHECK(n == 0 && got == 0);
    } else if (left > 0) {
      std::int16_t expected = static_cast<std::int16_t>(left < static_cast<std::size_t>(width) ? left : width);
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
  };
  for (std::int16_t width : read_widths) take(width);
  while (!ran_dry) take(16);
  take(1);
  take(0);
  FUZZ_CHECK(in.End() == 0);
  FUZZ_CHECK(std::ftell(file) == static_cast<long>(bytes.size()));
  FUZZ_CHECK(console.text().empty());
  return 0;
}

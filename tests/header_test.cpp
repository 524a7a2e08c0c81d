// SPDX-License-Identifier: MIT
// The archive's header: the one writer and the one reader, and what the decoder's info and
// kipp_read_header give of a header cut short.
#include "lib/common/header.h"

#include <gtest/gtest.h>

#include <string>

#include "kipp.h"

namespace kipp {
namespace {

std::string Written(std::uint32_t data_bits, unsigned entries) {
  std::uint8_t bytes[kHeaderSize];
  WriteHeader(bytes, data_bits, entries);
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

Header Read(const std::string& bytes) {
  return ReadHeader(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

TEST(Header, WrittenAsTheLayoutSays) {
  EXPECT_EQ(Written(3, 2), std::string("ZEPR\x03\0\0\0\x01", 9));
  EXPECT_EQ(Written(0x04030201, 256), std::string("ZEPR\x01\x02\x03\x04\xFF", 9));
  for (const auto& [bits, entries] : {std::pair{0u, 1u}, {0xFFFFFFFFu, 256u}, {12345u, 17u}}) {
    const Header header = Read(Written(bits, entries));
    EXPECT_TRUE(header.magic && header.complete);
    EXPECT_EQ(header.data_bits, bits);
    EXPECT_EQ(header.entries, entries);
  }
}

// Each field as far as the bytes go; the magic compared whole, a zero byte among it too.
TEST(Header, ReadAsFarAsTheBytesGo) {
  struct Case {
    std::string bytes;
    bool magic, complete;
    std::uint32_t data_bits;
    unsigned entries;
  } cases[] = {
      {"", false, false, 0, 0},
      {"ZEP", false, false, 0, 0},
      {std::string("ZEP\0", 4), false, false, 0, 0},
      {"zepr\x03", false, false, 0, 0},
      {"ZEPR", true, false, 0, 0},
      {"ZEPR\x01\x02", true, false, 0x0201, 0},
      {"ZEPR\x01\x02\x03\x04", true, false, 0x04030201, 0},
      {std::string("ZEPR\x01\0\0\0\0", 9), true, true, 1, 1},
      {std::string("ZEPR\x01\0\0\0\x07trailing", 17), true, true, 1, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    const Header header = Read(c.bytes);
    EXPECT_EQ(header.magic, c.magic);
    EXPECT_EQ(header.complete, c.complete);
    EXPECT_EQ(header.data_bits, c.data_bits);
    EXPECT_EQ(header.entries, c.entries);

    kipp_header read{7, 7};
    EXPECT_EQ(kipp_read_header(c.bytes.data(), c.bytes.size(), &read), c.complete ? KIPP_OK : KIPP_ERROR_NOT_ARCHIVE);
    if (c.complete) {
      EXPECT_EQ(read.data_bits, c.data_bits);
    }

    // The decoder's info while the header is incomplete, and once it is whole.
    if (c.bytes.size() > kHeaderSize) continue;
    kipp_decoder* decoder = kipp_decoder_create(1);
    const kipp_status status = kipp_decoder_update(decoder, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(status, !c.magic && c.bytes.size() >= kMagicSize ? KIPP_ERROR_NOT_ARCHIVE : KIPP_OK);
    kipp_decoder_info info;
    kipp_decoder_get_info(decoder, &info);
    EXPECT_EQ(info.header_read, c.complete);
    if (c.magic) {
      EXPECT_EQ(info.data_bits, c.data_bits);
      EXPECT_EQ(info.entries, c.entries);
    }
    kipp_decoder_free(decoder);
  }
}

}  // namespace
}  // namespace kipp

// SPDX-License-Identifier: MIT
// The library's decoder fed an archive in pieces (kipp_decoder_update, kipp_decoder_finish):
// whatever the pieces' size, it must restore the bytes of the whole archive in memory
// (kipp_decompress) and end with the same status, on valid archives and on archives that end
// or fail in each of its parts. Pieces that end inside the header and inside the code table
// make the phases wait for more bytes, which they report to the decoder by a status of their
// own: that status must be a value that a kipp_status can hold.
#include <gtest/gtest.h>
#include <kipp.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/reference/literal_decoder.h"
#include "tests/support/archive_builder.h"
#include "tests/support/string_sink.h"

namespace kipp::test {
namespace {

struct Restored {
  kipp_status status;
  std::string bytes;
};

Restored InPieces(const std::string& archive, std::size_t piece) {
  Restored r{KIPP_OK, ""};
  kipp_decoder* decoder = kipp_decoder_create(1);
  EXPECT_NE(decoder, nullptr);
  kipp_decoder_set_sink(decoder, &AppendToString, &r.bytes);
  for (std::size_t at = 0; at < archive.size() && r.status == KIPP_OK; at += piece) {
    r.status = kipp_decoder_update(decoder, archive.data() + at, std::min(piece, archive.size() - at));
  }
  const kipp_status finished = kipp_decoder_finish(decoder);
  if (r.status == KIPP_OK) r.status = finished;
  kipp_decoder_free(decoder);
  return r;
}

Restored Whole(const std::string& archive) {
  std::vector<char> out(8 * archive.size() + 1);
  std::size_t written = 0;
  const kipp_status status = kipp_decompress(archive.data(), archive.size(), out.data(), out.size(), &written, 1);
  return {status, std::string(out.data(), written)};
}

std::string Text(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; text.size() < n; ++i) text += "the quick brown fox " + std::to_string(i * i % 97) + "\n";
  return text.substr(0, n);
}

std::string Compressed(const std::string& input) {
  std::vector<char> archive(kipp_compress_bound(input.size()));
  std::size_t written = 0;
  EXPECT_EQ(kipp_compress(input.data(), input.size(), archive.data(), archive.size(), &written, 1), KIPP_OK);
  return std::string(archive.data(), written);
}

struct PiecesCase {
  const char* name;
  std::string archive;
  kipp_status status;
};

std::vector<PiecesCase> Cases() {
  const ArchiveBuilder small = ArchiveBuilder().Entry('c', "0").Entry('a', "11").Entry('b', "10").Input("aabbccc");
  const std::string text = Compressed(Text(20000));
  return {
      {"valid", small.Build(), KIPP_OK},
      {"empty_input", Compressed(""), KIPP_OK},
      {"text_of_20000_bytes", text, KIPP_OK},
      {"cut_in_the_magic", small.Build().substr(0, 3), KIPP_ERROR_NOT_ARCHIVE},
      {"cut_in_the_header", small.Build().substr(0, 7), KIPP_ERROR_NOT_ARCHIVE},
      {"header_alone", small.Build().substr(0, 9), KIPP_ERROR_TRUNCATED},
      {"cut_in_the_table", small.Build().substr(0, 12), KIPP_ERROR_TRUNCATED},
      {"cut_in_the_data", text.substr(0, text.size() - 100), KIPP_ERROR_TRUNCATED},
      {"wrong_magic", ArchiveBuilder(small).Magic("ZEPX").Build(), KIPP_ERROR_NOT_ARCHIVE},
      {"code_of_17_bits", ArchiveBuilder().Entry('a', 17, 0).Bits("0").Build(), KIPP_ERROR_BAD_TABLE},
      {"bits_that_begin_no_code", ArchiveBuilder().Entry('a', "00").Entry('b', "01").Bits("00 01 11 00").Build(),
       KIPP_ERROR_NO_MATCH},
  };
}

TEST(StreamingDecoder, PiecesOfAnySizeRestoreWhatTheWholeArchiveRestores) {
  for (const PiecesCase& c : Cases()) {
    const Restored whole = Whole(c.archive);
    EXPECT_EQ(whole.status, c.status) << c.name;
    // The bytes are those the literal reference restores, also before a failure.
    EXPECT_TRUE(whole.bytes == reference::ReferenceDecode(c.archive).output) << c.name;
    for (std::size_t piece : {1, 2, 3, 5, 8, 9, 10, 13, 64, 1000, 1 << 16}) {
      const Restored got = InPieces(c.archive, piece);
      EXPECT_EQ(got.status, whole.status) << c.name << ", pieces of " << piece;
      EXPECT_TRUE(got.bytes == whole.bytes) << c.name << ", pieces of " << piece << ": " << got.bytes.size()
                                            << " bytes, " << whole.bytes.size() << " whole";
    }
  }
}

}  // namespace
}  // namespace kipp::test

// SPDX-License-Identifier: MIT
// The check trailer through the library: its bytes for known inputs, on one thread and across
// the encoder's slices; readers that ignore it (the literal reference decoder) restore the same
// bytes; every way of decoding checks it, and finds a flip in the data, the table, the size or
// the CRC; bytes after an archive that are not exactly one trailer are ignored as before; the
// bounds.
#include <gtest/gtest.h>
#include <kipp.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/common/callbacks.h"
#include "lib/common/crc32c.h"
#include "lib/common/trailer.h"
#include "lib/decode/decoder.h"
#include "tests/reference/literal_decoder.h"
#include "tests/support/corpus.h"
#include "tests/support/random.h"
#include "tests/support/run.h"
#include "tests/support/string_sink.h"

namespace kipp::test {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The input, read through the encoder's callback, so that a large one is coded in slices.
struct StringInput {
  const std::string& bytes;
  static std::int64_t Read(void* opaque, void* buffer, std::size_t n, std::uint64_t offset) {
    const std::string& s = static_cast<StringInput*>(opaque)->bytes;
    if (offset >= s.size()) return 0;
    const std::size_t got = std::min<std::size_t>(n, s.size() - static_cast<std::size_t>(offset));
    std::memcpy(buffer, s.data() + offset, got);
    return static_cast<std::int64_t>(got);
  }
};

// The archive of `input` from the streaming encoder, with or without a trailer.
std::string Encode(const std::string& input, bool check, unsigned threads = 1) {
  kipp_encoder* encoder = kipp_encoder_create(threads);
  std::string archive;
  StringInput source{input};
  EXPECT_EQ(kipp_encoder_set_sink(encoder, &AppendToString, &archive), KIPP_OK);
  EXPECT_EQ(kipp_encoder_set_check(encoder, check), KIPP_OK);
  EXPECT_EQ(kipp_encoder_count_from(encoder, &StringInput::Read, &source), KIPP_OK);
  EXPECT_EQ(kipp_encoder_build(encoder), KIPP_OK);
  EXPECT_EQ(kipp_encoder_code_from(encoder, &StringInput::Read, &source), KIPP_OK);
  kipp_encoder_free(encoder);
  return archive;
}

std::string Le(std::uint64_t value, int bytes) {
  std::string s;
  for (int k = 0; k < bytes; ++k) s += static_cast<char>(value >> (8 * k));
  return s;
}

std::string TrailerOf(const std::string& input) {
  const auto crc = Crc32c(0, reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  return "ZCHK" + Le(input.size(), 8) + Le(crc, 4);
}

// What a decoding gave: its status, the bytes, and the trailer it found.
struct Decoded {
  kipp_status status;
  std::string bytes;
  kipp_decoder_check check{};
};

enum class Way { kOneShot, kRunFrom, kPieces, kOneByteAtATime };
constexpr Way kWays[] = {Way::kOneShot, Way::kRunFrom, Way::kPieces, Way::kOneByteAtATime};
const char* Name(Way way) {
  switch (way) {
    case Way::kOneShot:
      return "kipp_decompress";
    case Way::kRunFrom:
      return "kipp_decoder_run_from";
    case Way::kPieces:
      return "kipp_decoder_update, pieces of 1000";
    case Way::kOneByteAtATime:
      return "kipp_decoder_update, bytes";
  }
  return "";
}

Decoded Decode(const std::string& archive, Way way, unsigned threads = 1) {
  Decoded d{KIPP_OK, {}};
  if (way == Way::kOneShot) {
    std::uint64_t bound = 0;
    EXPECT_EQ(kipp_decompress_bound(archive.data(), archive.size(), &bound), KIPP_OK);
    d.bytes.resize(bound);
    std::size_t written = 0;
    d.status = kipp_decompress(archive.data(), archive.size(), d.bytes.data(), d.bytes.size(), &written, threads);
    d.bytes.resize(written);
    return d;
  }
  kipp_decoder* decoder = kipp_decoder_create(threads);
  kipp_decoder_set_sink(decoder, &AppendToString, &d.bytes);
  if (way == Way::kRunFrom) {
    StringInput source{archive};
    d.status = kipp_decoder_run_from(decoder, &StringInput::Read, &source);
  } else {
    const std::size_t piece = way == Way::kPieces ? 1000 : 1;
    for (std::size_t at = 0; at < archive.size() && d.status == KIPP_OK; at += piece) {
      d.status = kipp_decoder_update(decoder, archive.data() + at, std::min(piece, archive.size() - at));
    }
    if (d.status == KIPP_OK) d.status = kipp_decoder_finish(decoder);
  }
  kipp_decoder_get_check(decoder, &d.check);
  kipp_decoder_free(decoder);
  return d;
}

TEST(CheckTrailer, BytesForKnownInputs) {
  // The empty input: its 12-byte archive, then a size of 0 and the CRC of no bytes, 0.
  EXPECT_EQ(Encode("", true), std::string("ZEPR\0\0\0\0\0\0\x01\0", 12) + "ZCHK" + std::string(12, '\0'));
  // One byte: CRC-32C("a") = 0xC1D04330.
  EXPECT_EQ(Encode("a", true), Encode("a", false) + "ZCHK" + Le(1, 8) + Le(0xC1D04330u, 4));
  EXPECT_EQ(TrailerOf("123456789").substr(12), Le(0xE3069283u, 4));
  // The example of the format's description: "aab" in 14 bytes, then its trailer.
  EXPECT_EQ(Encode("aab", true), std::string("ZEPR\x03\0\0\0\x01\x61\x01\xB1\0\xB0", 14) + "ZCHK" + Le(3, 8) +
                                     std::string("\x2D\x14\xC7\xF0", 4));
  // A corpus file: alice29.txt, 152089 bytes.
  TempDir dir;
  ASSERT_TRUE(UnpackCorpus("cantrbry", dir.path()));
  const std::string alice = ReadFile(dir / "alice29.txt");
  ASSERT_EQ(alice.size(), 152089u);
  EXPECT_EQ(Encode(alice, true), Encode(alice, false) + "ZCHK" + Le(152089, 8) + Le(0xEBD73954u, 4));
  // Without the check, the archive the encoder has always written; kipp_compress writes none.
  const std::string text = RandomText(300000, 1);
  EXPECT_EQ(Encode(text, true), Encode(text, false) + TrailerOf(text));
  std::string archive(kipp_compress_bound(text.size()), '\0');
  std::size_t written = 0;
  ASSERT_EQ(kipp_compress(text.data(), text.size(), archive.data(), archive.size(), &written, 1), KIPP_OK);
  EXPECT_EQ(archive.substr(0, written), Encode(text, false));
}

TEST(CheckTrailer, SlicesCodedOnThreadsGiveTheOneThreadCrc) {
  // The sizes at which the coding pass cuts its input into slices of 1 MiB, with one over.
  for (std::size_t size : {4 * kMiB, 4 * kMiB + 1, 5 * kMiB + 3}) {
    SCOPED_TRACE(size);
    const std::string input = RandomText(size, size);
    const std::string one = Encode(input, true, 1);
    ASSERT_EQ(one.substr(one.size() - 16), TrailerOf(input));
    for (unsigned threads : {2u, 3u, 8u}) EXPECT_EQ(Encode(input, true, threads), one) << threads << " threads";
  }
}

TEST(CheckTrailer, ReadersThatIgnoreItRestoreTheSameBytes) {
  for (const std::string& input : {std::string(), std::string("a"), RandomText(20000, 2)}) {
    const std::string checked = Encode(input, true);
    const reference::DecodeOutcome outcome = reference::ReferenceDecode(checked);
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.output, input);
    EXPECT_EQ(outcome.console, reference::ReferenceDecode(Encode(input, false)).console);
  }
}

TEST(CheckTrailer, EveryWayChecksIt) {
  const std::string input = RandomText(200000, 3);
  const std::string checked = Encode(input, true);
  for (Way way : kWays) {
    SCOPED_TRACE(Name(way));
    const Decoded d = Decode(checked, way);
    EXPECT_EQ(d.status, KIPP_OK);
    EXPECT_EQ(d.bytes, input);
    if (way != Way::kOneShot) {
      EXPECT_TRUE(d.check.present);
      EXPECT_EQ(d.check.size, input.size());
    }
    const Decoded plain = Decode(Encode(input, false), way);
    EXPECT_EQ(plain.status, KIPP_OK);
    EXPECT_FALSE(plain.check.present);
  }
}

// One bit of the checked archive of `input` flipped, and what a decoder must then report.
struct Flip {
  const char* what;
  std::size_t byte;  // from the archive's start, or back from its end
  bool from_end;
  int bit;
  std::vector<kipp_status> found;  // any of these
};

TEST(CheckTrailer, FlipsAreFound) {
  const std::string input = RandomText(300000, 4);
  const std::string checked = Encode(input, true);
  const std::vector<Flip> flips = {
      {"data, middle", 100000, false, 3, {KIPP_ERROR_CHECK, KIPP_ERROR_NO_MATCH}},
      {"data, last byte", 17, true, 7, {KIPP_ERROR_CHECK, KIPP_ERROR_NO_MATCH}},
      {"table, a symbol", 9, false, 0, {KIPP_ERROR_CHECK}},
      {"trailer, size", 12, true, 0, {KIPP_ERROR_CHECK}},
      {"trailer, size's top byte", 5, true, 7, {KIPP_ERROR_CHECK}},
      {"trailer, crc", 4, true, 2, {KIPP_ERROR_CHECK}},
      {"trailer, crc's last byte", 1, true, 7, {KIPP_ERROR_CHECK}},
  };
  for (const Flip& flip : flips) {
    std::string damaged = checked;
    damaged[flip.from_end ? damaged.size() - flip.byte : flip.byte] ^= static_cast<char>(1 << flip.bit);
    for (Way way : kWays) {
      SCOPED_TRACE(std::string(flip.what) + ", " + Name(way));
      const Decoded d = Decode(damaged, way);
      EXPECT_NE(std::find(flip.found.begin(), flip.found.end(), d.status), flip.found.end())
          << kipp_status_string(d.status);
    }
  }
}

TEST(CheckTrailer, BytesThatAreNoTrailerAreIgnored) {
  const std::string input = RandomText(50000, 5);
  const std::string archive = Encode(input, false);
  const std::string trailer = TrailerOf(input);
  std::string wrong_size = trailer;
  wrong_size[4] ^= 1;
  const struct {
    const char* what;
    std::string after;
  } cases[] = {
      {"one byte", "\n"},
      {"fifteen bytes of a trailer", trailer.substr(0, 15)},
      {"a trailer and a byte", trailer + "x"},
      {"another magic", "ZCHQ" + trailer.substr(4)},
      {"the magic in lower case", "zchk" + trailer.substr(4)},
      {"two trailers", trailer + trailer},
      {"a wrong trailer then a right one", wrong_size + trailer},
  };
  for (const auto& c : cases) {
    for (Way way : kWays) {
      SCOPED_TRACE(std::string(c.what) + ", " + Name(way));
      const Decoded d = Decode(archive + c.after, way);
      EXPECT_EQ(d.status, KIPP_OK);
      EXPECT_EQ(d.bytes, input);
      EXPECT_FALSE(d.check.present);
    }
  }
}

TEST(CheckTrailer, ChecksOnEveryNumberOfThreads) {
  // Large enough for the decoders' stretches on several threads.
  const std::string input = RandomText(12 * kMiB + 5, 6);
  const std::string checked = Encode(input, true, 0);
  std::string damaged = checked;
  damaged[damaged.size() - 3] ^= 0x10;  // the CRC
  for (unsigned threads : {1u, 2u, 4u, 0u}) {
    for (Way way : {Way::kOneShot, Way::kRunFrom, Way::kPieces}) {
      SCOPED_TRACE(std::string(Name(way)) + ", threads " + std::to_string(threads));
      const Decoded d = Decode(checked, way, threads);
      EXPECT_EQ(d.status, KIPP_OK);
      EXPECT_TRUE(d.bytes == input);
      EXPECT_EQ(Decode(damaged, way, threads).status, KIPP_ERROR_CHECK);
    }
  }
}

// The decoder's slices on several threads, each slice's CRC computed by its thread and joined
// in order, give the one-thread CRC: small archives split too, with codes whose lengths make
// the slices fall into step at different places (or not at all, and be decoded again).
TEST(CheckTrailer, SlicesDecodedOnThreadsGiveTheOneThreadCrc) {
  SplitMix64 random(12);
  std::vector<std::string> inputs = {RandomText(300000, 8), RandomText(70000, 9)};
  std::string uniform(200000, '\0'), skewed(200000, '\0');
  for (char& c : uniform) c = static_cast<char>(random.Next());  // codes of 8 bits alone
  for (char& c : skewed) c = static_cast<char>(random.Chance(1, 50) ? random.Below(256) : random.Below(3));
  inputs.push_back(uniform);
  inputs.push_back(skewed);
  for (const std::string& input : inputs) {
    const std::string archive = Encode(input, true);
    std::string damaged = archive;
    damaged[damaged.size() - 2] ^= 0x01;
    for (unsigned threads : {2u, 3u, 8u}) {
      SCOPED_TRACE(std::to_string(input.size()) + " bytes, " + std::to_string(threads) + " threads");
      for (const std::string* a : std::vector<const std::string*>{&archive, &damaged}) {
        const kipp_status expected = a == &archive ? KIPP_OK : KIPP_ERROR_CHECK;
        Decoder::Options options{threads, false};
        options.split_from_bits = 0;
        // Read from memory into a sink, into memory, and in pieces.
        {
          Decoder decoder(options);
          std::string out;
          decoder.SetSink({&AppendToString, &out});
          MemorySource source(reinterpret_cast<const std::uint8_t*>(a->data()), a->size());
          EXPECT_EQ(decoder.RunFrom(source), expected);
          EXPECT_TRUE(out == input);
        }
        {
          Decoder decoder(options);
          std::string out(input.size(), '\0');
          decoder.SetMemoryOutput(reinterpret_cast<std::uint8_t*>(out.data()), out.size());
          MemorySource source(reinterpret_cast<const std::uint8_t*>(a->data()), a->size());
          EXPECT_EQ(decoder.RunFrom(source), expected);
          EXPECT_TRUE(out == input);
        }
        {
          Decoder decoder(options);
          std::string out;
          decoder.SetSink({&AppendToString, &out});
          kipp_status status = KIPP_OK;
          for (std::size_t at = 0; at < a->size() && status == KIPP_OK; at += 40000) {
            status = decoder.Update(
                {reinterpret_cast<const std::uint8_t*>(a->data()) + at, std::min<std::size_t>(40000, a->size() - at)});
          }
          if (status == KIPP_OK) status = decoder.Finish();
          EXPECT_EQ(status, expected);
          EXPECT_TRUE(out == input);
        }
      }
    }
  }
}

// A read of the bytes after the archive that fails when it is first tried, before the data, is
// tried again at the end: the trailer is checked all the same; failing again, it fails the
// run, once every byte has been restored.
TEST(CheckTrailer, AFailedReadOfTheTrailerIsTriedAgainAtTheEnd) {
  struct Flaky {
    const std::string& bytes;
    std::uint64_t end;  // the archive's
    int failures;       // of the reads from `end`, those that fail
    static std::int64_t Read(void* opaque, void* buffer, std::size_t n, std::uint64_t offset) {
      auto* self = static_cast<Flaky*>(opaque);
      if (offset == self->end && self->failures > 0) {
        --self->failures;
        return -1;
      }
      StringInput input{self->bytes};
      return StringInput::Read(&input, buffer, n, offset);
    }
  };
  const std::string input = RandomText(100000, 13);
  std::string damaged = Encode(input, true);
  const std::uint64_t end = damaged.size() - kTrailerSize;
  damaged.back() ^= 1;
  for (int failures : {1, 2}) {
    SCOPED_TRACE(failures);
    Flaky source{damaged, end, failures};
    kipp_decoder* decoder = kipp_decoder_create(1);
    std::string out;
    kipp_decoder_set_sink(decoder, &AppendToString, &out);
    EXPECT_EQ(kipp_decoder_run_from(decoder, &Flaky::Read, &source),
              failures == 1 ? KIPP_ERROR_CHECK : KIPP_ERROR_READ);
    EXPECT_TRUE(out == input);
    kipp_decoder_free(decoder);
  }
}

// A kept encoder set to check writes the trailer in each of its one-shot calls, and keeps the
// setting over a reset; a kept decoder checks each archive, whatever the one before it was.
TEST(CheckTrailer, KeptCodersCheckEveryArchive) {
  kipp_encoder* encoder = kipp_encoder_create(1);
  ASSERT_EQ(kipp_encoder_set_check(encoder, 1), KIPP_OK);
  kipp_decoder* decoder = kipp_decoder_create(1);
  for (const std::string& input : {std::string("abc"), RandomText(50000, 14), std::string()}) {
    std::string archive(kipp_compress_bound(input.size()), '\0');
    std::size_t written = 0;
    ASSERT_EQ(kipp_encoder_compress(encoder, input.data(), input.size(), archive.data(), archive.size(), &written),
              KIPP_OK);
    archive.resize(written);
    EXPECT_EQ(archive, Encode(input, false) + TrailerOf(input));
    std::string damaged = archive;
    damaged.back() ^= 1;
    std::string out(input.size(), '\0');
    for (const std::string* a : std::vector<const std::string*>{&damaged, &archive, &damaged}) {
      EXPECT_EQ(kipp_decoder_decompress(decoder, a->data(), a->size(), out.data(), out.size(), &written),
                a == &archive ? KIPP_OK : KIPP_ERROR_CHECK);
      EXPECT_TRUE(out == input);
    }
    ASSERT_EQ(kipp_encoder_reset(encoder), KIPP_OK);
  }
  kipp_decoder_free(decoder);
  kipp_encoder_free(encoder);
}

TEST(CheckTrailer, Bounds) {
  EXPECT_GE(kipp_compress_bound(0), Encode("", true).size());
  for (std::size_t size : {1u, 2u, 255u, 256u, 257u, 5000u}) {
    SplitMix64 random(size);
    std::string input(size, '\0');
    for (char& c : input) c = static_cast<char>(random.Next());
    EXPECT_GE(kipp_compress_bound(size), Encode(input, true).size()) << size;
  }
  // The decompression bound: the trailer's size, not the header's data bits.
  const std::string input = RandomText(10000, 7);
  std::uint64_t bound = 0;
  const std::string plain = Encode(input, false);
  ASSERT_EQ(kipp_decompress_bound(plain.data(), plain.size(), &bound), KIPP_OK);
  EXPECT_GT(bound, input.size());
  const std::string checked = Encode(input, true);
  ASSERT_EQ(kipp_decompress_bound(checked.data(), checked.size(), &bound), KIPP_OK);
  EXPECT_EQ(bound, input.size());
  // A trailer that says fewer bytes than the archive restores: a buffer of its size fails the
  // check, not for want of room.
  std::string shorter = checked;
  shorter.replace(shorter.size() - 12, 8, Le(input.size() - 1, 8));
  ASSERT_EQ(kipp_decompress_bound(shorter.data(), shorter.size(), &bound), KIPP_OK);
  EXPECT_EQ(bound, input.size() - 1);
  EXPECT_EQ(Decode(shorter, Way::kOneShot).status, KIPP_ERROR_CHECK);
  // A trailer that says more than the header allows does not raise the bound.
  std::string larger = checked;
  larger.replace(larger.size() - 12, 8, Le(std::uint64_t{1} << 40, 8));
  ASSERT_EQ(kipp_decompress_bound(larger.data(), larger.size(), &bound), KIPP_OK);
  EXPECT_LT(bound, std::uint64_t{1} << 32);
  EXPECT_EQ(Decode(larger, Way::kOneShot).status, KIPP_ERROR_CHECK);
}

TEST(CheckTrailer, SetCheckDuringACodingPassIsRefused) {
  kipp_encoder* encoder = kipp_encoder_create(1);
  std::string archive;
  kipp_encoder_set_sink(encoder, &AppendToString, &archive);
  ASSERT_EQ(kipp_encoder_count(encoder, "abc", 3), KIPP_OK);
  ASSERT_EQ(kipp_encoder_build(encoder), KIPP_OK);
  ASSERT_EQ(kipp_encoder_set_check(encoder, 1), KIPP_OK);
  ASSERT_EQ(kipp_encoder_code(encoder, "ab", 2), KIPP_OK);
  EXPECT_EQ(kipp_encoder_set_check(encoder, 0), KIPP_ERROR_BAD_ARGUMENT);
  ASSERT_EQ(kipp_encoder_code(encoder, "c", 1), KIPP_OK);
  ASSERT_EQ(kipp_encoder_finish(encoder), KIPP_OK);
  EXPECT_EQ(archive.substr(archive.size() - 16), TrailerOf("abc"));
  EXPECT_EQ(kipp_encoder_set_check(nullptr, 1), KIPP_ERROR_BAD_ARGUMENT);
  kipp_encoder_free(encoder);
}

}  // namespace
}  // namespace kipp::test

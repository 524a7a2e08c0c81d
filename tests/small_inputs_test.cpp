// SPDX-License-Identifier: MIT
// Small inputs and coders used again:
//   - the one-shot calls on a kept coder (kipp_encoder_compress, kipp_decoder_decompress) give
//     the bytes and statuses of kipp_compress and kipp_decompress, input after input, after
//     failures too, and a reset coder streams as a new one does;
//   - the bounds: kipp_decompress_bound from the archive's size, kipp_compress_bound over the
//     inputs whose archives are the largest;
//   - the tables chosen by size: for each class of the rules (CodeTable::ChooseLookup,
//     ChooseTables), the fast paths give the plain paths' bytes, statuses and progress calls.
#include <gtest/gtest.h>
#include <kipp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "lib/common/callbacks.h"
#include "lib/decode/decoder.h"
#include "lib/decode/lookup_table.h"
#include "lib/encode/code_table.h"
#include "lib/encode/code_tree.h"
#include "lib/encode/encoder.h"
#include "tests/support/archive_builder.h"
#include "tests/support/random.h"
#include "tests/support/string_sink.h"

namespace kipp::test {
namespace {

std::string RandomBytes(std::size_t size, std::uint64_t seed, std::uint32_t values = 256) {
  SplitMix64 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random.Below(values));
  return bytes;
}

struct Result {
  kipp_status status;
  std::size_t written;
  std::string bytes;  // dst[0, written)

  bool operator==(const Result&) const = default;
};

void PrintTo(const Result& r, std::ostream* os) { *os << "status " << r.status << ", " << r.written << " bytes"; }

Result Fresh(const std::string& input, std::size_t capacity, unsigned threads) {
  std::string dst(capacity, '\0');
  Result r{KIPP_OK, 1, {}};
  r.status = kipp_compress(input.data(), input.size(), dst.data(), dst.size(), &r.written, threads);
  r.bytes = dst.substr(0, r.written);
  return r;
}

Result Kept(kipp_encoder* encoder, const std::string& input, std::size_t capacity) {
  std::string dst(capacity, '\0');
  Result r{KIPP_OK, 1, {}};
  r.status = kipp_encoder_compress(encoder, input.data(), input.size(), dst.data(), dst.size(), &r.written);
  r.bytes = dst.substr(0, r.written);
  return r;
}

Result FreshRestore(const std::string& archive, std::size_t capacity, unsigned threads) {
  std::string dst(capacity, '\0');
  Result r{KIPP_OK, 1, {}};
  r.status = kipp_decompress(archive.data(), archive.size(), dst.data(), dst.size(), &r.written, threads);
  r.bytes = dst.substr(0, r.written);
  return r;
}

Result KeptRestore(kipp_decoder* decoder, const std::string& archive, std::size_t capacity) {
  std::string dst(capacity, '\0');
  Result r{KIPP_OK, 1, {}};
  r.status = kipp_decoder_decompress(decoder, archive.data(), archive.size(), dst.data(), dst.size(), &r.written);
  r.bytes = dst.substr(0, r.written);
  return r;
}

std::string Archive(const std::string& input) {
  const Result r = Fresh(input, kipp_compress_bound(input.size()), 1);
  EXPECT_EQ(r.status, KIPP_OK);
  return r.bytes;
}

// Inputs of every size class of the tables, and the edges of the format: one after another
// on the same coder, so that each finds the state the one before left.
std::vector<std::string> Inputs() {
  std::string every;
  for (int v = 0; v < 256; ++v) every += static_cast<char>(v);
  return {"",
          RandomText(256, 1),
          "aab",
          std::string(100000, 'q'),
          every,
          RandomText(1024, 2),
          RandomBytes(4096, 3),
          RandomText(CodeTable::kPairsFrom - 1, 4),
          "",
          RandomText(CodeTable::kPairsFrom + 77, 5),
          RandomBytes(1000, 6, 3),
          RandomText(5 * (std::size_t{1} << 20) + 3, 7),  // coded in slices on several threads
          RandomText(3000, 8)};
}

// ---------------------------------------------------------------------------------------------
// Kept coders

TEST(KeptCoders, CompressGivesTheFreshCallsArchiveInputAfterInput) {
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    kipp_encoder* encoder = kipp_encoder_create(threads);
    const std::vector<std::string> inputs = Inputs();
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      SCOPED_TRACE("input " + std::to_string(k));
      const std::string& input = inputs[k];
      const std::size_t bound = kipp_compress_bound(input.size());
      EXPECT_EQ(Kept(encoder, input, bound), Fresh(input, bound, threads));
      // A buffer too small between two that fit: the failure is the fresh call's, and the
      // next call is whole again.
      const Result fits = Fresh(input, bound, 1);
      const std::size_t small = fits.written / 2;
      EXPECT_EQ(Kept(encoder, input, small), Fresh(input, small, threads));
      EXPECT_EQ(Kept(encoder, input, fits.written), fits);
    }
    kipp_encoder_free(encoder);
  }
}

TEST(KeptCoders, DecompressGivesTheFreshCallsBytesArchiveAfterArchive) {
  std::vector<std::string> archives;
  for (const std::string& input : Inputs()) archives.push_back(Archive(input));
  // Damaged archives: crafted ones of each failure, cut ones and ones with bits flipped.
  archives.push_back("ZEP");
  archives.push_back(ArchiveBuilder().Entry('a', 17, 1).Build());
  archives.push_back(ArchiveBuilder().Entry('a', "00").Entry('b', "01").Bits("00 01 11").Build());
  archives.push_back(ArchiveBuilder().Entry('a', 0, 0).Bits("1").Build());
  SplitMix64 random(9);
  const std::string text = Archive(RandomText(60000, 10));
  for (int k = 0; k < 4; ++k) {
    std::string flipped = text;
    flipped[9 + random.Below(static_cast<std::uint32_t>(text.size() - 9))] ^= static_cast<char>(1 << random.Below(8));
    archives.push_back(flipped);
    archives.push_back(text.substr(0, 9 + random.Below(static_cast<std::uint32_t>(text.size() - 9))));
    archives.push_back(text);
  }
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    kipp_decoder* decoder = kipp_decoder_create(threads);
    for (std::size_t k = 0; k < archives.size(); ++k) {
      SCOPED_TRACE("archive " + std::to_string(k));
      const std::string& archive = archives[k];
      std::uint64_t bound = 0;
      kipp_decompress_bound(archive.data(), archive.size(), &bound);
      const std::size_t room = static_cast<std::size_t>(bound);
      EXPECT_EQ(KeptRestore(decoder, archive, room), FreshRestore(archive, room, threads));
      EXPECT_EQ(KeptRestore(decoder, archive, room / 3), FreshRestore(archive, room / 3, threads));
    }
    kipp_decoder_free(decoder);
  }
}

// A sink whose room the test sets: takes what fits of each call.
struct Room {
  std::size_t left;
  std::string taken;
  static std::size_t Take(void* opaque, const void* data, std::size_t n) {
    auto* self = static_cast<Room*>(opaque);
    const std::size_t fit = std::min(n, self->left);
    self->taken.append(static_cast<const char*>(data), fit);
    self->left -= fit;
    return fit;
  }
};

std::uint64_t Record(void* opaque, std::uint64_t done, std::uint64_t) {
  static_cast<std::vector<std::uint64_t>*>(opaque)->push_back(done);
  return done + 999;
}

struct Streamed {
  kipp_status status;
  std::string sunk;
  std::vector<std::uint64_t> calls;
  bool operator==(const Streamed&) const = default;
};

void PrintTo(const Streamed& s, std::ostream* os) {
  *os << "status " << s.status << ", " << s.sunk.size() << " bytes sunk, " << s.calls.size() << " progress calls";
  if (!s.calls.empty()) *os << " (last " << s.calls.back() << ")";
}

// The streaming passes on `encoder`, whose sink and progress are `room` and `calls`.
kipp_status Stream(kipp_encoder* encoder, const std::string& input) {
  kipp_status status = kipp_encoder_count(encoder, input.data(), input.size());
  if (status == KIPP_OK) status = kipp_encoder_build(encoder);
  if (status == KIPP_OK) status = kipp_encoder_code(encoder, input.data(), input.size());
  if (status == KIPP_OK) status = kipp_encoder_finish(encoder);
  return status;
}

// A reset coder keeps its sink and progress callback, and streams what a new one streams:
// after a sink that failed, after a pass left half way, and after a one-shot call.
TEST(KeptCoders, AResetEncoderStreamsAsANewOne) {
  const std::string input = RandomText(300000, 11);
  const std::size_t archive = Archive(input).size();
  auto fresh = [&](std::size_t room) {
    Room sink{room, {}};
    Streamed s{KIPP_OK, {}, {}};
    kipp_encoder* encoder = kipp_encoder_create(1);
    kipp_encoder_set_sink(encoder, &Room::Take, &sink);
    kipp_encoder_set_progress(encoder, &Record, &s.calls);
    s.status = Stream(encoder, input);
    s.sunk = sink.taken;
    kipp_encoder_free(encoder);
    return s;
  };
  Room sink{0, {}};
  Streamed kept{KIPP_OK, {}, {}};
  kipp_encoder* encoder = kipp_encoder_create(1);
  kipp_encoder_set_sink(encoder, &Room::Take, &sink);
  kipp_encoder_set_progress(encoder, &Record, &kept.calls);
  auto again = [&](std::size_t room) {
    sink = {room, {}};
    kept.calls.clear();
    EXPECT_EQ(kipp_encoder_reset(encoder), KIPP_OK);
    kept.status = Stream(encoder, input);
    kept.sunk = sink.taken;
    return kept;
  };
  EXPECT_EQ(again(archive / 2), fresh(archive / 2)) << "a sink that fails";
  EXPECT_EQ(again(archive), fresh(archive)) << "after a sink that failed";
  // Half way: counted and built, never coded.
  EXPECT_EQ(kipp_encoder_reset(encoder), KIPP_OK);
  EXPECT_EQ(kipp_encoder_count(encoder, input.data(), input.size()), KIPP_OK);
  EXPECT_EQ(kipp_encoder_build(encoder), KIPP_OK);
  EXPECT_EQ(again(archive), fresh(archive)) << "after a pass left half way";
  // A failed coding pass: a byte without a code.
  sink = {archive, {}};
  EXPECT_EQ(kipp_encoder_reset(encoder), KIPP_OK);
  EXPECT_EQ(kipp_encoder_count(encoder, "ab", 2), KIPP_OK);
  EXPECT_EQ(kipp_encoder_build(encoder), KIPP_OK);
  EXPECT_EQ(kipp_encoder_code(encoder, "ac", 2), KIPP_ERROR_NO_MATCH);
  EXPECT_EQ(again(archive), fresh(archive)) << "after a failed pass";
  // A one-shot call does not hand the archive to the sink, and gives the sink back.
  std::string dst(kipp_compress_bound(input.size()), '\0');
  std::size_t written = 0;
  sink = {archive, {}};
  EXPECT_EQ(kipp_encoder_compress(encoder, input.data(), input.size(), dst.data(), dst.size(), &written), KIPP_OK);
  EXPECT_EQ(written, archive);
  EXPECT_TRUE(sink.taken.empty());
  EXPECT_EQ(again(archive), fresh(archive)) << "after a one-shot call";
  kipp_encoder_free(encoder);
}

TEST(KeptCoders, AResetDecoderRestoresAsANewOne) {
  const std::string input = RandomText(300000, 12);
  const std::string archive = Archive(input);
  auto run = [&](kipp_decoder* decoder, Room& sink, std::vector<std::uint64_t>& calls, std::size_t piece) {
    Streamed s{KIPP_OK, {}, {}};
    for (std::size_t at = 0; at < archive.size() && s.status == KIPP_OK; at += piece) {
      s.status = kipp_decoder_update(decoder, archive.data() + at, std::min(piece, archive.size() - at));
    }
    if (s.status == KIPP_OK) s.status = kipp_decoder_finish(decoder);
    s.sunk = sink.taken;
    s.calls = calls;
    return s;
  };
  auto fresh = [&](std::size_t room, std::size_t piece) {
    Room sink{room, {}};
    std::vector<std::uint64_t> calls;
    kipp_decoder* decoder = kipp_decoder_create(1);
    kipp_decoder_set_sink(decoder, &Room::Take, &sink);
    kipp_decoder_set_progress(decoder, &Record, &calls);
    Streamed s = run(decoder, sink, calls, piece);
    kipp_decoder_free(decoder);
    return s;
  };
  Room sink{0, {}};
  std::vector<std::uint64_t> calls;
  kipp_decoder* decoder = kipp_decoder_create(1);
  kipp_decoder_set_sink(decoder, &Room::Take, &sink);
  kipp_decoder_set_progress(decoder, &Record, &calls);
  auto again = [&](std::size_t room, std::size_t piece) {
    sink = {room, {}};
    calls.clear();
    EXPECT_EQ(kipp_decoder_reset(decoder), KIPP_OK);
    return run(decoder, sink, calls, piece);
  };
  EXPECT_EQ(again(input.size() / 2, 4096), fresh(input.size() / 2, 4096)) << "a sink that fails";
  EXPECT_EQ(again(input.size(), 4096), fresh(input.size(), 4096)) << "after a sink that failed";
  sink = {input.size(), {}};
  EXPECT_EQ(kipp_decoder_reset(decoder), KIPP_OK);
  EXPECT_EQ(kipp_decoder_update(decoder, archive.data(), archive.size() / 3), KIPP_OK);
  EXPECT_EQ(again(input.size(), 65536), fresh(input.size(), 65536)) << "after an archive left half way";
  EXPECT_EQ(kipp_decoder_reset(decoder), KIPP_OK);
  EXPECT_EQ(kipp_decoder_update(decoder, "ZEPX", 4), KIPP_ERROR_NOT_ARCHIVE);
  EXPECT_EQ(again(input.size(), 1000), fresh(input.size(), 1000)) << "after a failure";
  // A one-shot call restores into dst, not to the sink, and leaves nothing behind it.
  std::string dst(input.size(), '\0');
  std::size_t written = 0;
  sink = {input.size(), {}};
  EXPECT_EQ(kipp_decoder_decompress(decoder, archive.data(), archive.size(), dst.data(), dst.size(), &written),
            KIPP_OK);
  EXPECT_TRUE(written == input.size() && dst == input);
  EXPECT_TRUE(sink.taken.empty());
  kipp_decoder_info info;
  ASSERT_EQ(kipp_decoder_get_info(decoder, &info), KIPP_OK);
  EXPECT_FALSE(info.header_read);
  EXPECT_EQ(info.restored, 0u);
  EXPECT_EQ(again(input.size(), 1000), fresh(input.size(), 1000)) << "after a one-shot call";
  kipp_decoder_free(decoder);
}

TEST(KeptCoders, NullAndBadArgumentsAreRefused) {
  std::size_t written = 1;
  char dst[64];
  EXPECT_EQ(kipp_encoder_reset(nullptr), KIPP_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(kipp_decoder_reset(nullptr), KIPP_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(kipp_encoder_compress(nullptr, "a", 1, dst, sizeof dst, &written), KIPP_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(written, 0u);
  written = 1;
  EXPECT_EQ(kipp_decoder_decompress(nullptr, "a", 1, dst, sizeof dst, &written), KIPP_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(written, 0u);
  kipp_encoder* encoder = kipp_encoder_create(1);
  kipp_decoder* decoder = kipp_decoder_create(1);
  EXPECT_EQ(kipp_encoder_compress(encoder, nullptr, 1, dst, sizeof dst, &written), KIPP_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(kipp_encoder_compress(encoder, "a", 1, nullptr, 1, &written), KIPP_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(kipp_encoder_compress(encoder, "a", 1, dst, sizeof dst, nullptr), KIPP_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(kipp_decoder_decompress(decoder, nullptr, 1, dst, sizeof dst, &written), KIPP_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(kipp_decoder_decompress(decoder, "a", 1, dst, sizeof dst, nullptr), KIPP_ERROR_BAD_ARGUMENT);
  // And the coders still work.
  EXPECT_EQ(kipp_encoder_compress(encoder, "a", 1, dst, sizeof dst, &written), KIPP_OK);
  const std::string archive(dst, written);
  EXPECT_EQ(kipp_decoder_decompress(decoder, archive.data(), archive.size(), dst, sizeof dst, &written), KIPP_OK);
  EXPECT_EQ(std::string(dst, written), "a");
  kipp_encoder_free(encoder);
  kipp_decoder_free(decoder);
}

// ---------------------------------------------------------------------------------------------
// Bounds

TEST(Bounds, DecompressBoundFollowsTheArchivesSize) {
  struct Case {
    const char* name;
    std::string archive;
    std::uint64_t bound;
  };
  const std::string text = Archive(RandomText(100000, 13));
  kipp_header header;
  ASSERT_EQ(kipp_read_header(text.data(), text.size(), &header), KIPP_OK);
  const Case cases[] = {
      {"a forged header alone", std::string("ZEPR\xff\xff\xff\xff\0", 9), 0},
      {"a forged header and a byte", std::string("ZEPR\xff\xff\xff\xff\0\0", 10), 8},
      {"the empty input's archive", Archive(""), 0},
      {"an archive of one value, a bit a byte", Archive(std::string(100000, 'x')), 100000},
      {"a text's archive: its data bits", text, header.data_bits},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t bound = 1;
    ASSERT_EQ(kipp_decompress_bound(c.archive.data(), c.archive.size(), &bound), KIPP_OK);
    EXPECT_EQ(bound, c.bound);
    EXPECT_LE(bound, 8 * (c.archive.size() - 9));
  }
  std::uint64_t bound = 1;
  EXPECT_EQ(kipp_decompress_bound("ZEPR", 4, &bound), KIPP_ERROR_NOT_ARCHIVE);
  EXPECT_EQ(bound, 0u);
  EXPECT_EQ(kipp_decompress_bound("ZEPR", 4, nullptr), KIPP_ERROR_BAD_ARGUMENT);
}

// A buffer of exactly the bound always takes what the archive restores, whole or damaged.
TEST(Bounds, RestoringIntoTheBoundAlwaysFits) {
  SplitMix64 random(14);
  std::vector<std::string> archives;
  for (const std::string& input :
       {std::string(), std::string("a"), std::string(5000, 'z'), RandomText(20000, 15), RandomBytes(3000, 16)}) {
    archives.push_back(Archive(input));
  }
  const std::string text = archives[3];
  for (int k = 0; k < 20; ++k) {
    std::string damaged = text;
    damaged[9 + random.Below(static_cast<std::uint32_t>(text.size() - 9))] ^= static_cast<char>(1 << random.Below(8));
    archives.push_back(damaged);
    archives.push_back(text.substr(0, 9 + random.Below(static_cast<std::uint32_t>(text.size() - 9))));
  }
  // Codes of one bit each, and a header that claims more bits than there are.
  archives.push_back(ArchiveBuilder().Entry('a', "1").Entry('b', "0").Input("abababba").Build());
  archives.push_back(ArchiveBuilder().Entry('a', "1").Entry('b', "0").Input("abababba").DataBits(1000).Build());
  for (std::size_t k = 0; k < archives.size(); ++k) {
    SCOPED_TRACE("archive " + std::to_string(k));
    const std::string& archive = archives[k];
    std::uint64_t bound = 0;
    ASSERT_EQ(kipp_decompress_bound(archive.data(), archive.size(), &bound), KIPP_OK);
    const Result r = FreshRestore(archive, static_cast<std::size_t>(bound), 1);
    EXPECT_NE(r.status, KIPP_ERROR_DST_TOO_SMALL);
    EXPECT_EQ(r, FreshRestore(archive, static_cast<std::size_t>(bound) + 4096, 1));
  }
}

// The inputs whose archives are the largest: random bytes, all 256 values equally often (8
// bits each and the largest table of 8-bit codes), one value, and counts that make codes of 16
// bits; each archive fits the bound, and the bound is the header, the largest table and the
// input, with n / 4096 more.
TEST(Bounds, CompressBoundHoldsForTheWorstInputs) {
  std::string every;
  for (int k = 0; k < 4096; ++k) every += static_cast<char>(k % 256);
  // Counts like a Fibonacci sequence, which make a tree deeper than 16 levels.
  std::string deep;
  std::uint64_t a = 1, b = 1;
  for (int v = 0; v < 26; ++v) {
    deep.append(static_cast<std::size_t>(a), static_cast<char>(v));
    const std::uint64_t c = a + b;
    a = b;
    b = c;
  }
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"one byte", "q"},
      {"one value", std::string(70000, 'q')},
      {"every value once", every.substr(0, 256)},
      {"every value equally", every},
      {"random, 255 bytes", RandomBytes(255, 17)},
      {"random, 64 KiB", RandomBytes(65536, 18)},
      {"random, 3 MiB", RandomBytes(3 << 20, 19)},
      {"codes of 16 bits", deep + RandomBytes(1000, 20)},
  };
  for (const auto& [name, input] : inputs) {
    SCOPED_TRACE(name);
    const std::size_t n = input.size();
    const std::size_t bound = kipp_compress_bound(n);
    // The archive, and the 16 bytes of a check trailer.
    EXPECT_EQ(bound, 9 + 4 * std::min<std::size_t>(n, 256) + n + n / 4096 + 16);
    const Result r = Fresh(input, bound, 1);
    ASSERT_EQ(r.status, KIPP_OK);
    EXPECT_LE(r.written, bound);
    // The data never takes more than 8 bits a byte.
    kipp_header header;
    ASSERT_EQ(kipp_read_header(r.bytes.data(), r.bytes.size(), &header), KIPP_OK);
    EXPECT_LE(header.data_bits, 8 * std::uint64_t{n});
  }
  EXPECT_EQ(kipp_compress_bound(0), 9u + 4u + 16u);
  EXPECT_EQ(kipp_compress_bound(std::size_t{1} << 20), 1049609u + 256u + 16u);
}

// ---------------------------------------------------------------------------------------------
// The tables chosen by size

struct Coded {
  kipp_status status;
  std::string archive;
  std::vector<std::uint64_t> calls;
  bool operator==(const Coded&) const = default;
};

Coded EncodeWith(const std::string& input, bool plain) {
  Encoder encoder(Encoder::Options{1, plain});
  Coded c{KIPP_OK, {}, {}};
  encoder.SetSink({&AppendToString, &c.archive});
  encoder.SetProgress(&Record, &c.calls);
  MemorySource source(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  c.status = encoder.CountFrom(source);
  if (c.status == KIPP_OK) c.status = encoder.Build();
  if (c.status == KIPP_OK) c.status = encoder.CodeFrom(source);
  return c;
}

// One input of each side of CodeTable::kPairsFrom (and of the counts' pairs, StreamCounts),
// coded on the fast path and on the plain one.
TEST(EncoderTables, LookupBySize) {
  const std::size_t from = CodeTable::kPairsFrom;
  static_assert(CodeTable::ChooseLookup(CodeTable::kPairsFrom - 1) == CodeTable::Lookup::kSingle);
  static_assert(CodeTable::ChooseLookup(CodeTable::kPairsFrom) == CodeTable::Lookup::kPairs);
  for (std::size_t size : {std::size_t{1}, std::size_t{5}, std::size_t{4096}, from - 1, from, from + 4093}) {
    SCOPED_TRACE(size);
    for (const std::string& input : {RandomText(size, size), RandomBytes(size, size + 1, 200)}) {
      const Coded fast = EncodeWith(input, false);
      EXPECT_EQ(fast.status, KIPP_OK);
      EXPECT_EQ(fast, EncodeWith(input, true));
    }
  }
}

// The tree of the fast path (LeastNodes in lib/encode/code_tree.cpp) is the scan's, node for
// node, on counts with many ties between leaves, between merged nodes and between the two.
TEST(EncoderTables, TheTreeIsTheScansOnTies) {
  SplitMix64 random(26);
  std::vector<std::array<std::uint64_t, kSymbolCount>> cases;
  auto add = [&](auto count) {
    std::array<std::uint64_t, kSymbolCount> counts{};
    for (int v = 0; v < kSymbolCount; ++v) counts[static_cast<std::size_t>(v)] = count(v);
    cases.push_back(counts);
  };
  add([](int) { return std::uint64_t{7}; });
  add([](int v) { return std::uint64_t{1} << (v / 32); });
  add([](int v) { return v < 3 ? std::uint64_t{0} : static_cast<std::uint64_t>(1 + v % 3); });
  add([](int v) { return v % 2 == 0 ? std::uint64_t{2} : std::uint64_t{1}; });
  add([](int v) { return v < 5 ? std::uint64_t{1} << v : 0; });
  for (int k = 0; k < 40; ++k) {
    const std::uint32_t most = 1 + random.Below(k < 20 ? 4 : 1000);
    const std::uint32_t used = 2 + random.Below(255);
    add([&](int v) { return static_cast<std::uint32_t>(v) < used ? std::uint64_t{random.Below(most)} : 0; });
  }
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE("case " + std::to_string(k));
    CodeBuilder fast, plain;
    plain.plain = true;
    for (CodeBuilder* e : {&fast, &plain}) {
      e->SetCounts(cases[k]);
      e->SortSymTable();
      e->GenFreqs();
      e->CreateLeaves();
      e->CreateTree();
      e->GenerateCode();
    }
    ASSERT_EQ(fast.nodes.size(), plain.nodes.size());
    EXPECT_EQ(fast.root, plain.root);
    for (std::size_t n = 0; n < fast.nodes.size(); ++n) {
      EXPECT_EQ(fast.nodes[n].left, plain.nodes[n].left) << "node " << n;
      EXPECT_EQ(fast.nodes[n].right, plain.nodes[n].right) << "node " << n;
      EXPECT_EQ(fast.nodes[n].SymID, plain.nodes[n].SymID) << "node " << n;
    }
    for (int i = 0; i < fast.NoOfSymbols; ++i) {
      EXPECT_EQ(fast.SymTable[i].Code, plain.SymTable[i].Code) << "record " << i;
      EXPECT_EQ(fast.SymTable[i].CodeLen, plain.SymTable[i].CodeLen) << "record " << i;
    }
  }
}

// The same CodeTable, built with each lookup, codes a block the same: bytes and cursor.
TEST(EncoderTables, BothLookupsCodeTheSameBits) {
  Encoder encoder(Encoder::Options{1, false});
  const std::string input = RandomBytes(20000, 21, 200) + std::string(3, '\xF0');
  encoder.Count({reinterpret_cast<const std::uint8_t*>(input.data()), input.size() - 3});
  ASSERT_EQ(encoder.Build(), KIPP_OK);
  CodeTable singles(encoder.code().SymTable, encoder.code().NoOfSymbols, CodeTable::Lookup::kSingle);
  CodeTable pairs(encoder.code().SymTable, encoder.code().NoOfSymbols, CodeTable::Lookup::kPairs);
  // The last bytes have no code: both stop at the first of them.
  for (std::size_t start : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
    const std::span<const std::uint8_t> block(reinterpret_cast<const std::uint8_t*>(input.data()) + start,
                                              input.size() - start);
    std::vector<std::uint8_t> a(2 * block.size() + 16), b(a.size());
    kipp::BitWriter::Cursor ca{a.data(), 0x5, 3}, cb{b.data(), 0x5, 3};
    EXPECT_EQ(singles.EncodeInto(block, ca), input.size() - 3 - start);
    EXPECT_EQ(pairs.EncodeInto(block, cb), input.size() - 3 - start);
    ASSERT_EQ(ca.out - a.data(), cb.out - b.data());
    EXPECT_EQ(ca.pending, cb.pending);
    const std::uint64_t pending = (std::uint64_t{1} << ca.pending) - 1;
    EXPECT_EQ(ca.accumulator & pending, cb.accumulator & pending);
    EXPECT_TRUE(std::equal(a.data(), ca.out, b.data()));
  }
}

struct Decoded {
  kipp_status status;
  std::string bytes;
  std::vector<std::uint64_t> calls;
  bool operator==(const Decoded&) const = default;
};

Decoded DecodeWith(const std::string& archive, bool plain, std::size_t piece) {
  Decoder decoder(Decoder::Options{1, plain});
  Decoded d{KIPP_OK, {}, {}};
  decoder.SetSink({&AppendToString, &d.bytes});
  decoder.SetProgress(&Record, &d.calls);
  if (piece == 0) {
    MemorySource source(reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size());
    d.status = decoder.RunFrom(source);
    return d;
  }
  for (std::size_t at = 0; at < archive.size() && d.status == KIPP_OK; at += piece) {
    d.status = decoder.Update(
        {reinterpret_cast<const std::uint8_t*>(archive.data()) + at, std::min(piece, archive.size() - at)});
  }
  if (d.status == KIPP_OK) d.status = decoder.Finish();
  return d;
}

// The lookup gives the linear search's entry for every window, on tables with duplicate codes,
// codes that begin others and codes of length 0 (DecodeTable::Build reads what it has laid
// from its slots).
TEST(DecoderTables, TheLookupIsTheSearchOnDamagedTables) {
  SplitMix64 random(27);
  for (int k = 0; k < 300; ++k) {
    const int longest = 1 + static_cast<int>(random.Below(12));
    const int entries = 1 + static_cast<int>(random.Below(k < 150 ? 8 : 256));
    std::vector<SYM_TABLE> table(static_cast<std::size_t>(entries));
    for (int i = 0; i < entries; ++i) {
      SYM_TABLE& record = table[static_cast<std::size_t>(i)];
      record.Symbol = static_cast<std::uint16_t>(random.Below(256));
      record.CodeLen =
          static_cast<std::int16_t>(random.Chance(1, 20) ? 0 : 1 + random.Below(static_cast<std::uint32_t>(longest)));
      record.Code = static_cast<std::uint16_t>(random.Below(1u << record.CodeLen));
      // Now and then the code of an entry before, or a beginning of it.
      if (i > 0 && random.Chance(1, 4)) {
        const SYM_TABLE& before = table[random.Below(static_cast<std::uint32_t>(i))];
        record.CodeLen = before.CodeLen;
        record.Code = before.Code;
      }
    }
    int clm = 0;
    for (const SYM_TABLE& record : table) clm = std::max<int>(clm, record.CodeLen);
    DecodeTable lookup;
    lookup.Build(table.data(), entries, clm);
    for (std::uint32_t w = 0; w < (1u << clm); ++w) {
      const Match fast = lookup.Find(w);
      const Match search = SearchTable(table.data(), entries, static_cast<std::uint16_t>(w), clm);
      ASSERT_EQ(fast.index, search.index) << "table " << k << ", window " << w;
      ASSERT_EQ(fast.length, search.length) << "table " << k << ", window " << w;
    }
  }
}

// The table read at once from a window (where the bytes hold it well before their end) and bit
// by bit (in pieces of a byte): the same records, the same bad length.
TEST(DecoderTables, TheTableReadAtOnceIsTheTableReadBitByBit) {
  const std::string text = Archive(RandomText(5000, 28));
  ArchiveBuilder bad;
  for (int v = 0; v < 40; ++v) bad.Entry(static_cast<std::uint8_t>(v), v == 30 ? 21 : 6, static_cast<std::uint32_t>(v));
  bad.Bits(std::string(2000, '1'));  // bytes behind the table, which it is read at once before
  for (const std::string& archive : {text, bad.Build()}) {
    ASSERT_GE(archive.size(), 9 + 4 * 40 + 16u);
    Decoder whole(Decoder::Options{1, false}), bytes(Decoder::Options{1, false});
    std::string a, b;
    whole.SetSink({&AppendToString, &a});
    bytes.SetSink({&AppendToString, &b});
    const kipp_status at_once = whole.Update({reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size()});
    kipp_status bit_by_bit = KIPP_OK;
    for (std::size_t at = 0; at < archive.size() && bit_by_bit == KIPP_OK; ++at) {
      bit_by_bit = bytes.Update({reinterpret_cast<const std::uint8_t*>(archive.data()) + at, 1});
    }
    EXPECT_EQ(at_once, bit_by_bit);
    EXPECT_EQ(whole.Info().bad_length, bytes.Info().bad_length);
    EXPECT_EQ(whole.Info().table_read, bytes.Info().table_read);
    EXPECT_EQ(whole.CodeLenMax, bytes.CodeLenMax);
    for (int i = 0; i < whole.NoOfSymbols; ++i) {
      EXPECT_EQ(whole.SymTable[i].Symbol, bytes.SymTable[i].Symbol);
      EXPECT_EQ(whole.SymTable[i].CodeLen, bytes.SymTable[i].CodeLen);
      EXPECT_EQ(whole.SymTable[i].Code, bytes.SymTable[i].Code);
    }
    if (at_once == KIPP_OK) {
      EXPECT_EQ(whole.Finish(), bytes.Finish());
      EXPECT_TRUE(a == b);
    }
  }
}

// The data of each class of ChooseTables (no table, the lookup alone, the lookup and the bulk
// table), whole and damaged, read whole and in pieces: the fast path restores what the plain
// one restores, with the same status and progress calls.
TEST(DecoderTables, EachSizeClassRestoresAsThePlainPath) {
  struct Class {
    const char* name;
    std::string archive;
    bool lookup, bulk;
  };
  // A code of 13 bits and a few data bits: a lookup of 8,192 windows costs more than the search.
  const std::string deep =
      ArchiveBuilder().Entry('b', "1").Entry('a', "0000000000001").Entry('c', "0000000000000").Input("abcab").Build();
  const Class classes[] = {
      {"no table", deep, false, false},
      {"the lookup alone", Archive(RandomText(3000, 23)), true, false},
      {"the lookup and the bulk table", Archive(RandomText(60000, 24)), true, true},
  };
  SplitMix64 random(25);
  for (const Class& c : classes) {
    SCOPED_TRACE(c.name);
    const std::string& archive = c.archive;
    // The class, from the header and the table as the decoder sees them.
    Decoder probe(Decoder::Options{1, false});
    ASSERT_EQ(probe.Update({reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size()}), KIPP_OK);
    ASSERT_EQ(probe.Finish(), KIPP_OK);
    const DecodeTables tables = ChooseTables(probe.CompSize, probe.NoOfSymbols, probe.CodeLenMax, false);
    EXPECT_EQ(tables.lookup, c.lookup);
    EXPECT_EQ(tables.bulk, c.bulk);
    const DecodeTables plain = ChooseTables(probe.CompSize, probe.NoOfSymbols, probe.CodeLenMax, true);
    EXPECT_FALSE(plain.lookup || plain.bulk);
    std::vector<std::string> archives{archive};
    for (int k = 0; k < 6; ++k) {
      std::string damaged = archive;
      damaged[9 + random.Below(static_cast<std::uint32_t>(archive.size() - 9))] ^=
          static_cast<char>(1 << random.Below(8));
      archives.push_back(damaged);
    }
    for (std::size_t k = 0; k < archives.size(); ++k) {
      for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{777}}) {
        EXPECT_EQ(DecodeWith(archives[k], false, piece), DecodeWith(archives[k], true, piece))
            << "archive " << k << ", pieces of " << piece;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Small pieces on several threads

// Pieces of a few KiB on several threads, which hold less than a stretch for the threads, are
// decoded on the calling thread as they come: what one thread restores, with the same status
// and progress calls; whole and damaged, with a sink that fills up. Pieces of a whole stretch
// and more go to the threads: the same bytes and status.
TEST(PiecesOnThreads, RestoreWhatOneThreadRestores) {
  const std::string input = RandomText(8 * (std::size_t{1} << 20) + 5, 29);  // an archive of two stretches and more
  const std::string archive = Archive(input);
  // Damaged: bits that begin no code two thirds of the way in.
  std::string damaged = archive;
  std::fill(damaged.begin() + static_cast<std::ptrdiff_t>(archive.size() * 2 / 3),
            damaged.begin() + static_cast<std::ptrdiff_t>(archive.size() * 2 / 3 + 64), '\0');
  auto run = [](const std::string& bytes, unsigned threads, std::size_t piece, std::size_t room) {
    Decoder::Options options{threads, false};
    options.split_from_bits = 0;
    Decoder decoder(options);
    Room sink{room, {}};
    Streamed s{KIPP_OK, {}, {}};
    decoder.SetSink({&Room::Take, &sink});
    decoder.SetProgress(&Record, &s.calls);
    for (std::size_t at = 0; at < bytes.size() && s.status == KIPP_OK; at += piece) {
      s.status = decoder.Update(
          {reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, std::min(piece, bytes.size() - at)});
    }
    if (s.status == KIPP_OK) s.status = decoder.Finish();
    s.sunk = sink.taken;
    return s;
  };
  for (const std::string* bytes : {&archive, static_cast<const std::string*>(&damaged)}) {
    for (std::size_t room : {input.size(), input.size() / 2}) {
      const Streamed one = run(*bytes, 1, std::size_t{1} << 20, room);
      for (std::size_t piece : {std::size_t{4093}, std::size_t{65536}, bytes->size()}) {
        SCOPED_TRACE(std::string(bytes == &archive ? "whole" : "damaged") + ", pieces of " + std::to_string(piece) +
                     ", room " + std::to_string(room));
        const Streamed threads = run(*bytes, 4, piece, room);
        EXPECT_EQ(threads.status, one.status);
        EXPECT_TRUE(threads.sunk == one.sunk);
        // The calls too where the sink takes everything. (Where it fills up, the several
        // threads' collected blocks fail at another block than one thread's, with other calls
        // before; and the threads may make one call more than one thread makes.)
        if (piece < std::size_t{1} << 20 && room == input.size()) {
          EXPECT_EQ(threads.calls, one.calls);
        }
      }
    }
  }
}

}  // namespace
}  // namespace kipp::test

// SPDX-License-Identifier: MIT
// The library through its C interface: the one-shot calls give the programs' archives and
// restored files byte for byte; every status comes from a crafted archive or input; NULL
// pointers and calls out of order are refused; the streaming coders give what the one-shot
// calls give, in pieces of any size, and stop at a failing callback.
#include <gtest/gtest.h>
#include <kipp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/common/archive.h"
#include "lib/common/callbacks.h"
#include "lib/decode/decoder.h"
#include "lib/encode/encoder.h"
#include "tests/support/archive_builder.h"
#include "tests/support/corpus.h"
#include "tests/support/library_calls.h"
#include "tests/support/random.h"
#include "tests/support/run.h"
#include "tests/support/scale.h"
#include "tests/support/string_sink.h"

namespace kipp::test {
namespace {

// The archive of `input` from the streaming encoder, fed in pieces of `piece` bytes.
std::string CompressInPieces(const std::string& input, std::size_t piece) {
  kipp_encoder* encoder = kipp_encoder_create(1);
  std::string archive;
  kipp_encoder_set_sink(encoder, &AppendToString, &archive);
  for (std::size_t at = 0; at < input.size(); at += piece) {
    EXPECT_EQ(kipp_encoder_count(encoder, input.data() + at, std::min(piece, input.size() - at)), KIPP_OK);
  }
  EXPECT_EQ(kipp_encoder_build(encoder), KIPP_OK);
  for (std::size_t at = 0; at < input.size(); at += piece) {
    EXPECT_EQ(kipp_encoder_code(encoder, input.data() + at, std::min(piece, input.size() - at)), KIPP_OK);
  }
  EXPECT_EQ(kipp_encoder_finish(encoder), KIPP_OK);
  kipp_encoder_free(encoder);
  return archive;
}

// The streaming decoder fed in pieces of `piece` bytes.
// ---------------------------------------------------------------------------------------------
// The programs' archives

// The one-shot calls against the built programs, byte for byte, on generated inputs and files
// of the corpus.
TEST(OneShot, WritesAndRestoresWhatTheProgramsDo) {
  std::vector<std::pair<std::string, std::string>> inputs = {
      {"empty", ""},
      {"aab", "aab"},
      {"one value", std::string(100000, 'q')},
      {"text", RandomText(300000, 1)},
      {"large text", RandomText(6 * (std::size_t{1} << 20) + 17, 2)}};
  std::string every;
  for (int v = 0; v < 256; ++v) every += static_cast<char>(v);
  inputs.emplace_back("every value", every);
  TempDir dir;
  ASSERT_TRUE(UnpackCorpus("cantrbry", dir.path()));
  for (const char* name : {"alice29.txt", "kennedy.xls", "ptt5", "sum"}) {
    inputs.emplace_back(name, ReadFile(dir / name));
  }
  for (const auto& [name, input] : inputs) {
    SCOPED_TRACE(name);
    const std::string in = dir.Write("in", input);
    RunResult k = test::Run(KippPath(), {in, dir / "in.kipp"});
    ASSERT_EQ(k.status, 0) << k.out;
    const std::string program = ReadFile(dir / "in.kipp");
    for (unsigned threads : {1u, 0u}) {
      kipp_status status;
      EXPECT_TRUE(Compress(input, threads, &status) == program) << threads << " threads";
      EXPECT_EQ(status, KIPP_OK);
      Restored back = Decompress(program, threads);
      EXPECT_EQ(back.status, KIPP_OK);
      EXPECT_TRUE(back.bytes == input) << threads << " threads";
    }
    EXPECT_TRUE(CompressInPieces(input, 4093) == program);
    std::filesystem::remove(dir / "in.kipp");
  }
}

// kipp_compress writes most of the archive in dst itself, and goes on in a buffer of its own
// where too little of dst is left: the same archive whatever room dst has beyond it, nothing
// written past its capacity, and too small by a byte is too small.
TEST(OneShot, CompressWritesTheSameArchiveInAnyRoom) {
  const std::string input = RandomText(5 * (std::size_t{1} << 20) + 5, 7);
  const std::string want = Compress(input);
  ASSERT_GT(want.size(), std::size_t{2} << 20);
  constexpr char kGuard = '\x5A';
  const std::size_t rooms[] = {0,
                               1,
                               7,
                               8,
                               15,
                               16,
                               17,
                               100,
                               4096,
                               std::size_t{1} << 17,
                               (std::size_t{1} << 17) + 89,
                               (std::size_t{1} << 17) + 90,
                               std::size_t{1} << 20};
  for (unsigned threads : {1u, 4u}) {
    for (std::size_t room : rooms) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(room) + " bytes to spare");
      const std::size_t capacity = want.size() + room;
      std::string out(capacity + 64, kGuard);
      std::size_t written = 0;
      EXPECT_EQ(kipp_compress(input.data(), input.size(), out.data(), capacity, &written, threads), KIPP_OK);
      EXPECT_EQ(written, want.size());
      EXPECT_TRUE(out.compare(0, want.size(), want) == 0);
      EXPECT_EQ(out.find_first_not_of(kGuard, capacity), std::string::npos) << "written past the capacity";
    }
    for (std::size_t capacity : {want.size() - 1, want.size() / 2}) {
      std::string out(capacity + 64, kGuard);
      std::size_t written = 1;
      EXPECT_EQ(kipp_compress(input.data(), input.size(), out.data(), capacity, &written, threads),
                KIPP_ERROR_DST_TOO_SMALL);
      EXPECT_EQ(written, 0u);
      EXPECT_EQ(out.find_first_not_of(kGuard, capacity), std::string::npos) << "written past the capacity";
    }
  }
}

// What the one-shot decoder restores before a failure is what unkipp leaves in its output
// file for the same archive.
TEST(OneShot, RestoresBeforeAFailureWhatUnkippLeaves) {
  const std::string input = RandomText(200000, 3);
  const std::string archive = Compress(input);
  TempDir dir;
  SplitMix64 random(4);
  std::vector<std::string> damaged;
  for (std::size_t cut : {std::size_t{10}, std::size_t{30}, archive.size() / 2, archive.size() - 1})
    damaged.push_back(archive.substr(0, cut));
  for (int k = 0; k < 6; ++k) {
    std::string flipped = archive;
    const std::size_t at = 9 + random.Below(static_cast<std::uint32_t>(archive.size() - 9));
    flipped[at] = static_cast<char>(flipped[at] ^ (1 << random.Below(8)));
    damaged.push_back(flipped);
  }
  for (std::size_t k = 0; k < damaged.size(); ++k) {
    SCOPED_TRACE(k);
    const std::string in = dir.Write("in.kipp", damaged[k]);
    RunResult u = test::Run(UnkippPath(), {in, dir / "out"});
    const std::string left = std::filesystem::exists(dir / "out") ? ReadFile(dir / "out") : "";
    Restored back = Decompress(damaged[k]);
    EXPECT_EQ(back.status == KIPP_OK, u.status == 0);
    EXPECT_TRUE(back.bytes == left) << back.bytes.size() << " bytes restored, unkipp left " << left.size();
    std::filesystem::remove(dir / "out");
  }
}

// ---------------------------------------------------------------------------------------------
// Statuses

TEST(Statuses, EveryDecodingStatusFromACraftedArchive) {
  struct Case {
    const char* name;
    std::string archive;
    kipp_status status;
    std::string restored;
  };
  const std::string good = ArchiveBuilder().Entry('c', "0").Entry('a', "11").Entry('b', "10").Input("aabbccc").Build();
  const Case cases[] = {
      {"a whole archive", good, KIPP_OK, "aabbccc"},
      {"shorter than the magic", "ZEP", KIPP_ERROR_NOT_ARCHIVE, ""},
      {"another magic", ArchiveBuilder().Magic("ZEPr").Entry('a', "1").Input("a").Build(), KIPP_ERROR_NOT_ARCHIVE, ""},
      {"a header cut short", good.substr(0, 7), KIPP_ERROR_NOT_ARCHIVE, ""},
      {"a header alone", good.substr(0, 9), KIPP_ERROR_TRUNCATED, ""},
      {"a table cut short", good.substr(0, 11), KIPP_ERROR_TRUNCATED, ""},
      {"a code of 17 bits", ArchiveBuilder().Entry('a', 17, 1).Build(), KIPP_ERROR_BAD_TABLE, ""},
      // The fill bits decode as codes too, before the bits run out.
      {"data cut short", ArchiveBuilder().Entry('a', "1").Entry('b', "0").Input("abababab").DataBits(40).Build(),
       KIPP_ERROR_TRUNCATED, "ababababbbbbbb"},
      {"bits that begin no code", ArchiveBuilder().Entry('a', "00").Entry('b', "01").Bits("00 01 11").Build(),
       KIPP_ERROR_NO_MATCH, "ab"},
      {"only a code of length 0", ArchiveBuilder().Entry('a', 0, 0).Bits("1").Build(), KIPP_ERROR_NO_MATCH, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (unsigned threads : {1u, 8u}) {
      Restored whole = Decompress(c.archive, threads);
      EXPECT_EQ(whole.status, c.status);
      EXPECT_EQ(whole.bytes, c.restored);
      for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
        Restored pieces = DecompressInPieces(c.archive, piece, threads);
        EXPECT_EQ(pieces.status, c.status) << "in pieces of " << piece;
        EXPECT_EQ(pieces.bytes, c.restored) << "in pieces of " << piece;
      }
    }
  }
  // A code longer than 16 bits is named.
  kipp_decoder* decoder = kipp_decoder_create(1);
  const std::string table = ArchiveBuilder().Entry('a', 21, 1).Build();
  EXPECT_EQ(kipp_decoder_update(decoder, table.data(), table.size()), KIPP_ERROR_BAD_TABLE);
  kipp_decoder_info info;
  ASSERT_EQ(kipp_decoder_get_info(decoder, &info), KIPP_OK);
  EXPECT_EQ(info.bad_length, 21u);
  EXPECT_TRUE(info.header_read);
  EXPECT_FALSE(info.table_read);
  kipp_decoder_free(decoder);
  // A buffer too small keeps the bytes that fit.
  Restored small = Decompress(good, 1, 4);
  EXPECT_EQ(small.status, KIPP_ERROR_DST_TOO_SMALL);
  EXPECT_EQ(small.bytes, "aabb");
  std::string none;
  std::size_t written = 1;
  EXPECT_EQ(kipp_compress("a", 1, none.data(), 0, &written, 1), KIPP_ERROR_DST_TOO_SMALL);
  EXPECT_EQ(written, 0u);
}

// The lengths of the table's codes, from the decoder that read it: none before the table is
// read, after a table that failed, or after a reset.
TEST(Statuses, TheCodeLengthsOfTheTableRead) {
  const std::string good = ArchiveBuilder().Entry('c', "0").Entry('a', "11").Entry('b', "10").Input("aabbccc").Build();
  kipp_decoder* decoder = kipp_decoder_create(1);
  ASSERT_NE(decoder, nullptr);
  unsigned counts[17];
  std::fill(std::begin(counts), std::end(counts), 99u);
  EXPECT_EQ(kipp_decoder_code_lengths(decoder, counts), KIPP_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(counts[1], 99u);
  EXPECT_EQ(kipp_decoder_code_lengths(nullptr, counts), KIPP_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(kipp_decoder_code_lengths(decoder, nullptr), KIPP_ERROR_BAD_ARGUMENT);

  ASSERT_EQ(kipp_decoder_update(decoder, good.data(), good.size()), KIPP_OK);
  ASSERT_EQ(kipp_decoder_finish(decoder), KIPP_OK);
  ASSERT_EQ(kipp_decoder_code_lengths(decoder, counts), KIPP_OK);
  std::vector<unsigned> expected(17, 0);
  expected[1] = 1;
  expected[2] = 2;
  EXPECT_EQ(std::vector<unsigned>(std::begin(counts), std::end(counts)), expected);

  ASSERT_EQ(kipp_decoder_reset(decoder), KIPP_OK);
  EXPECT_EQ(kipp_decoder_code_lengths(decoder, counts), KIPP_ERROR_BAD_ARGUMENT);
  const std::string bad = ArchiveBuilder().Entry('a', 17, 1).Build();
  EXPECT_EQ(kipp_decoder_update(decoder, bad.data(), bad.size()), KIPP_ERROR_BAD_TABLE);
  EXPECT_EQ(kipp_decoder_code_lengths(decoder, counts), KIPP_ERROR_BAD_ARGUMENT);
  kipp_decoder_free(decoder);
}

TEST(Statuses, EveryCodingStatusFromAnInput) {
  // An input that changes between the passes: a byte without a code, more or fewer bytes.
  struct Case {
    const char* name;
    std::string second;
    kipp_status status;
  };
  const std::string first = "aaabbc";
  const Case cases[] = {
      {"the same bytes", first, KIPP_OK},
      {"a byte without a code", "aaabbd", KIPP_ERROR_NO_MATCH},
      {"longer", "aaabbcc", KIPP_ERROR_INPUT_CHANGED},
      {"shorter", "aaabb", KIPP_ERROR_INPUT_CHANGED},
      {"other counts", "aabbbc", KIPP_ERROR_INPUT_CHANGED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kipp_encoder* encoder = kipp_encoder_create(1);
    EXPECT_EQ(kipp_encoder_count(encoder, first.data(), first.size()), KIPP_OK);
    EXPECT_EQ(kipp_encoder_build(encoder), KIPP_OK);
    kipp_status status = kipp_encoder_code(encoder, c.second.data(), c.second.size());
    if (status == KIPP_OK) status = kipp_encoder_finish(encoder);
    EXPECT_EQ(status, c.status);
    kipp_encoder_free(encoder);
  }

  // A sink that fails; a read that fails.
  struct Failing {
    static std::size_t Sink(void*, const void*, std::size_t n) { return n / 2; }
    static std::int64_t Read(void*, void*, std::size_t, std::uint64_t) { return -1; }
  };
  kipp_encoder* encoder = kipp_encoder_create(1);
  kipp_encoder_set_sink(encoder, &Failing::Sink, nullptr);
  EXPECT_EQ(kipp_encoder_count(encoder, first.data(), first.size()), KIPP_OK);
  EXPECT_EQ(kipp_encoder_build(encoder), KIPP_OK);
  EXPECT_EQ(kipp_encoder_code(encoder, first.data(), first.size()), KIPP_OK);
  EXPECT_EQ(kipp_encoder_finish(encoder), KIPP_ERROR_SINK);
  kipp_encoder_free(encoder);
  encoder = kipp_encoder_create(1);
  EXPECT_EQ(kipp_encoder_count_from(encoder, &Failing::Read, nullptr), KIPP_ERROR_READ);
  kipp_encoder_free(encoder);
  kipp_decoder* decoder = kipp_decoder_create(1);
  EXPECT_EQ(kipp_decoder_run_from(decoder, &Failing::Read, nullptr), KIPP_ERROR_READ);
  kipp_decoder_free(decoder);

  // Every string is a line of its own, for a value that is no status too.
  for (int s = KIPP_OK; s <= KIPP_ERROR_CHECK + 1; ++s) {
    const char* text = kipp_status_string(static_cast<kipp_status>(s));
    ASSERT_NE(text, nullptr);
    EXPECT_GT(std::strlen(text), 0u);
    EXPECT_EQ(std::strchr(text, '\n'), nullptr);
  }
  EXPECT_STREQ(kipp_version_string(), "1.2.0");
  EXPECT_STREQ(kipp_version_string(), KIPP_VERSION_STRING);
}

// An input too long for an archive: counted through a callback that makes zero bytes, without
// memory for them (4 GiB: only in a thorough run).
TEST(Statuses, AnInputTooLargeForAnArchive) {
  if (!Thorough()) GTEST_SKIP() << "a thorough run's test (KIPP_TEST_SCALE above 1)";
  struct Zeros {
    std::uint64_t size;
    static std::int64_t Read(void* opaque, void* buffer, std::size_t n, std::uint64_t offset) {
      const std::uint64_t size = static_cast<Zeros*>(opaque)->size;
      if (offset >= size) return 0;
      n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size - offset));
      std::memset(buffer, 0, n);
      return static_cast<std::int64_t>(n);
    }
  };
  // Past 4294967295 bytes, the counting pass stops.
  Zeros zeros{std::uint64_t{1} << 32};
  kipp_encoder* encoder = kipp_encoder_create(0);
  EXPECT_EQ(kipp_encoder_count_from(encoder, &Zeros::Read, &zeros), KIPP_ERROR_TOO_LARGE);
  kipp_encoder_stats stats;
  kipp_encoder_get_stats(encoder, &stats);
  EXPECT_EQ(stats.input_bytes, zeros.size);
  EXPECT_EQ(kipp_encoder_build(encoder), KIPP_ERROR_BAD_ARGUMENT) << "nothing to build after the pass failed";
  kipp_encoder_free(encoder);
}

// ---------------------------------------------------------------------------------------------
// Arguments

TEST(Arguments, NullPointersAreRefusedNotFollowed) {
  char buffer[64];
  std::size_t written = 7;
  std::uint64_t bound = 7;
  kipp_header header;
  EXPECT_EQ(kipp_compress(nullptr, 1, buffer, sizeof buffer, &written, 1), KIPP_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(kipp_compress("a", 1, nullptr, 10, &written, 1), KIPP_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(kipp_compress("a", 1, buffer, sizeof buffer, nullptr, 1), KIPP_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(kipp_decompress(nullptr, 5, buffer, sizeof buffer, &written, 1), KIPP_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(kipp_decompress("ZEPR", 4, buffer, sizeof buffer, nullptr, 1), KIPP_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(kipp_decompress_bound("ZEPR", 4, nullptr), KIPP_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(kipp_decompress_bound(nullptr, 9, &bound), KIPP_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(kipp_read_header(nullptr, 9, &header), KIPP_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(kipp_read_header("ZEPR\0\0\0\0\0", 9, nullptr), KIPP_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(kipp_encoder_count(nullptr, "a", 1), KIPP_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(kipp_encoder_build(nullptr), KIPP_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(kipp_encoder_get_stats(nullptr, nullptr), KIPP_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(kipp_decoder_update(nullptr, "a", 1), KIPP_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(kipp_decoder_get_info(nullptr, nullptr), KIPP_ERROR_BAD_ARGUMENT);
  kipp_encoder_free(nullptr);
  kipp_decoder_free(nullptr);

  kipp_encoder* encoder = kipp_encoder_create(1);
  EXPECT_EQ(kipp_encoder_count(encoder, nullptr, 1), KIPP_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(kipp_encoder_count_from(encoder, nullptr, nullptr), KIPP_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(kipp_encoder_get_stats(encoder, nullptr), KIPP_ERROR_BAD_ARGUMENT);
  kipp_encoder_free(encoder);
  kipp_decoder* decoder = kipp_decoder_create(1);
  EXPECT_EQ(kipp_decoder_update(decoder, nullptr, 1), KIPP_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(kipp_decoder_run_from(decoder, nullptr, nullptr), KIPP_ERROR_BAD_ARGUMENT);
  kipp_decoder_free(decoder);

  // dst may be NULL when capacity is 0: an empty input's archive restores into nothing.
  const std::string empty = Compress("");
  EXPECT_EQ(kipp_decompress(empty.data(), empty.size(), nullptr, 0, &written, 1), KIPP_OK);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(kipp_compress(nullptr, 0, buffer, sizeof buffer, &written, 1), KIPP_OK);
  EXPECT_EQ(std::string(buffer, written), empty);
}

TEST(Arguments, CallsOutOfOrderAreRefused) {
  kipp_encoder* encoder = kipp_encoder_create(1);
  EXPECT_EQ(kipp_encoder_code(encoder, "a", 1), KIPP_ERROR_BAD_ARGUMENT) << "coding before the code is built";
  EXPECT_EQ(kipp_encoder_finish(encoder), KIPP_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(kipp_encoder_count(encoder, "a", 1), KIPP_OK);
  EXPECT_EQ(kipp_encoder_build(encoder), KIPP_OK);
  EXPECT_EQ(kipp_encoder_count(encoder, "a", 1), KIPP_ERROR_BAD_ARGUMENT) << "counting after the build";
  EXPECT_EQ(kipp_encoder_build(encoder), KIPP_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(kipp_encoder_code(encoder, "a", 1), KIPP_OK);
  EXPECT_EQ(kipp_encoder_finish(encoder), KIPP_OK);
  EXPECT_EQ(kipp_encoder_code(encoder, "a", 1), KIPP_ERROR_BAD_ARGUMENT) << "coding after the end";
  kipp_encoder_free(encoder);
  kipp_decoder* decoder = kipp_decoder_create(1);
  const std::string archive = Compress("abc");
  EXPECT_EQ(kipp_decoder_update(decoder, archive.data(), archive.size()), KIPP_OK);
  EXPECT_EQ(kipp_decoder_run_from(
                decoder, [](void*, void*, std::size_t, std::uint64_t) -> std::int64_t { return 0; }, nullptr),
            KIPP_ERROR_BAD_ARGUMENT)
      << "a second way in";
  EXPECT_EQ(kipp_decoder_finish(decoder), KIPP_OK);
  EXPECT_EQ(kipp_decoder_finish(decoder), KIPP_OK) << "the run's result again";
  kipp_decoder_free(decoder);
}

// The decoder's calls out of their order, each after the calls that come first: refused, and
// the run goes on as if they had not been made.
TEST(Arguments, DecoderCallsOutOfOrderAreRefusedOnEveryWay) {
  const std::string input = RandomText(20000, 3);
  const std::string archive = Compress(input);
  struct Calls {
    kipp_decoder* decoder;
    const std::string& archive;
    std::string restored;
    std::string elsewhere;
    void Piece(std::size_t n) { EXPECT_EQ(kipp_decoder_update(decoder, archive.data(), n), KIPP_OK); }
    void Rest(std::size_t from) {
      EXPECT_EQ(kipp_decoder_update(decoder, archive.data() + from, archive.size() - from), KIPP_OK);
      EXPECT_EQ(kipp_decoder_finish(decoder), KIPP_OK);
    }
    void RunFrom() { EXPECT_EQ(kipp_decoder_run_from(decoder, &ReadArchive, this), KIPP_OK); }
    static std::uint64_t NoMoreCalls(void*, std::uint64_t, std::uint64_t) { return UINT64_MAX; }
    static std::int64_t ReadArchive(void* opaque, void* buffer, std::size_t n, std::uint64_t offset) {
      const std::string& a = static_cast<Calls*>(opaque)->archive;
      const std::size_t size =
          offset >= a.size() ? 0 : std::min<std::size_t>(n, a.size() - static_cast<std::size_t>(offset));
      if (size > 0) std::memcpy(buffer, a.data() + offset, size);
      return static_cast<std::int64_t>(size);
    }
  };
  struct Case {
    const char* name;
    void (*before)(Calls&);  // the calls in order before the one out of order
    kipp_status (*out_of_order)(Calls&);
    void (*after)(Calls&);  // the rest of the run
  };
  const Case cases[] = {
      {"the sink after the first piece", [](Calls& c) { c.Piece(5); },
       [](Calls& c) { return kipp_decoder_set_sink(c.decoder, &AppendToString, &c.elsewhere); },
       [](Calls& c) { c.Rest(5); }},
      {"the sink after an empty first piece",
       [](Calls& c) { EXPECT_EQ(kipp_decoder_update(c.decoder, nullptr, 0), KIPP_OK); },
       [](Calls& c) { return kipp_decoder_set_sink(c.decoder, &AppendToString, &c.elsewhere); },
       [](Calls& c) { c.Rest(0); }},
      {"the progress after the first piece", [](Calls& c) { c.Piece(100); },
       [](Calls& c) { return kipp_decoder_set_progress(c.decoder, &Calls::NoMoreCalls, nullptr); },
       [](Calls& c) { c.Rest(100); }},
      {"the sink after the run from a callback", [](Calls& c) { c.RunFrom(); },
       [](Calls& c) { return kipp_decoder_set_sink(c.decoder, &AppendToString, &c.elsewhere); }, [](Calls&) {}},
      {"a piece after the end", [](Calls& c) { c.Rest(0); },
       [](Calls& c) { return kipp_decoder_update(c.decoder, c.archive.data(), c.archive.size()); }, [](Calls&) {}},
      {"a piece after the run from a callback", [](Calls& c) { c.RunFrom(); },
       [](Calls& c) { return kipp_decoder_update(c.decoder, c.archive.data(), 1); }, [](Calls&) {}},
      {"the end after the run from a callback", [](Calls& c) { c.RunFrom(); },
       [](Calls& c) { return kipp_decoder_finish(c.decoder); }, [](Calls&) {}},
      {"a run from a callback after an empty piece",
       [](Calls& c) { EXPECT_EQ(kipp_decoder_update(c.decoder, nullptr, 0), KIPP_OK); },
       [](Calls& c) { return kipp_decoder_run_from(c.decoder, &Calls::ReadArchive, &c); }, [](Calls& c) { c.Rest(0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kipp_decoder* decoder = kipp_decoder_create(1);
    Calls calls{decoder, archive, {}, {}};
    kipp_decoder_set_sink(decoder, &AppendToString, &calls.restored);
    kipp_decoder_set_progress(decoder, &Calls::NoMoreCalls, nullptr);
    c.before(calls);
    EXPECT_EQ(c.out_of_order(calls), KIPP_ERROR_BAD_ARGUMENT);
    c.after(calls);
    EXPECT_TRUE(calls.restored == input) << calls.restored.size() << " bytes restored";
    EXPECT_EQ(calls.elsewhere, "");
    kipp_decoder_free(decoder);
  }
}

// Calls on a coder from its own callbacks, while it runs, and the encoder's callbacks set in
// the middle of a pass: refused.
TEST(Arguments, CallsFromACallbackAndDuringAPassAreRefused) {
  const std::string input = RandomText(20000, 4);
  const std::string archive = Compress(input);
  struct Reentrant {
    kipp_decoder* decoder = nullptr;
    kipp_encoder* encoder = nullptr;
    std::vector<kipp_status> results;
    static std::size_t Sink(void* opaque, const void*, std::size_t n) {
      auto* self = static_cast<Reentrant*>(opaque);
      self->results.push_back(kipp_decoder_update(self->decoder, "ZEPR", 4));
      self->results.push_back(kipp_decoder_set_sink(self->decoder, nullptr, nullptr));
      return n;
    }
    static std::uint64_t Progress(void* opaque, std::uint64_t done, std::uint64_t) {
      auto* self = static_cast<Reentrant*>(opaque);
      self->results.push_back(kipp_encoder_count(self->encoder, "a", 1));
      self->results.push_back(kipp_encoder_set_progress(self->encoder, nullptr, nullptr));
      return done + 5000;
    }
  };
  Reentrant decoding;
  decoding.decoder = kipp_decoder_create(1);
  kipp_decoder_set_sink(decoding.decoder, &Reentrant::Sink, &decoding);
  EXPECT_EQ(kipp_decoder_update(decoding.decoder, archive.data(), archive.size()), KIPP_OK);
  EXPECT_EQ(kipp_decoder_finish(decoding.decoder), KIPP_OK);
  ASSERT_FALSE(decoding.results.empty());
  for (kipp_status status : decoding.results) EXPECT_EQ(status, KIPP_ERROR_BAD_ARGUMENT);
  kipp_decoder_free(decoding.decoder);

  Reentrant encoding;
  encoding.encoder = kipp_encoder_create(1);
  std::string written;
  kipp_encoder_set_progress(encoding.encoder, &Reentrant::Progress, &encoding);
  EXPECT_EQ(kipp_encoder_count(encoding.encoder, input.data(), input.size()), KIPP_OK);
  ASSERT_FALSE(encoding.results.empty());
  for (kipp_status status : encoding.results) EXPECT_EQ(status, KIPP_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(kipp_encoder_set_progress(encoding.encoder, nullptr, nullptr), KIPP_ERROR_BAD_ARGUMENT)
      << "inside the counting pass";
  EXPECT_EQ(kipp_encoder_set_sink(encoding.encoder, &AppendToString, &written), KIPP_ERROR_BAD_ARGUMENT)
      << "inside the counting pass";
  EXPECT_EQ(kipp_encoder_build(encoding.encoder), KIPP_OK);
  EXPECT_EQ(kipp_encoder_set_progress(encoding.encoder, nullptr, nullptr), KIPP_OK) << "between the passes";
  EXPECT_EQ(kipp_encoder_set_sink(encoding.encoder, &AppendToString, &written), KIPP_OK) << "between the passes";
  EXPECT_EQ(kipp_encoder_code(encoding.encoder, input.data(), 100), KIPP_OK);
  std::string elsewhere;
  EXPECT_EQ(kipp_encoder_set_sink(encoding.encoder, &AppendToString, &elsewhere), KIPP_ERROR_BAD_ARGUMENT)
      << "inside the coding pass";
  EXPECT_EQ(kipp_encoder_set_progress(encoding.encoder, &Reentrant::Progress, &encoding), KIPP_ERROR_BAD_ARGUMENT)
      << "inside the coding pass";
  EXPECT_EQ(kipp_encoder_code(encoding.encoder, input.data() + 100, input.size() - 100), KIPP_OK);
  EXPECT_EQ(kipp_encoder_finish(encoding.encoder), KIPP_OK);
  EXPECT_TRUE(written == archive);
  EXPECT_EQ(elsewhere, "");
  kipp_encoder_free(encoding.encoder);
}

// ---------------------------------------------------------------------------------------------
// Streaming and threads

// The decoder in pieces of every size restores what the one-shot call restores.
TEST(Streaming, PiecesOfAnySizeRestoreTheSame) {
  const std::string input = RandomText(70000, 5);
  const std::string archive = Compress(input);
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{9}, std::size_t{10},
                            std::size_t{1023}, std::size_t{65536}, archive.size()}) {
    SCOPED_TRACE(piece);
    Restored back = DecompressInPieces(archive, piece);
    EXPECT_EQ(back.status, KIPP_OK);
    EXPECT_TRUE(back.bytes == input);
  }
  EXPECT_TRUE(CompressInPieces(input, 1) == archive);
}

// Calls on several threads at once keep nothing in common.
TEST(Streaming, CallsOnSeveralThreadsAtOnce) {
  const std::string input = RandomText(5 * (std::size_t{1} << 20) + 3, 6);
  const std::string archive = Compress(input, 1);
  std::vector<std::thread> threads;
  std::vector<int> good(8, 0);
  for (unsigned k = 0; k < good.size(); ++k) {
    threads.emplace_back([&, k] {
      const unsigned count = k % 2 == 0 ? 1u : 4u;
      good[k] = Compress(input, count) == archive && Decompress(archive, count).bytes == input;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (unsigned k = 0; k < good.size(); ++k) EXPECT_TRUE(good[k]) << "thread " << k;
}

// The progress callback: a call with done 0 when the pass begins, then at most one a step, at
// the step that first exceeds the threshold it returned.
TEST(Streaming, ProgressCallsFollowTheThresholds) {
  struct Calls {
    std::vector<std::uint64_t> done;
    std::uint64_t step;
    static std::uint64_t Record(void* opaque, std::uint64_t done, std::uint64_t) {
      auto* calls = static_cast<Calls*>(opaque);
      calls->done.push_back(done);
      return done + calls->step;
    }
  };
  const std::string input = RandomText(100000, 7);
  for (std::uint64_t step : {std::uint64_t{0}, std::uint64_t{999}, std::uint64_t{40000}}) {
    SCOPED_TRACE(step);
    Calls calls{{}, step};
    kipp_encoder* encoder = kipp_encoder_create(1);
    kipp_encoder_set_progress(encoder, &Calls::Record, &calls);
    ASSERT_EQ(kipp_encoder_count(encoder, input.data(), input.size()), KIPP_OK);
    std::vector<std::uint64_t> expected = {0};
    for (std::uint64_t next = step + 1; next <= input.size(); next += step + 1) expected.push_back(next);
    EXPECT_EQ(calls.done, expected);
    kipp_encoder_free(encoder);
  }
}

// ---------------------------------------------------------------------------------------------
// The plain paths

struct PlainRun {
  kipp_status status;
  std::string bytes;
  std::vector<std::uint64_t> calls;
};

// Each progress call's count, asking for every step.
std::uint64_t RecordEveryStep(void* opaque, std::uint64_t done, std::uint64_t) {
  static_cast<std::vector<std::uint64_t>*>(opaque)->push_back(done);
  return done;
}

// Each progress call's count, asking for every 997th step.
std::uint64_t RecordSomeSteps(void* opaque, std::uint64_t done, std::uint64_t) {
  static_cast<std::vector<std::uint64_t>*>(opaque)->push_back(done);
  return done + 996;
}

// The decoder with its fast paths, or forced to run the loop's cycles one by one with the
// linear search, reading the archive from memory as through a file; a meter of 20 cells over
// the archive's size takes the progress calls (as unkipp's).
PlainRun DecodeWith(const std::string& archive, unsigned threads, bool plain, kipp_progress_fn progress) {
  Decoder::Options options{threads, plain};
  options.split_from_bits = 0;  // small archives on several threads too
  Decoder decoder(options);
  PlainRun run{KIPP_OK, {}, {}};
  decoder.SetSink({&AppendToString, &run.bytes});
  decoder.SetProgress(progress, &run.calls);
  MemorySource source(reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size());
  run.status = decoder.RunFrom(source);
  return run;
}

// The fast paths, on one thread and on several, against the plain loop: the same bytes, the
// same status, and as many progress calls, for a meter's thresholds and for a call at every
// step; on whole archives and on damaged ones.
TEST(PlainPaths, TheDecoderEqualsItsLoop) {
  struct Meter {
    std::vector<std::uint64_t>* calls;
    static std::uint64_t Threshold(void* opaque, std::uint64_t done, std::uint64_t expected) {
      auto* calls = static_cast<std::vector<std::uint64_t>*>(opaque);
      calls->push_back(done);
      // Steps of a twentieth of the archive's data, as a meter over its size draws them.
      return done + std::max<std::uint64_t>(1, expected / 20);
    }
  };
  SplitMix64 random(8);
  std::vector<std::string> archives;
  for (std::size_t size : {std::size_t{3000}, std::size_t{60000}}) archives.push_back(Compress(RandomText(size, size)));
  const std::string whole = archives.back();
  for (int k = 0; k < 4; ++k) {
    std::string damaged = whole;
    for (int flips = 0; flips < 3; ++flips) {
      const std::size_t at = 9 + random.Below(static_cast<std::uint32_t>(damaged.size() - 9));
      damaged[at] = static_cast<char>(damaged[at] ^ (1 << random.Below(8)));
    }
    archives.push_back(damaged);
    archives.push_back(whole.substr(0, 9 + random.Below(static_cast<std::uint32_t>(whole.size() - 9))));
  }
  for (std::size_t k = 0; k < archives.size(); ++k) {
    SCOPED_TRACE("archive " + std::to_string(k));
    for (kipp_progress_fn progress : {&Meter::Threshold, &RecordEveryStep}) {
      const PlainRun plain = DecodeWith(archives[k], 1, true, progress);
      for (unsigned threads : {1u, 8u}) {
        const PlainRun fast = DecodeWith(archives[k], threads, false, progress);
        EXPECT_EQ(fast.status, plain.status) << threads << " threads";
        EXPECT_TRUE(fast.bytes == plain.bytes) << threads << " threads";
        EXPECT_EQ(fast.calls.size(), plain.calls.size()) << threads << " threads";
      }
    }
  }
}

// Every way of decoding makes the calls of the plain loop, count for count: through RunFrom and
// through Update, on one thread and on several, for a meter's thresholds, for a call at every
// 997th step, and for a caller whose thresholds fall behind the counts it was given; `done`
// never goes back. The codes reach 16 bits, so that a cycle can take a count two past a
// threshold.
TEST(PlainPaths, TheDecoderMakesTheCallsOfItsLoop) {
  struct Calls {
    std::vector<std::uint64_t> done;
    int kind;
    static std::uint64_t Record(void* opaque, std::uint64_t done, std::uint64_t expected) {
      auto* calls = static_cast<Calls*>(opaque);
      calls->done.push_back(done);
      switch (calls->kind) {
        case 0:
          return done + std::max<std::uint64_t>(1, expected / 20);
        case 1:
          return done + 996;
        // Behind: every few thousand counts, a threshold far below the count.
        default:
          return done % 4096 < 8 ? done / 2 : done + 300;
      }
    }
  };
  SplitMix64 random(29);
  const std::string inputs[] = {RandomText(std::size_t{1} << 20, 3), FibonacciCounts(random, std::size_t{1} << 20)};
  for (const std::string& input : inputs) {
    const std::string archive = Compress(input);
    for (int kind = 0; kind < 3; ++kind) {
      SCOPED_TRACE("thresholds of kind " + std::to_string(kind));
      auto decode = [&](unsigned threads, bool plain, std::size_t piece) {
        Decoder::Options options{threads, plain};
        options.split_from_bits = 0;
        Decoder decoder(options);
        Calls calls{{}, kind};
        decoder.SetProgress(&Calls::Record, &calls);
        kipp_status status;
        if (piece == 0) {
          MemorySource source(reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size());
          status = decoder.RunFrom(source);
        } else {
          status = KIPP_OK;
          for (std::size_t at = 0; at < archive.size() && status == KIPP_OK; at += piece) {
            status = decoder.Update(
                {reinterpret_cast<const std::uint8_t*>(archive.data()) + at, std::min(piece, archive.size() - at)});
          }
          if (status == KIPP_OK) status = decoder.Finish();
        }
        EXPECT_EQ(status, KIPP_OK);
        EXPECT_TRUE(std::is_sorted(calls.done.begin(), calls.done.end()));
        return calls.done;
      };
      const std::vector<std::uint64_t> loop = decode(1, true, 0);
      for (unsigned threads : {1u, 8u}) {
        for (std::size_t piece : {std::size_t{0}, std::size_t{1} << 20}) {
          const std::vector<std::uint64_t> fast = decode(threads, false, piece);
          EXPECT_EQ(fast.size(), loop.size()) << threads << " threads, pieces of " << piece;
          const auto differ = std::mismatch(fast.begin(), fast.end(), loop.begin(), loop.end());
          if (differ.first != fast.end()) {
            ADD_FAILURE() << threads << " threads, pieces of " << piece << ": call " << (differ.first - fast.begin())
                          << " reports " << *differ.first << ", the loop "
                          << (differ.second != loop.end() ? std::to_string(*differ.second) : "none");
          }
        }
      }
    }
  }
}

// A sink that fills up, as a file under a size limit or a full disk: on several threads, whose
// bytes come in slices and go on collected, it takes what it takes on one, in calls of whole
// blocks but for the last.
TEST(PlainPaths, AFullSinkTakesTheSameBytesOnAnyThreads) {
  const std::string input = RandomText(std::size_t{3} << 20, 9);
  const std::string archive = Compress(input);
  const std::size_t block = kOutputBlockSize;
  for (std::size_t room :
       {std::size_t{0}, std::size_t{100}, 3 * block, 3 * block + 1, 20 * block - 1, input.size() - 1, input.size()}) {
    for (unsigned threads : {1u, 8u}) {
      SCOPED_TRACE("room " + std::to_string(room) + ", " + std::to_string(threads) + " threads");
      Decoder::Options options{threads, false};
      options.split_from_bits = 0;
      Decoder decoder(options);
      LimitedSink sink{room, {}};
      decoder.SetSink({&LimitedSink::Take, &sink});
      MemorySource source(reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size());
      EXPECT_EQ(decoder.RunFrom(source), room < input.size() ? KIPP_ERROR_SINK : KIPP_OK);
      EXPECT_TRUE(sink.taken == input.substr(0, room)) << sink.taken.size() << " bytes taken";
      EXPECT_TRUE(sink.whole_blocks);
    }
  }
}

// The encoder on its fast paths (the pair table, the slices on several threads) against its
// plain loop (one code a byte, one thread): the same archive, status and progress calls, also
// when the coding pass reads other bytes than the counting pass did. Pools of few threads have
// the writing thread code slices too; larger ones give the slices' buffers back as they go.
TEST(PlainPaths, TheEncoderEqualsItsLoop) {
  struct Run {
    kipp_status status;
    std::string archive;
    std::vector<std::uint64_t> calls;
  };
  // Into a sink with room for `room` bytes.
  auto encode = [](const std::string& counted, const std::string& coded, unsigned threads, bool plain,
                   std::size_t room = std::string::npos) {
    Encoder encoder(Encoder::Options{threads, plain});
    Run run{KIPP_OK, {}, {}};
    LimitedSink sink{room, {}};
    encoder.SetSink({&LimitedSink::Take, &sink});
    encoder.SetProgress(&RecordSomeSteps, &run.calls);
    MemorySource first(reinterpret_cast<const std::uint8_t*>(counted.data()), counted.size());
    MemorySource second(reinterpret_cast<const std::uint8_t*>(coded.data()), coded.size());
    run.status = encoder.CountFrom(first);
    if (run.status == KIPP_OK) run.status = encoder.Build();
    if (run.status == KIPP_OK) run.status = encoder.CodeFrom(second);
    run.archive = std::move(sink.taken);
    return run;
  };
  const std::string large = RandomText(5 * (std::size_t{1} << 20) + 77, 9);
  std::string uncoded = large;
  uncoded[3 * (std::size_t{1} << 20) + 5] = static_cast<char>(0xFF);
  uncoded[3 * (std::size_t{1} << 20) + 6] = static_cast<char>(0xFF);
  std::string every;
  for (int v = 0; v < 256; ++v) every += static_cast<char>(v);
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"aab", "aab"},
      {every, every},
      {large, large},
      {large, uncoded},
      {large, large.substr(0, large.size() - 1000)},
      {large, large + "e"},
  };
  // The fast paths on one thread and on several against the plain loop; its status.
  auto expect_the_loops_run = [&](const std::string& counted, const std::string& coded,
                                  std::size_t room = std::string::npos) {
    const Run plain = encode(counted, coded, 1, true, room);
    for (unsigned threads : {1u, 4u, 8u}) {
      const Run fast = encode(counted, coded, threads, false, room);
      EXPECT_EQ(fast.status, plain.status) << threads << " threads";
      EXPECT_TRUE(fast.archive == plain.archive) << threads << " threads";
      EXPECT_EQ(fast.calls, plain.calls) << threads << " threads";
    }
    return plain.status;
  };
  for (const auto& [counted, coded] : cases) {
    SCOPED_TRACE(std::to_string(counted.size()) + " bytes counted, " + std::to_string(coded.size()) + " coded");
    expect_the_loops_run(counted, coded);
  }
  // A sink that fills up: in the header, in the first slice, in the middle, at the last byte.
  const std::size_t size = encode(large, large, 1, true).archive.size();
  for (std::size_t room : {std::size_t{3}, std::size_t{5000}, size / 2, size - 1}) {
    SCOPED_TRACE("room for " + std::to_string(room) + " bytes");
    ASSERT_EQ(expect_the_loops_run(large, large, room), KIPP_ERROR_SINK);
  }
}

// An input that the coder reads, not one in memory, noting how often each of its bytes is read.
class CountedReads final : public Source {
 public:
  explicit CountedReads(const std::string& bytes) : bytes_(bytes), reads_(bytes.size(), 0) {}

  std::int64_t ReadAt(std::uint8_t* data, std::size_t size, std::uint64_t offset) override {
    if (offset >= bytes_.size()) return 0;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, bytes_.size() - offset));
    std::memcpy(data, bytes_.data() + offset, n);
    const std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t k = 0; k < n; ++k) ++reads_[static_cast<std::size_t>(offset) + k];
    return static_cast<std::int64_t>(n);
  }
  // The most times a byte was read.
  unsigned MostReads() const { return reads_.empty() ? 0 : *std::max_element(reads_.begin(), reads_.end()); }

 private:
  const std::string& bytes_;
  std::vector<unsigned> reads_;
  std::mutex mutex_;
};

// A sink that fills up stops the coding pass of an input that the coder reads, in order or in
// slices, where the plain loop stops, with its progress calls, and the pass reads no byte of
// the input twice to find where that is.
TEST(PlainPaths, AFullSinkStopsTheCodingPassWithoutReadingAgain) {
  struct Run {
    kipp_status status;
    std::string archive;
    std::vector<std::uint64_t> calls;
    unsigned most_reads;
  };
  auto encode = [](const std::string& input, unsigned threads, bool plain, std::size_t room) {
    Encoder encoder(Encoder::Options{threads, plain});
    Run run{KIPP_OK, {}, {}, 0};
    LimitedSink sink{room, {}};
    encoder.SetSink({&LimitedSink::Take, &sink});
    encoder.SetProgress(&RecordSomeSteps, &run.calls);
    MemorySource counted(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    CountedReads coded(input);
    run.status = encoder.CountFrom(counted);
    if (run.status == KIPP_OK) run.status = encoder.Build();
    if (run.status == KIPP_OK) run.status = encoder.CodeFrom(coded);
    run.archive = std::move(sink.taken);
    run.most_reads = coded.MostReads();
    return run;
  };
  // Text; codes of up to 16 bits; two byte values, whose codes of one bit each put many bytes in
  // a block.
  SplitMix64 random(31);
  std::string two(std::size_t{5} << 20, 'z');
  for (std::size_t k = 0; k < two.size(); k += 1 + random.Below(5)) two[k] = 'y';
  const std::string inputs[] = {RandomText(5 * (std::size_t{1} << 20) + 77, 9),
                                FibonacciCounts(random, 5 * (std::size_t{1} << 20)), two};
  for (const std::string& input : inputs) {
    const std::size_t size = encode(input, 1, true, std::string::npos).archive.size();
    for (std::size_t room : {std::size_t{101}, std::size_t{5000}, size / 3 + 1, size - 101, size - 1}) {
      SCOPED_TRACE(std::to_string(input.size()) + " bytes, room for " + std::to_string(room));
      const Run loop = encode(input, 1, true, room);
      ASSERT_EQ(loop.status, KIPP_ERROR_SINK);
      for (unsigned threads : {1u, 4u, 8u}) {
        const Run fast = encode(input, threads, false, room);
        EXPECT_EQ(fast.status, loop.status) << threads << " threads";
        EXPECT_TRUE(fast.archive == loop.archive) << threads << " threads";
        EXPECT_EQ(fast.calls, loop.calls) << threads << " threads";
        EXPECT_LE(fast.most_reads, 1u) << threads << " threads";
      }
    }
  }
}

// A read that fails stops the counting pass where its plain loop stops: the blocks read before
// it counted, with their progress calls, on one thread and on several, wherever it fails (in the
// slices counted first, at the byte that tells a large input, in the rounds of slices, in the
// last byte).
TEST(PlainPaths, TheCountingPassFailsWhereItsLoopFails) {
  // The input from memory, with one byte that cannot be read: a read that covers it fails.
  class FailingSource final : public Source {
   public:
    FailingSource(const std::string& data, std::uint64_t fails_at) : data_(data), fails_at_(fails_at) {}
    std::int64_t ReadAt(std::uint8_t* data, std::size_t size, std::uint64_t offset) override {
      if (offset >= data_.size()) return 0;
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, data_.size() - offset));
      if (offset <= fails_at_ && fails_at_ - offset < n) {
        Fail();
        return -1;
      }
      std::memcpy(data, data_.data() + offset, n);
      return static_cast<std::int64_t>(n);
    }

   private:
    const std::string& data_;
    std::uint64_t fails_at_;
  };
  struct Run {
    kipp_status status;
    std::vector<std::uint64_t> calls;
    kipp_encoder_stats stats;
  };
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  const std::string input = RandomText(10 * kMiB + 3, 10);
  auto count = [&](std::uint64_t fails_at, unsigned threads, bool plain) {
    Encoder encoder(Encoder::Options{threads, plain});
    Run run{KIPP_OK, {}, {}};
    encoder.SetProgress(&RecordSomeSteps, &run.calls);
    FailingSource source(input, fails_at);
    run.status = encoder.CountFrom(source);
    run.stats = encoder.Stats();
    return run;
  };
  for (std::uint64_t fails_at : {std::uint64_t{0}, std::uint64_t{100}, 3 * kMiB + 70000, 4 * kMiB - 1, 4 * kMiB,
                                 4 * kMiB + 1, 4 * kMiB + 70000, 9 * kMiB + 5, 10 * kMiB + 2}) {
    SCOPED_TRACE("fails at " + std::to_string(fails_at));
    const Run expected = count(fails_at, 1, true);
    ASSERT_EQ(expected.status, KIPP_ERROR_READ);
    for (unsigned threads : {1u, 4u}) {
      const Run run = count(fails_at, threads, false);
      EXPECT_EQ(run.status, expected.status) << threads << " threads";
      EXPECT_EQ(run.calls, expected.calls) << threads << " threads";
      EXPECT_EQ(run.stats.input_bytes, expected.stats.input_bytes) << threads << " threads";
      EXPECT_EQ(run.stats.symbols, expected.stats.symbols) << threads << " threads";
    }
  }
}

}  // namespace
}  // namespace kipp::test

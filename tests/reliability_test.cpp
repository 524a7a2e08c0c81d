// SPDX-License-Identifier: MIT
// The decoder on archives that are not what their header says: sources whose answers change
// while they are read (an archive cut, grown or rewritten meanwhile), and archives cut short,
// on every way in. None is read past the bytes the decoder holds, none reports success for
// bytes it has not read, and every cut is KIPP_ERROR_TRUNCATED.
#include <gtest/gtest.h>
#include <kipp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/common/callbacks.h"
#include "lib/decode/decoder.h"
#include "tests/support/changing_source.h"
#include "tests/support/random.h"
#include "tests/support/library_calls.h"
#include "tests/support/string_sink.h"

namespace kipp::test {
namespace {

// RunFrom through the callback, on `threads` threads; on several, also small archives are
// decoded in stretches and slices.
Restored RunFrom(kipp_read_fn read, void* opaque, unsigned threads) {
  Decoder::Options options{threads, false};
  if (threads > 1) options.split_from_bits = 0;
  Decoder decoder(options);
  Restored restored{KIPP_OK, {}};
  decoder.SetSink({&AppendToString, &restored.bytes});
  CallbackSource source(read, opaque);
  restored.status = decoder.RunFrom(source);
  return restored;
}

// ---------------------------------------------------------------------------------------------
// Sources whose answers change

TEST(ChangingArchive, ASourceThatShrinksIsTruncatedAndNeverSucceedsWithWrongBytes) {
  const std::string input = RandomText(std::size_t{1} << 20, 31);
  const std::string archive = Compress(input);
  const std::size_t size = archive.size();
  for (std::size_t cut :
       {std::size_t{0}, std::size_t{5}, std::size_t{9}, std::size_t{300}, size / 2, size - 70000, size - 1}) {
    for (int calls : {1, 2, 3, 5, 8, 13, 21, 34}) {
      for (unsigned threads : {1u, 2u, 8u}) {
        SCOPED_TRACE("cut to " + std::to_string(cut) + " after " + std::to_string(calls) + " reads, " +
                     std::to_string(threads) + " threads");
        ChangingSource source{archive, archive.substr(0, cut), calls};
        const Restored restored = RunFrom(&ChangingSource::Read, &source, threads);
        if (restored.status == KIPP_OK) {
          EXPECT_TRUE(restored.bytes == input) << restored.bytes.size() << " bytes restored";
        } else {
          EXPECT_EQ(restored.status, KIPP_ERROR_TRUNCATED);
          EXPECT_TRUE(input.starts_with(restored.bytes)) << restored.bytes.size() << " bytes restored";
        }
      }
    }
  }
}

TEST(ChangingArchive, ASourceThatGrowsOrChangesIsReadAsItsReadsFindIt) {
  const std::string input = RandomText(std::size_t{1} << 20, 32);
  const std::string archive = Compress(input);
  std::string rewritten = archive;
  for (std::size_t at = archive.size() / 3; at < archive.size(); at += 97)
    rewritten[at] = static_cast<char>(rewritten[at] ^ 0x5a);
  struct Case {
    const char* name;
    std::string first, then;
    bool prefix;  // the bytes restored are the input's first ones
  };
  const std::vector<Case> cases = {
      {"grows", archive.substr(0, archive.size() / 2), archive, true},
      {"grows from nothing", "", archive, true},
      {"rewritten", archive, rewritten, false},
      {"longer", archive, archive + std::string(100000, 'x'), true},
  };
  for (const Case& c : cases) {
    for (int calls : {1, 2, 3, 5, 8, 13, 21, 34}) {
      for (unsigned threads : {1u, 2u, 8u}) {
        SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(calls) + " reads, " + std::to_string(threads) +
                     " threads");
        ChangingSource source{c.first, c.then, calls};
        const Restored restored = RunFrom(&ChangingSource::Read, &source, threads);
        // Every code takes a bit: no run restores more bytes than the header's data bits.
        EXPECT_LE(restored.bytes.size(), std::size_t{8} * archive.size());
        if (c.prefix) {
          EXPECT_TRUE(input.starts_with(restored.bytes)) << restored.bytes.size() << " bytes restored";
          if (restored.status == KIPP_OK) {
            EXPECT_TRUE(restored.bytes == input);
          }
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Archives cut short

// The ways into the decoder, each on an archive in memory.
struct Way {
  const char* name;
  Restored (*decode)(const std::string& archive);
};

Restored OneShot(const std::string& archive, unsigned threads) {
  std::string out(8 * archive.size() + 16, '\0');
  std::size_t written = 0;
  const kipp_status status = kipp_decompress(archive.data(), archive.size(), out.data(), out.size(), &written, threads);
  out.resize(written);
  return {status, out};
}

Restored ThroughCallback(const std::string& archive, unsigned threads) {
  ChangingSource source{archive, archive, 0};
  return RunFrom(&ChangingSource::Read, &source, threads);
}

const Way kWays[] = {
    {"one-shot", [](const std::string& a) { return OneShot(a, 1); }},
    {"one-shot on 4 threads", [](const std::string& a) { return OneShot(a, 4); }},
    {"whole piece", [](const std::string& a) { return DecompressInPieces(a, a.size() + 1); }},
    {"pieces of 7 bytes", [](const std::string& a) { return DecompressInPieces(a, 7); }},
    {"read callback", [](const std::string& a) { return ThroughCallback(a, 1); }},
    {"read callback on 8 threads", [](const std::string& a) { return ThroughCallback(a, 8); }},
};

// Where the code table ends: the bytes up to it hold the header and every entry.
std::size_t TableEnd(const std::string& archive) {
  kipp_decoder* decoder = kipp_decoder_create(1);
  std::size_t end = 9;
  kipp_decoder_info info{};
  while (end < archive.size()) {
    kipp_decoder_update(decoder, archive.data() + end - (end == 9 ? 9 : 1), end == 9 ? 9 : 1);
    kipp_decoder_get_info(decoder, &info);
    if (info.table_read) break;
    ++end;
  }
  kipp_decoder_free(decoder);
  return end;
}

TEST(CutArchive, EveryCutInsideTheDataIsTruncatedOnEveryWay) {
  SplitMix64 random(33);
  std::string bytes(800, '\0');
  for (char& c : bytes) c = static_cast<char>(random.Below(256));
  std::string skewed = FibonacciCounts(random, 1500);
  const std::vector<std::pair<const char*, std::string>> inputs = {
      {"random bytes", bytes}, {"text", RandomText(2500, 34)}, {"codes of 16 bits", skewed}, {"aab", "aab"}};
  for (const auto& [name, input] : inputs) {
    const std::string archive = Compress(input);
    for (std::size_t cut = 9; cut < archive.size(); ++cut) {
      const std::string cut_archive = archive.substr(0, cut);
      for (const Way& way : kWays) {
        SCOPED_TRACE(std::string(name) + " cut to " + std::to_string(cut) + " bytes of " +
                     std::to_string(archive.size()) + ", " + way.name);
        const Restored restored = way.decode(cut_archive);
        EXPECT_EQ(restored.status, KIPP_ERROR_TRUNCATED);
        EXPECT_TRUE(input.starts_with(restored.bytes));
      }
    }
  }
}

void LargeArchiveCuts(const std::string& input, SplitMix64& random);

// Large archives, decoded in stretches and slices, cut at places a stretch or slice ends near.
TEST(CutArchive, LargeArchivesCutAnywhereAreTruncated) {
  SplitMix64 random(36);
  std::string bytes(std::size_t{3} << 20, '\0');
  for (char& c : bytes) c = static_cast<char>(random.Below(256));
  for (const std::string& input : {RandomText(std::size_t{3} << 20, 35), bytes}) {
    LargeArchiveCuts(input, random);
  }
}

void LargeArchiveCuts(const std::string& input, SplitMix64& random) {
  const std::string archive = Compress(input);
  std::vector<std::size_t> cuts = {archive.size() - 1,         archive.size() - 2,         archive.size() - 9,
                                   (std::size_t{1} << 18) + 9, (std::size_t{1} << 16) + 9, (std::size_t{1} << 20)};
  for (int k = 0; k < 6; ++k)
    cuts.push_back(TableEnd(archive) + random.Below(static_cast<std::uint32_t>(archive.size() - 1000)));
  for (std::size_t cut : cuts) {
    const std::string cut_archive = archive.substr(0, cut);
    std::string first;
    for (const Way& way : kWays) {
      SCOPED_TRACE("cut to " + std::to_string(cut) + ", " + way.name);
      const Restored restored = way.decode(cut_archive);
      EXPECT_EQ(restored.status, KIPP_ERROR_TRUNCATED);
      // Every way restores the same bytes before the cut.
      if (&way == &kWays[0]) first = restored.bytes;
      EXPECT_TRUE(restored.bytes == first) << restored.bytes.size() << " bytes vs " << first.size();
    }
  }
}

// The decoding loop's own way to end a cut archive is kept beside the status: at bits that begin
// no code ("Logical Error"), or asking for bits past the end.
TEST(CutArchive, TheLoopsWayToEndIsKept) {
  // Of the cuts of a text's archive, some leave a last window that begins no code, others end
  // on a code's last bit, and the next cycle asks for bits that are not there.
  int unmatched = 0, asked_past = 0;
  const std::string input = RandomText(5000, 37);
  const std::string archive = Compress(input);
  for (std::size_t cut = TableEnd(archive) + 1; cut < archive.size(); ++cut) {
    kipp_decoder* decoder = kipp_decoder_create(1);
    EXPECT_EQ(kipp_decoder_update(decoder, archive.data(), cut), KIPP_OK);
    EXPECT_EQ(kipp_decoder_finish(decoder), KIPP_ERROR_TRUNCATED);
    (kipp_decoder_unmatched(decoder) ? unmatched : asked_past) += 1;
    kipp_decoder_free(decoder);
  }
  EXPECT_GT(unmatched, 0);
  EXPECT_GT(asked_past, 0);
  kipp_decoder* decoder = kipp_decoder_create(1);
  EXPECT_EQ(kipp_decoder_unmatched(decoder), 0);
  EXPECT_EQ(kipp_decoder_unmatched(nullptr), 0);
  kipp_decoder_free(decoder);
}

}  // namespace
}  // namespace kipp::test

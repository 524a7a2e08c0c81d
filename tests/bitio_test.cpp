// SPDX-License-Identifier: MIT
// The bit stream: packing and unpacking, its read contract at the end of the file, its
// refusals and their messages, its block traffic, and a round trip over random fields.
#include "tests/reference/bitio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/console.h"
#include "lib/common/archive.h"
#include "tests/support/files.h"
#include "tests/support/random.h"
#include "tests/support/run.h"

namespace kipp {
namespace {

using test::Contents;
using test::File;
using test::TempFile;

// A code and how many of its low bits count, 0 to 16 in the fields used here. Bits of `code` above
// `bitlen` may be set and must not reach the file: 0x1F5 with length 3 stands for 101.
struct Field {
  std::uint16_t code;
  std::int16_t bitlen;
};

// Writes `fields` with a fresh encoder-sized stream, ends it, and returns the file's bytes.
std::string Written(const std::vector<Field>& fields) {
  StringConsole console;
  File file = TempFile();
  BitIO<kEncoderBufferSize> stream(console);
  EXPECT_EQ(stream.Start(file.get(), true, true), 0);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so cannot
  // be used in a function that returns a string.
  for (const Field& field : fields) EXPECT_EQ(stream.StreamOut(field.code, field.bitlen), 0);
  // End must come before the file is read back, since it writes out the last block and the byte
  // still being filled.
  EXPECT_EQ(stream.End(), 0);
  EXPECT_EQ(console.text(), "");
  return Contents(file.get());
}

TEST(BitIOWrite, PacksFieldsHighestBitFirst) {
  struct Case {
    const char* name;
    std::vector<Field> fields;
    const char* hex;
  };
  // Fields follow each other without gaps, and End fills the last byte with 0 bits. Example: 11
  // and then 1010 1011 1100 give 1110 1010 1111 0000, which is EA F0. Where 17 bits are written a
  // third byte appears, even if its only real bit is 0.
  const Case cases[] = {
      {"3 bits, then 1", {{0x5, 3}, {0x1, 1}}, "B0"},
      {"2 bits, then 12", {{0x3, 2}, {0xABC, 12}}, "EA F0"},
      {"16 bits, then 1", {{0xFFFF, 16}, {0x0, 1}}, "FF FF 00"},
      {"bits above bitlen dropped", {{0x1F5, 3}}, "A0"},
      {"eight single bits make one byte", std::vector<Field>(8, {0x1, 1}), "FF"},
      {"16 bits straddling three bytes", {{0x1, 1}, {0xFFFF, 16}}, "FF FF 80"},
      {"9 bits after 7", {{0x0, 7}, {0x1FF, 9}}, "01 FF"},
      {"whole bytes", {{0xAB, 8}, {0xCD, 8}}, "AB CD"},
      {"a 0-bit field writes nothing", {{0x5, 3}, {0xFFFF, 0}, {0x1, 1}}, "B0"},
      {"only a 0-bit field", {{0xFFFF, 0}}, ""},
      {"Start then End", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::Hex(Written(c.fields)), c.hex);
  }
}

TEST(BitIOWrite, BeginsAtTheFilePositionOfStart) {
  StringConsole console;
  File file = TempFile();
  // These four bytes put the file position at 4; the stream must add its bits behind them and
  // leave them as they are.
  std::fputs("ZEPR", file.get());
  BitIO<kEncoderBufferSize> stream(console);
  ASSERT_EQ(stream.Start(file.get(), true, true), 0);
  EXPECT_EQ(stream.StreamOut(0x5, 3), 0);
  EXPECT_EQ(stream.StreamOut(0x1, 1), 0);
  EXPECT_EQ(stream.End(), 0);
  EXPECT_EQ(test::Hex(Contents(file.get())), "5A 45 50 52 B0");
}

TEST(BitIOWrite, BitLenAbove16IsRefusedAndChangesNothing) {
  StringConsole console;
  File file = TempFile();
  BitIO<kEncoderBufferSize> stream(console);
  ASSERT_EQ(stream.Start(file.get(), true, true), 0);
  EXPECT_EQ(stream.StreamOut(0x5, 3), 0);
  // The refused call must leave no trace in the stream: the 101 before it and the 1 after it still
  // join to 1011 0000, B0.
  EXPECT_EQ(stream.StreamOut(0xFFFF, 17), 1);
  EXPECT_EQ(console.text(), "\nBit Len 17 , Cannot write");
  EXPECT_EQ(stream.StreamOut(0x1, 1), 0);
  EXPECT_EQ(stream.End(), 0);
  EXPECT_EQ(test::Hex(Contents(file.get())), "B0");
}

// The unread-code marker: a refused read must leave *retcode as it was.
constexpr std::uint16_t kUntouched = 0x5A5A;

TEST(BitIORead, HandsOutTheFileBitsAndSignalsTheEnd) {
  // One StreamIn call and what it must give. `result` is the number of bits delivered, which may
  // be less than `bitlen` near the end, or -1 once the end has been reported. `code` holds those
  // bits at its low end.
  struct Take {
    std::int16_t bitlen;
    std::int16_t result;
    std::uint16_t code;
    bool empty_after;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Take> takes;
  };
  // A short read gives just the bits that are left, not padded to the width asked for: 12 bits
  // from AB return 8 and 0xAB. When a read takes exactly the last bit, the stream does not yet
  // know that it is empty; the next call that wants bits returns 0 with code 0, and the one after
  // it returns -1. Asking for 0 bits succeeds even then.
  const Case cases[] = {
      {"B0 as 3, 1, 8, 1, 0 bits",
       "\xB0",
       {{3, 3, 0x5, false}, {1, 1, 0x1, false}, {8, 4, 0x0, true}, {1, -1, kUntouched, true}, {0, 0, 0x0, true}}},
      {"AB CD as 4, 10, 8 bits",
       "\xAB\xCD",
       {{4, 4, 0xA, false}, {10, 10, 0x2F3, false}, {8, 2, 0x1, true}, {1, -1, kUntouched, true}}},
      {"AB CD as 16 bits: the next call gives 0, then -1",
       "\xAB\xCD",
       {{16, 16, 0xABCD, false}, {1, 0, 0x0, true}, {1, -1, kUntouched, true}, {0, 0, 0x0, true}}},
      {"AB as 12 bits", "\xAB", {{12, 8, 0xAB, true}, {16, -1, kUntouched, true}}},
      {"AB as 8 bits: the next call gives 0", "\xAB", {{8, 8, 0xAB, false}, {3, 0, 0x0, true}}},
      {"AB CD as 4, then 16 bits", "\xAB\xCD", {{4, 4, 0xA, false}, {16, 12, 0xBCD, true}}},
      {"0 bits first take nothing", "\xAB", {{0, 0, 0x0, false}, {8, 8, 0xAB, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringConsole console;
    File file = TempFile(c.bytes);
    BitIO<kDecoderBufferSize> stream(console);
    ASSERT_EQ(stream.Start(file.get(), false, true), 0);
    for (std::size_t k = 0; k < c.takes.size(); ++k) {
      const Take& take = c.takes[k];
      SCOPED_TRACE("call " + std::to_string(k + 1) + " for " + std::to_string(take.bitlen) + " bits");
      // Set afresh for every call, so that a -1 that still stores something shows up as a changed
      // marker.
      std::uint16_t code = kUntouched;
      EXPECT_EQ(stream.StreamIn(&code, take.bitlen), take.result);
      EXPECT_EQ(code, take.code);
      EXPECT_EQ(stream.empty(), take.empty_after);
    }
    EXPECT_EQ(console.text(), "");
  }
}

// The stream may have read ahead into its buffer, but End has to put the file position where the
// reader of the next part expects it: behind the last byte of which at least one bit was taken.
TEST(BitIORead, EndLeavesTheFileBehindTheLastByteLoaded) {
  struct Case {
    int bits_taken;  // in calls of at most 8 bits
    long position;
  };
  // Reading starts at byte 9. Taking 3 or 8 bits uses byte 9 alone, so the position is 10; the 9th
  // bit needs byte 10 and gives 11; 24 bits use bytes 9 to 11 and give 12. With no bits taken the
  // position stays at 9.
  const Case cases[] = {{0, 9}, {3, 10}, {8, 10}, {9, 11}, {24, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits_taken) + " bits taken");
    StringConsole console;
    File file = TempFile("ZEPR0123456789");  // byte 9 is '5', 00110101
    ASSERT_EQ(std::fseek(file.get(), 9, SEEK_SET), 0);
    BitIO<kDecoderBufferSize> stream(console);
    ASSERT_EQ(stream.Start(file.get(), false, true), 0);
    std::uint16_t code = 0;
    for (int left = c.bits_taken; left > 0; left -= 8) {
      std::int16_t bits = static_cast<std::int16_t>(left < 8 ? left : 8);
      ASSERT_EQ(stream.StreamIn(&code, bits), bits);
    }
    // The first three bits of 00110101 are 001, which proves that reading began at byte 9 and not
    // at the start of the file.
    if (c.bits_taken == 3) {
      EXPECT_EQ(code, 0x1);
    }
    EXPECT_EQ(stream.End(), 0);
    EXPECT_FALSE(stream.reading());
    EXPECT_EQ(std::ftell(file.get()), c.position);
  }
}

TEST(BitIORead, StartOnAnEmptyFileFailsAndStaysInReadMode) {
  StringConsole console;
  File file = TempFile();
  BitIO<kDecoderBufferSize> stream(console);
  EXPECT_EQ(stream.Start(file.get(), false, true), 1);
  EXPECT_EQ(console.text(), "\nError reading from input stream");
  // A failed first load does not take the stream out of read mode. That is why the second Start
  // below fails without a message: it is refused for the active mode before the file is looked at.
  EXPECT_TRUE(stream.reading());
  console.Clear();
  EXPECT_EQ(stream.Start(file.get(), false, true), 1);
  EXPECT_EQ(console.text(), "");
}

TEST(BitIORead, StartOnAFileWithoutPositionFails) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // From here the File owns the read end and closes it; the write end is closed by hand below.
  File reader(fdopen(fds[0], "rb"), &std::fclose);
  ASSERT_TRUE(reader);
  // The pipe holds a byte, so the failure comes from the missing file position and not from empty
  // input.
  ASSERT_EQ(write(fds[1], "\xAB", 1), 1);
  close(fds[1]);
  StringConsole console;
  BitIO<kDecoderBufferSize> stream(console);
  EXPECT_EQ(stream.Start(reader.get(), false, true), 1);
  EXPECT_EQ(console.text(), "\nCannot seek file pntr");
  EXPECT_TRUE(stream.reading());
}

TEST(BitIORead, BitLenAbove16IsRefusedAndTakesNothing) {
  StringConsole console;
  File file = TempFile("\xAB");
  BitIO<kDecoderBufferSize> stream(console);
  ASSERT_EQ(stream.Start(file.get(), false, true), 0);
  std::uint16_t code = kUntouched;
  // The message speaks of writing although this is a read; both directions share the same text.
  // The next read still gets all 8 bits, so nothing was taken.
  EXPECT_EQ(stream.StreamIn(&code, 17), -1);
  EXPECT_EQ(code, kUntouched);
  EXPECT_EQ(console.text(), "\nBit Len 17 , Cannot write");
  EXPECT_EQ(stream.StreamIn(&code, 8), 8);
  EXPECT_EQ(code, 0xAB);
}

constexpr char kCannotWrite[] = "\nCannot Write bit stream, Reading operation active";
constexpr char kCannotRead[] = "\nCannot read bit stream, Writing operation active";

// The state a case brings its stream into before the refused call.
enum class Mode { kNone, kWrite, kRead };

TEST(BitIOModes, CallsOutsideTheirModeAreRefusedWithTheirMessage) {
  struct Case {
    const char* name;
    Mode mode;
    bool out;  // StreamOut, else StreamIn
    std::int16_t result;
    const char* message;
  };
  const Case cases[] = {
      {"StreamOut in no mode", Mode::kNone, true, 1, kCannotWrite},
      {"StreamOut in read mode", Mode::kRead, true, 1, kCannotWrite},
      {"StreamIn in no mode", Mode::kNone, false, -1, kCannotRead},
      {"StreamIn in write mode", Mode::kWrite, false, -1, kCannotRead},
  };
  // With messages off the return values must stay the same and only the console text disappears.
  for (bool debug : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (debug ? ", messages on" : ", messages off"));
      StringConsole console;
      File file = TempFile("\xAB");
      BitIO<kEncoderBufferSize> stream(console);
      // No mode is reached through a started and ended stream, which has its messages setting.
      ASSERT_EQ(stream.Start(file.get(), c.mode != Mode::kRead, debug), 0);
      // Starting and then ending leaves the stream in no mode but keeps the `debug` value given to
      // Start, which a stream that was never started would not have received.
      if (c.mode == Mode::kNone) {
        ASSERT_EQ(stream.End(), 0);
      }
      std::uint16_t code = kUntouched;
      EXPECT_EQ(c.out ? stream.StreamOut(0x1, 1) : stream.StreamIn(&code, 1), c.result);
      // Holds for the StreamOut cases trivially; for StreamIn it shows that a refusal does not
      // store a code.
      EXPECT_EQ(code, kUntouched);
      EXPECT_EQ(console.text(), debug ? c.message : "");
    }
  }
}

TEST(BitIOModes, ANewStreamRefusesBothDirections) {
  StringConsole console;
  BitIO<kEncoderBufferSize> stream(console);
  std::uint16_t code = kUntouched;
  EXPECT_EQ(stream.StreamOut(0x1, 1), 1);
  EXPECT_EQ(stream.StreamIn(&code, 1), -1);
  EXPECT_EQ(code, kUntouched);
  EXPECT_FALSE(stream.writing());
  EXPECT_FALSE(stream.reading());
}

TEST(BitIOModes, StartInAModeIsRefusedSilentlyAndKeepsTheMessagesSetting) {
  for (bool write : {true, false}) {
    SCOPED_TRACE(write ? "in write mode" : "in read mode");
    StringConsole console;
    File file = TempFile("\xAB");
    BitIO<kEncoderBufferSize> stream(console);
    ASSERT_EQ(stream.Start(file.get(), write, true), 0);
    // Both the opposite and the same direction are refused. Each of these calls asks for messages
    // off, and that wish must be ignored along with the rest of the call.
    EXPECT_EQ(stream.Start(file.get(), !write, false), 1);
    EXPECT_EQ(stream.Start(file.get(), write, false), 1);
    EXPECT_EQ(console.text(), "");
    EXPECT_EQ(stream.writing(), write);
    EXPECT_EQ(stream.reading(), !write);
    std::uint16_t code = 0;
    // An oversized length serves as a probe: it is refused in either direction, with 1 for
    // StreamOut and -1 for StreamIn, and its message appears only if the setting of the first
    // Start is still in force.
    EXPECT_NE(write ? stream.StreamOut(0, 17) : stream.StreamIn(&code, 17), 0);
    EXPECT_EQ(console.text(), "\nBit Len 17 , Cannot write");
  }
}

TEST(BitIOModes, NullHandleIsRefusedInNoMode) {
  StringConsole console;
  BitIO<kEncoderBufferSize> stream(console);
  // Here the message follows the third argument of the failing call itself: the first call prints,
  // the second one below does not.
  EXPECT_EQ(stream.Start(nullptr, true, true), 1);
  EXPECT_EQ(console.text(), "\nHandle invalid");
  EXPECT_FALSE(stream.writing());
  EXPECT_FALSE(stream.reading());
  console.Clear();
  EXPECT_EQ(stream.Start(nullptr, false, false), 1);
  EXPECT_EQ(console.text(), "");
  File file = TempFile();
  // The refused calls must not have left a mode behind, or this Start would be refused as well.
  EXPECT_EQ(stream.Start(file.get(), true, true), 0);
}

TEST(BitIOModes, EndInNoModeSucceedsAndTheStreamCanStartAgain) {
  StringConsole console;
  File file = TempFile();
  BitIO<kEncoderBufferSize> stream(console);
  EXPECT_EQ(stream.End(), 0);
  ASSERT_EQ(stream.Start(file.get(), true, true), 0);
  EXPECT_EQ(stream.StreamOut(0xAB, 8), 0);
  EXPECT_EQ(stream.StreamOut(0x3, 2), 0);
  ASSERT_EQ(stream.End(), 0);
  // The second run begins on a new byte, behind the one that End filled up. The first run is AB
  // and then 11 with fill, C0; the second is 101 with fill, A0.
  ASSERT_EQ(stream.Start(file.get(), true, true), 0);
  EXPECT_EQ(stream.StreamOut(0x5, 3), 0);
  ASSERT_EQ(stream.End(), 0);
  EXPECT_EQ(test::Hex(Contents(file.get())), "AB C0 A0");

  // Start reads from the file's current position, so the file has to go back to its beginning
  // first.
  std::rewind(file.get());
  ASSERT_EQ(stream.Start(file.get(), false, true), 0);
  std::uint16_t code = 0;
  EXPECT_EQ(stream.StreamIn(&code, 16), 16);
  EXPECT_EQ(code, 0xABC0);
  EXPECT_EQ(console.text(), "");
}

TEST(BitIOBlocks, EncoderHandsCompleteBytesToTheFileInBlocksOf100) {
  test::TempDir dir;
  std::string path = dir / "stream";
  File file(std::fopen(path.c_str(), "w+b"), &std::fclose);
  ASSERT_TRUE(file);
  // Without a stdio buffer each block write reaches the file at once, so the file size shows
  // exactly when the stream hands its bytes over.
  ASSERT_EQ(std::setvbuf(file.get(), nullptr, _IONBF, 0), 0);
  auto size = [&] { return std::filesystem::file_size(path); };

  StringConsole console;
  BitIO<kEncoderBufferSize> stream(console);
  ASSERT_EQ(stream.Start(file.get(), true, true), 0);
  std::string expected;
  for (int i = 0; i < 99; ++i) {
    ASSERT_EQ(stream.StreamOut(static_cast<std::uint16_t>(i), 8), 0);
    expected += static_cast<char>(i);
    ASSERT_EQ(size(), 0u) << "after byte " << i + 1;
  }
  // The 100th byte: seven bits leave it incomplete, the eighth completes the block.
  ASSERT_EQ(stream.StreamOut(0x7F, 7), 0);
  EXPECT_EQ(size(), 0u);
  ASSERT_EQ(stream.StreamOut(0x1, 1), 0);
  expected += '\xFF';
  EXPECT_EQ(size(), 100u);
  // This byte opens the next block and stays in memory until End writes the part block, which
  // makes 101 bytes.
  ASSERT_EQ(stream.StreamOut(0xC3, 8), 0);
  expected += '\xC3';
  EXPECT_EQ(size(), 100u);
  ASSERT_EQ(stream.End(), 0);
  EXPECT_EQ(size(), 101u);
  EXPECT_EQ(Contents(file.get()), expected);
  EXPECT_EQ(console.text(), "");
}

// The stream with guard bytes around it, to see a store outside the object.
struct GuardedStream {
  // Both guards get the same pattern before the stream is used; a stray store is seen unless it
  // happens to write 0xA5 itself.
  explicit GuardedStream(Console& console) : stream(console) {
    std::memset(before, 0xA5, sizeof before);
    std::memset(after, 0xA5, sizeof after);
  }
  // Tells whether every guard byte still has its pattern. It has a meaning only after the calls
  // under test have run.
  bool GuardsIntact() const {
    for (std::uint8_t b : before)
      if (b != 0xA5) return false;
    for (std::uint8_t b : after)
      if (b != 0xA5) return false;
    return true;
  }
  // The order of the three members matters: they lie in memory in the order declared, so the
  // guards must stay directly before and after the stream.
  std::uint8_t before[512];
  BitIO<kEncoderBufferSize> stream;
  std::uint8_t after[512];
};

TEST(BitIOBlocks, ShortBlockWriteIsReportedAndTheStreamStaysInItsBuffer) {
  File full(std::fopen("/dev/full", "wb"), &std::fclose);
  if (!full) GTEST_SKIP() << "no /dev/full";
  // Writes to /dev/full fail for lack of space. With stdio buffering off, the failure comes back
  // from the block write itself instead of at a later flush.
  ASSERT_EQ(std::setvbuf(full.get(), nullptr, _IONBF, 0), 0);

  StringConsole console;
  auto guarded = std::make_unique<GuardedStream>(console);
  BitIO<kEncoderBufferSize>& stream = guarded->stream;
  ASSERT_EQ(stream.Start(full.get(), true, true), 0);
  for (int i = 0; i < 99; ++i) ASSERT_EQ(stream.StreamOut(0xFF, 8), 0);
  // The 100th byte fills the block, so this is the first call that touches the device, and the
  // first that can fail.
  EXPECT_EQ(stream.StreamOut(0xFF, 8), 1);
  EXPECT_EQ(console.text(), "\nError performing FileIO");

  // A caller may go on calling the stream after a failed write: it must stay inside its buffer
  // and stay in write mode, each full buffer again a block write that fails with its message.
  // (Where a failing call drops the rest of a code longer than 8 bits, the count of blocks can
  // lag behind the bits handed in, so only the messages are matched with the failures.)
  console.Clear();
  int failures = 0;
  for (int i = 0; i < 5000; ++i) {
    std::int16_t result =
        stream.StreamOut(static_cast<std::uint16_t>(i * 2654435761u), static_cast<std::int16_t>(i % 17));
    // Only 0 and 1 are allowed, which lets the sum of the results serve as the count of failures.
    ASSERT_TRUE(result == 0 || result == 1) << "call " << i;
    failures += result;
  }
  std::string messages;
  for (int k = 0; k < failures; ++k) messages += "\nError performing FileIO";
  EXPECT_EQ(console.text(), messages);
  EXPECT_GE(failures, 40) << "about 49 more blocks were filled";
  EXPECT_TRUE(stream.writing());
  // Ensures that End has something left to write; otherwise it could succeed on this device and
  // the check below would say nothing.
  ASSERT_EQ(stream.StreamOut(0x1, 1), 0) << "the stream holds a byte being filled for End";
  console.Clear();
  EXPECT_EQ(stream.End(), 1);
  EXPECT_EQ(console.text(), "\nError performing FileIO");
  // A failed End does not end the stream: it stays in write mode.
  EXPECT_TRUE(stream.writing());
  EXPECT_TRUE(guarded->GuardsIntact());
}

TEST(BitIOBlocks, AfterAShortBlockWriteTheStreamDropsTheBlockAndGoesOn) {
  // The FILE first writes to a full device, then, from the same descriptor, to an ordinary file.
  File full(std::fopen("/dev/full", "wb"), &std::fclose);
  if (!full) GTEST_SKIP() << "no /dev/full";
  ASSERT_EQ(std::setvbuf(full.get(), nullptr, _IONBF, 0), 0);
  File later = TempFile();

  StringConsole console;
  BitIO<kEncoderBufferSize> stream(console);
  ASSERT_EQ(stream.Start(full.get(), true, true), 0);
  // This nibble shifts all later fields by half a byte, so that one field lies across the end of
  // the block.
  ASSERT_EQ(stream.StreamOut(0xF, 4), 0);
  // 99 bytes and a half fill the buffer; the 100th field completes it and runs over by 4 bits.
  for (int i = 0; i < 99; ++i) ASSERT_EQ(stream.StreamOut(0x11, 8), 0);
  EXPECT_EQ(stream.StreamOut(0x2A, 8), 1);  // its low nibble A stays in the stream

  // The descriptor below the FILE now leads to the ordinary file, while the stream keeps the same
  // handle. The error flag left by the failed write is cleared next.
  ASSERT_GE(dup2(fileno(later.get()), fileno(full.get())), 0);
  std::clearerr(full.get());
  EXPECT_EQ(stream.StreamOut(0xBC, 8), 0);
  EXPECT_EQ(stream.StreamOut(0xD, 4), 0);
  EXPECT_EQ(stream.End(), 0);
  // The block that failed is lost and must not turn up here. The kept nibble A joins BC and D to
  // give AB CD.
  EXPECT_EQ(test::Hex(Contents(later.get())), "AB CD");
}

TEST(ShiftHelpers, MoveTheLowOrTopBitsAcrossTheWord) {
  struct Case {
    std::uint16_t code;
    int size;
    std::uint16_t to_msb;
    std::uint16_t to_lsb;
  };
  // ShiftToMSB moves the low `size` bits to the top of the word, ShiftToLSB the top `size` bits to
  // the bottom, and the other bits become 0. For 0xABCD and 4 these are D000 and 000A. Size 0
  // gives 0, and size 16 gives the word unchanged.
  const Case cases[] = {
      {0x0005, 3, 0xA000, 0x0000}, {0xA000, 3, 0x0000, 0x0005},  {0x01F5, 3, 0xA000, 0x0000},
      {0xFFFF, 0, 0x0000, 0x0000}, {0x1234, 0, 0x0000, 0x0000},  {0xABCD, 16, 0xABCD, 0xABCD},
      {0x0001, 1, 0x8000, 0x0000}, {0x8000, 1, 0x0000, 0x0001},  {0x0ABC, 12, 0xABC0, 0x00AB},
      {0xABCD, 4, 0xD000, 0x000A}, {0xFFFF, 15, 0xFFFE, 0x7FFF}, {0xFFFF, 8, 0xFF00, 0x00FF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << c.code << std::dec << ", size " << c.size);
    EXPECT_EQ(ShiftToMSB(c.code, c.size), c.to_msb);
    EXPECT_EQ(ShiftToLSB(c.code, c.size), c.to_lsb);
  }
  for (int size = 0; size <= 16; ++size) {
    // The shift is done in unsigned int, so size 16 gives 0x10000 - 1 = 0xFFFF and size 0 gives 0.
    std::uint16_t mask = static_cast<std::uint16_t>((1u << size) - 1);
    for (std::uint16_t code : {0x0000, 0xFFFF, 0x5A5A, 0x8001}) {
      // One shift after the other clears everything above the low `size` bits; the round trip
      // below uses the same pair to get the expected codes.
      EXPECT_EQ(ShiftToLSB(ShiftToMSB(code, size), size), code & mask) << size;
    }
  }
}

// The bits of `fields` as a plain list, one bit at a time: the reference packing.
std::vector<bool> ReferenceBits(const std::vector<Field>& fields) {
  std::vector<bool> bits;
  for (const Field& field : fields) {
    // Runs from the highest counted bit down to bit 0, so bits above `bitlen` are left out and a
    // length of 0 adds nothing.
    for (int b = field.bitlen - 1; b >= 0; --b) bits.push_back(((field.code >> b) & 1) != 0);
  }
  return bits;
}

// Packs the list into bytes, the first bit highest. Bit 9, for example, goes to byte 1 under the
// mask 0x40. The string begins as zeros, with its length rounded up, so the fill bits of the last
// byte are 0.
std::string ReferenceBytes(const std::vector<bool>& bits) {
  std::string bytes((bits.size() + 7) / 8, '\0');
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) bytes[i / 8] = static_cast<char>(bytes[i / 8] | (0x80 >> (i % 8)));
  }
  return bytes;
}

TEST(BitIORoundTrip, RandomFieldsComeBackFromTheDecoderSizedStream) {
  // A fixed seed gives the same fields on every run, so a failing round can be repeated.
  test::SplitMix64 random(20260101);
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::size_t count = random.Between<std::size_t>(0, 4000);
    std::vector<Field> fields;
    for (std::size_t k = 0; k < count; ++k) {
      // The code is random in all 16 bits whatever its length, so most fields also carry bits that
      // the writer must drop.
      fields.push_back(
          {static_cast<std::uint16_t>(random.Next()), static_cast<std::int16_t>(random.Between<int>(0, 16))});
    }
    std::vector<bool> bits = ReferenceBits(fields);
    std::string bytes = Written(fields);
    ASSERT_EQ(bytes, ReferenceBytes(bits));

    StringConsole console;
    File file = TempFile(bytes);
    BitIO<kDecoderBufferSize> in(console);
    // No fields, or only fields of 0 bits, give an empty file, on which Start must fail; there is
    // nothing to read back.
    if (bytes.empty()) {
      EXPECT_EQ(in.Start(file.get(), false, true), 1);
      continue;
    }
    ASSERT_EQ(in.Start(file.get(), false, true), 0);
    for (std::size_t k = 0; k < fields.size(); ++k) {
      std::uint16_t code = kUntouched;
      ASSERT_EQ(in.StreamIn(&code, fields[k].bitlen), fields[k].bitlen) << "field " << k;
      // The reader returns only the counted bits, so the field's code is cut down to these before
      // comparing.
      ASSERT_EQ(code, ShiftToLSB(ShiftToMSB(fields[k].code, fields[k].bitlen), fields[k].bitlen)) << "field " << k;
    }
    // What is left are the fill bits, all 0.
    std::int16_t fill = static_cast<std::int16_t>(bytes.size() * 8 - bits.size());
    std::uint16_t code = kUntouched;
    std::int16_t got = in.StreamIn(&code, 16);
    // Between 0 and 7 fill bits are left: 13 written bits, for example, make 2 bytes and leave 3.
    // Asking for 16 must give just those.
    if (fill > 0) {
      EXPECT_EQ(got, fill);
      EXPECT_EQ(code, 0);
      EXPECT_TRUE(in.empty());
    } else {
      // With no fill the end falls on a byte border, where the first call past it may still answer
      // 0. In either case the call after it must give -1.
      EXPECT_TRUE(got == 0 || got == -1) << got;
    }
    EXPECT_EQ(in.StreamIn(&code, 1), -1);
    EXPECT_EQ(console.text(), "");
  }
}

TEST(BitIORoundTrip, ReadsInAnyWidthsGiveTheWrittenBits) {
  test::SplitMix64 random(7);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<Field> fields;
    std::size_t count = random.Between<std::size_t>(1, 3000);
    for (std::size_t k = 0; k < count; ++k) {
      // At least one field of at least one bit, so the file is never empty and Start has to
      // succeed.
      fields.push_back(
          {static_cast<std::uint16_t>(random.Next()), static_cast<std::int16_t>(random.Between<int>(1, 16))});
    }
    std::vector<bool> bits = ReferenceBits(fields);
    // Adds the fill bits to the list, so that it matches the file bit for bit and the reads can
    // run to its very end.
    bits.resize((bits.size() + 7) / 8 * 8, false);
    StringConsole console;
    // The file comes from the reference packing and not from the stream's own writer, so an error
    // shared by writer and reader cannot hide here.
    File file = TempFile(ReferenceBytes(bits));
    BitIO<kDecoderBufferSize> in(console);
    ASSERT_EQ(in.Start(file.get(), false, true), 0);
    std::size_t at = 0;
    while (at < bits.size()) {
      std::int16_t width = static_cast<std::int16_t>(random.Between<int>(0, 16));
      // Near the end fewer bits may be left than asked for; the stream must then return that
      // smaller count.
      std::int16_t expected = static_cast<std::int16_t>(std::min<std::size_t>(width, bits.size() - at));
      std::uint16_t value = 0;
      // Joins the expected bits highest first, which leaves them at the low end of the value, as
      // StreamIn delivers them.
      for (int b = 0; b < expected; ++b) value = static_cast<std::uint16_t>((value << 1) | bits[at + b]);
      std::uint16_t code = kUntouched;
      ASSERT_EQ(in.StreamIn(&code, width), expected) << "at bit " << at;
      ASSERT_EQ(code, value) << "at bit " << at;
      // A width of 0 moves nothing forward and simply leads to another draw.
      at += static_cast<std::size_t>(expected);
    }
  }
}

}  // namespace
}  // namespace kipp

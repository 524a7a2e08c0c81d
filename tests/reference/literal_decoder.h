// SPDX-License-Identifier: MIT
// A literal reference decoder for tests and fuzzing, and an in-process run of the production
// decoder that reports in the same form, so that the two can be compared directly.
//
// The reference follows the decoder's design step by step, with nothing made faster: its own
// header check, its own code table reader and its own decoding loop, which compares every
// candidate beginning of the bit window with every table entry in table order, each code shifted
// to the left edge with ShiftToMSB at the time of the comparison. It shares only the bit stream
// (BitIO<kDecoderBufferSize> from tests/reference/bitio.h, over a stdio stream in memory) and
// the archive constants with the program; nothing of unkipp/ is used.
//
// Decisions of the program that the reference follows as well:
//   - a cycle whose match is an entry of CodeLen 0 ends the run with "\nLogical Error" (such a
//     match consumes no bit and would be found again for ever); the entry's byte is not written;
//   - when the archive ends inside a field of its code table (the bit stream hands out fewer bits
//     than the field has, or -1), or the bit stream returns -1 for data bits, nothing more goes
//     to the console; the program writes a one-line note on standard error, whose reason shows
//     here as `note`;
//   - when the count field of the header is cut short (a file of 5 to 7 bytes), the bytes that
//     are there are taken least significant first and the missing ones count as 0.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kipp::reference {

// The reasons of the notes on standard error, after "unkipp: <archive>: ".
inline constexpr char kEndsInsideTable[] = "the archive ends inside its code table";
inline constexpr char kEndsBeforeData[] = "the archive ends before its data bits do";

// What one decoding run leaves behind.
struct DecodeOutcome {
  // Everything the three phases write to standard output: the header lines, the bit stream's
  // messages, the decoding meter's row and dots, and the failure message ("\nLogical Error",
  // "\nNot ZEPR archive", ...). Not the frame's banner, file lines or time line.
  std::string console;
  // The bytes of the restored file, also those written before a failure.
  std::string output;
  // The run completed: the program would print its time line and end with status 0.
  bool ok = false;
  // When the run failed because the archive ran out (kEndsInsideTable or kEndsBeforeData), the
  // reason of the note the program writes on standard error, with nothing more on standard
  // output; empty otherwise.
  std::string note;
  // Reference only: decoding was stopped by max_output_bytes (see ReferenceDecode).
  bool capped = false;
  // Reference only: a cycle got fewer bits than it asked for after the cut to the data bits
  // left: the archive holds fewer data bits than its header says, and the loop reached its end.
  bool ran_short = false;
};

// Decodes `archive_bytes` as unkipp would decode a file holding exactly these bytes. The meter's
// reference size is archive_bytes.size(), which is the file size the program sees.
//
// max_output_bytes bounds the work, for fuzzing: before each cycle of the decoding loop, if the
// output already holds max_output_bytes bytes, the reference stops at once: it writes nothing
// more (no dot, no message), does not end the bit stream, and returns with capped = true and
// ok = false. The cap stops nothing else: a loop that ends by itself with exactly
// max_output_bytes bytes written is not capped. So a capped outcome is an exact prefix of the
// uncapped one: its console text begins the full console text and its output begins the full
// output. The work of a run is at most 256 table entries plus (max_output_bytes + 1) cycles of
// at most 17 x 256 comparisons each.
DecodeOutcome ReferenceDecode(const std::string& archive_bytes,
                              std::uint64_t max_output_bytes = std::numeric_limits<std::uint64_t>::max());

// What the library's decoder reported in a ProductionDecode run, for comparisons with the
// library's other ways in.
struct LibraryRun {
  bool ran = false;  // the header check passed and the decoder ran
  int status = 0;    // its kipp_status
  // The `done` of each call of the progress callback, in order, and the `expected` of the last.
  std::vector<std::uint64_t> progress;
  std::uint64_t expected = 0;
};

// Runs unkipp's phases in memory on `archive_bytes`, on `threads` threads: its header check,
// then the library's decoder reading the bytes as from a file, its restored bytes kept, and
// the decoding meter's reference the archive's size; and fills the outcome as the frame would
// end the run: console = what the phases wrote plus the failed Status's message; note = the
// reason of the Status's note (without the archive's name in front). capped is always false:
// the program has no cap. With `run`, also what the library reported.
DecodeOutcome ProductionDecode(const std::string& archive_bytes, unsigned threads = 1, LibraryRun* run = nullptr);

// The reason of the note in unkipp's standard error `text` for the archive named `archive`:
// what follows "unkipp: <archive>: " on its one line; empty for an empty text, and the whole
// text when it has another form.
std::string NoteReason(const std::string& text, const std::string& archive);

}  // namespace kipp::reference

// SPDX-License-Identifier: MIT
// The decoder: the header check, the code table reader and the decoding loop, over one object
// that holds the state.
//
// The archive comes in pieces (Update, then Finish at its end), or from a source that the
// decoder reads itself (RunFrom; where the source lies in memory, its bytes are decoded in
// place); each runs VerifyHeader,
// CreateDecodeTable and DecodeFile, in this order, as far as the bytes allow. The restored
// bytes go to a sink in blocks of kOutputBlockSize, or into a buffer in memory. The coder
// prints nothing: it reports its progress to a callback and a failure by its result, and what
// it has handed on before a failure is what the decoding loop has written by then.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kipp.h"
#include "lib/common/archive.h"
#include "lib/common/callbacks.h"
#include "lib/common/threads.h"
#include "lib/common/trailer.h"
#include "lib/decode/bit_reader.h"
#include "lib/decode/lookup_table.h"

namespace kipp {

// The tables the decoding loop's fast paths use: the lookup of every window (DecodeTable),
// and with it the bulk table of several cycles a lookup (BulkTable).
struct DecodeTables {
  bool lookup = false;
  bool bulk = false;
};
// The rule of which tables a data section of `data_bits` bits gets: the same for every way the
// archive comes in, and none on the plain path. The tests name it (DecoderTables.*), and run
// each size class on both paths.
DecodeTables ChooseTables(std::uint64_t data_bits, unsigned entries, int code_len_max, bool plain);

struct BitSpan;
class CheckedSource;

class Decoder {
 public:
  struct Options {
    unsigned threads = 1;  // as kipp_decoder_create takes them: 0 for the processors
    bool plain = false;    // the decoding loop's cycles one by one, for comparisons
    // Data sections shorter than this (in bits) are decoded on one thread: waking the others
    // costs more than it saves. Tests lower it to split small archives.
    std::uint64_t split_from_bits = std::uint64_t{8} << 22;
  };

  explicit Decoder(Options options);
  ~Decoder();
  // Back to the state of a new decoder with the same options, sink and progress callback, and
  // its output to the sink again, keeping its memory: the tables, buffers and threads that the
  // next archive needs again. Never fails.
  void Reset();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  void SetSink(Sink sink) { sink_ = sink; }
  void SetProgress(kipp_progress_fn fn, void* opaque) { progress_.Set(fn, opaque); }
  // The restored bytes go to `capacity` bytes at `dst` instead; more fail with
  // KIPP_ERROR_DST_TOO_SMALL.
  void SetMemoryOutput(std::uint8_t* dst, std::size_t capacity);

  // The next piece of the archive: decodes as far as the pieces so far allow.
  kipp_status Update(std::span<const std::uint8_t> piece);
  // The archive has ended: decodes the rest.
  kipp_status Finish();
  // The whole archive, read from a source; large ones in stretches read and decoded by the
  // coder's threads while this thread hands the bytes of the stretch before on.
  kipp_status RunFrom(Source& source);

  kipp_decoder_info Info() const;
  // The trailer after the archive, once it has been restored whole; nullopt for none.
  std::optional<Trailer> Check() const { return trailer_; }
  // Whether the archive's first piece has come (Update, Finish or RunFrom has been called):
  // the sink and the progress are set before.
  bool started() const { return started_; }
  // Whether the run ended at bits that begin no code (or only a code of length 0): among them
  // the last bits of an archive cut short, which end it with KIPP_ERROR_TRUNCATED.
  bool unmatched() const { return unmatched_; }

  // The state, named as the design names it.
  std::uint32_t CompSize = 0;
  std::uint16_t NoOfSymbols = 0;
  SYM_TABLE SymTable[kSymbolCount];
  std::int16_t CodeLenMax = 0;

 private:
  // kTrailer: the data restored, the bytes after the archive are taken until Finish.
  enum class Stage { kHeader, kTable, kData, kTrailer, kDone };
  struct Data;      // the decoding of the data section
  struct Pipeline;  // RunFrom's stretches
  struct Stretch;   // one of them

  // The stream's bytes [base, base + size), the 9-byte header not counted, with 32 bytes that
  // may be read past them; `eof` when the stream ends there.
  struct View {
    const std::uint8_t* bytes;
    std::uint64_t base;
    std::uint64_t size;
    bool eof;
  };
  // What a phase made of the bytes it had: done, a failure, or more bytes needed. The last is
  // the value after the last status, which no call returns; it must be a value of the
  // enumeration (those of the smallest bit-field that holds every status) to be stored in one.
  static constexpr kipp_status kLastStatus = KIPP_ERROR_CHECK;
  static constexpr kipp_status kNeedMore = static_cast<kipp_status>(kLastStatus + 1);
  static_assert((kLastStatus & (kLastStatus + 1)) != 0,
                "the value after the last status lies outside the enumeration's range");

  // The header from the archive's first bytes (`size` of them; all of it when `eof`).
  kipp_status VerifyHeader(const std::uint8_t* bytes, std::size_t size, bool eof);
  // The code table from the stream's first bytes.
  kipp_status CreateDecodeTable(const View& view);
  // The same where the bytes hold the longest table well before their end.
  kipp_status ReadTableAtOnce(const View& view);
  // Sets up DecodeFile once the table has been read.
  kipp_status StartData(const View& view);
  // The data bits the archive holds, as far as the view tells.
  std::uint64_t DataBitsHeld(const View& view) const;
  // Whether the data begins too early to tell whether its tables pay; then sets needs_.
  bool Undecided(const View& view);
  // Runs the cycles that the view's bytes allow: in bulk away from the ends, then one by one.
  kipp_status DecodeFile(const View& view);
  // The cycles away from the ends of the data, from data bit data_->t up to the view's limit.
  kipp_status DecodeBulk(const View& view);
  // DecodeBulk's cycles where the data has no bulk table: one at a time from the lookup.
  kipp_status DecodeFromLookup(BitSpan bits, std::uint64_t stop);
  // The cycles one by one, as the loop runs them, from where DecodeBulk stopped to the end.
  kipp_status DecodeCycles(const View& view);
  // Ends the run with `status`: a failure keeps the bytes decoded before it.
  kipp_status End(kipp_status status);
  // The data has been restored whole: reads what follows the archive (from the source of
  // RunFrom, else in the pieces of Update until Finish) and checks it if it is a trailer.
  kipp_status Restored();
  // RunFrom: reads the bytes after the archive, once the table has been read.
  void ReadAfter();
  // The end of the run once the bytes after the archive are known.
  kipp_status EndChecked();
  // Runs the phases on the bytes buffered by Update.
  kipp_status Advance(bool eof);

  // RunFrom's steps (pipeline.cpp). The header and the table from the archive's first bytes,
  // read into `head`, and the data set up; *first views the bytes behind the header.
  kipp_status ReadHead(CheckedSource& source, std::vector<std::uint8_t>& head, View* first);
  // The cycles one by one from `view` on, reading the archive on in parts as they need it.
  kipp_status CyclesFrom(CheckedSource& source, View view);
  // The data in stretches read ahead and decoded on the coder's threads, then the cycles near
  // its end.
  kipp_status StretchesFrom(CheckedSource& source);
  // Hands on the prepared stretch *now, while the loader reads and decodes the next into
  // *next, which becomes *now; or, on one thread, loads *now again.
  kipp_status HandOnStretch(Pipeline& pipeline, Stretch** now, Stretch** next);

  Options options_;
  Threads threads_;
  Sink sink_;
  Progress progress_;
  std::uint8_t* dst_ = nullptr;
  std::size_t capacity_ = 0;
  bool memory_ = false;

  Stage stage_ = Stage::kHeader;
  kipp_status status_ = KIPP_OK;  // the result once the run has ended
  bool started_ = false;
  bool finished_ = false;  // Finish or RunFrom has been called: no piece may follow
  bool ran_from_ = false;  // RunFrom has been called
  bool unmatched_ = false;
  std::uint64_t archive_bytes_ = 0;
  bool header_read_ = false;
  bool table_read_ = false;
  unsigned bad_length_ = 0;
  BitReader reader_;         // the bit stream, as the table reader leaves it
  std::uint64_t needs_ = 0;  // Update: the stream bytes that the next reading waits for
  std::unique_ptr<Data> data_;
  CheckedSource* source_ = nullptr;  // RunFrom's
  std::uint64_t archive_end_ = 0;    // the archive's size, once restored
  TrailerScan after_;                // the bytes after it
  bool after_read_ = false;          // RunFrom: after_ holds them
  std::optional<Trailer> trailer_;
  std::unique_ptr<Data> spare_;  // after Reset: the last data section's, whose tables are kept

  // Update's bytes not yet used: the archive's from offset buffer_base_ on (the header's
  // included while it is read), with zero bytes of padding behind them.
  std::vector<std::uint8_t> buffer_;
  std::uint64_t buffer_base_ = 0;
  std::uint64_t buffer_size_ = 0;
  bool pieces_ = false;  // the archive comes through Update: the threads take whole stretches only
};

}  // namespace kipp

/* SPDX-License-Identifier: MIT */
/*
 * kipp.h: static Huffman coding of one file's bytes into an archive, and back.
 *
 * The archive: the magic "ZEPR"; the number of data bits D, 32 bits, least significant byte
 * first; the number of code-table entries minus 1, one byte; then one bit stream, most
 * significant bit first: the code table (per entry the byte value in 8 bits, the code length L
 * in 8 bits, the code in L bits), the code of every input byte (D bits in all) and 0 to 7 zero
 * fill bits. Codes are 1 to 16 bits long; an empty input has a table of one entry.
 *
 * One-shot calls work on whole buffers. The streaming coders take their input in pieces, or
 * read it themselves through a callback, and hand their output to a sink in pieces, with
 * memory bounded whatever the input's size. No call keeps global state: any number of calls
 * and coders may run at once on different threads, each coder used by one thread at a time.
 * Every call takes the number of threads it may use: 0 means the processors this process may
 * run on; inputs of a few MiB and less are coded on the calling thread alone, and so is every
 * input in a build for a target where threads cannot be started (WebAssembly without them).
 *
 * A coder can be used again (kipp_encoder_reset, kipp_decoder_reset, and the one-shot calls on
 * a kept coder, kipp_encoder_compress and kipp_decoder_decompress): it keeps its tables,
 * buffers and threads, so that a program that codes many small buffers pays for them once.
 *
 * An archive may be followed by a check trailer of 16 bytes: the magic "ZCHK", the restored
 * size in 64 bits and the CRC-32C of the restored bytes in 32 bits, both least significant byte
 * first. Readers that do not know it never read it. The encoder writes it when asked
 * (kipp_encoder_set_check); the decoders check it wherever they find one, and report
 * KIPP_ERROR_CHECK when the restored bytes do not match it. Bytes after an archive that are not
 * exactly one trailer are ignored.
 */
#ifndef KIPP_H
#define KIPP_H

#include <stddef.h>
#include <stdint.h>

/* KIPP_VERSION_MAJOR, KIPP_VERSION_MINOR, KIPP_VERSION_PATCH and KIPP_VERSION_STRING, made by
   the build from the project's version. */
#include "kipp_version.h"

#if defined(KIPP_BUILDING) && defined(__GNUC__)
#define KIPP_API __attribute__((visibility("default")))
#else
#define KIPP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  KIPP_OK = 0,
  KIPP_ERROR_DST_TOO_SMALL, /* the output buffer cannot hold the result */
  KIPP_ERROR_TOO_LARGE,     /* the input's codes would need 2^32 data bits or more */
  KIPP_ERROR_NOT_ARCHIVE,   /* shorter than a header, or no "ZEPR" magic */
  KIPP_ERROR_BAD_TABLE,     /* a code-table entry no archive of kipp can hold (a length of 17 or more) */
  KIPP_ERROR_TRUNCATED,     /* the archive ends inside its code table or before its data bits do
                               (holds fewer data bits than its header says), on every path */
  KIPP_ERROR_NO_MATCH,      /* bits that begin no code, or only a code of length 0; in coding,
                               a byte that has no code (the input changed after it was counted) */
  KIPP_ERROR_OUT_OF_MEMORY,
  KIPP_ERROR_BAD_ARGUMENT,  /* a NULL pointer where bytes or a result are needed, or a call
                               out of its order */
  KIPP_ERROR_SINK,          /* the sink took fewer bytes than it was handed */
  KIPP_ERROR_INPUT_CHANGED, /* the coding pass was given more or fewer bytes, or other bytes,
                               than the counting pass */
  KIPP_ERROR_READ,          /* a read callback (kipp_read_fn) returned -1 (since 1.2) */
  KIPP_ERROR_CHECK          /* the archive's check trailer holds another size or CRC-32C than
                               those of the bytes restored: they differ from those compressed
                               (since 1.2) */
} kipp_status;

/* The library's version: "1.2.0", the KIPP_VERSION_STRING that it was built with. */
KIPP_API const char *kipp_version_string(void);
/* One line of English for a status, never NULL (also for values that are no status). */
KIPP_API const char *kipp_status_string(kipp_status s);

/* ---- One-shot calls ------------------------------------------------------------------- */

/* The largest archive kipp_compress can write for n input bytes: the header, the largest code
   table of min(n, 256) entries (one for n = 0), and n data bytes, since an optimal code never
   takes more than the 8 bits a byte of the fixed 8-bit code it is chosen against; and n / 4096
   bytes more, as the code is built from frequencies rounded to float, which from inputs of a
   MiB on may cost it a few bits over the optimal code. The data section holds fewer than 2^32
   bits. */
KIPP_API size_t kipp_compress_bound(size_t n);

/* Writes the archive of src into dst: byte for byte the archive that `kipp` writes for a file
   with these bytes, on any number of threads (0 = the processors this process may use).
   *written is the archive's size, or 0 after an error. src may be NULL when n is 0, and dst
   when capacity is 0. */
KIPP_API kipp_status kipp_compress(const void *src, size_t n, void *dst, size_t capacity, size_t *written,
                                   unsigned threads);

/* An upper bound of the restored size of an archive of n bytes: every code takes one bit or
   more, so min(D, 8 * (n - 9)) for the header's D. Safe to allocate for untrusted input: it is
   never more than 8 bytes for each byte of the archive. KIPP_ERROR_NOT_ARCHIVE as
   kipp_read_header gives it, with *bound 0. When the n bytes are an archive followed by a
   check trailer, the restored size it holds where that is less. */
KIPP_API kipp_status kipp_decompress_bound(const void *archive, size_t n, uint64_t *bound);

/* Restores the archive into dst. On an error, *written is the number of bytes restored before
   it, the same bytes that `unkipp` leaves in its output file for that archive; with
   KIPP_ERROR_DST_TOO_SMALL, the bytes that fitted. */
KIPP_API kipp_status kipp_decompress(const void *archive, size_t n, void *dst, size_t capacity, size_t *written,
                                     unsigned threads);

/* The two fields of an archive's 9-byte header. */
typedef struct kipp_header {
  uint32_t data_bits; /* D: the bits of the data section */
  unsigned entries;   /* the code table's entries, 1 to 256 */
} kipp_header;

/* Reads the header at the start of an archive: KIPP_ERROR_NOT_ARCHIVE when n is below 9 or
   the magic is not there. */
KIPP_API kipp_status kipp_read_header(const void *archive, size_t n, kipp_header *header);

/* ---- Callbacks of the streaming coders ---------------------------------------------- */

/* Takes the next n bytes of output. Returns how many it took: n, or fewer after a failure,
   which stops the coder with KIPP_ERROR_SINK. Called on the thread that called the coder. */
typedef size_t (*kipp_sink_fn)(void *opaque, const void *data, size_t n);

/* Reads up to n bytes of the input from `offset` on into buffer. Returns how many: fewer than
   n only at the end of the input, or -1 after a failure, which stops the coder with
   KIPP_ERROR_READ. May be called from several threads at once, at any offsets, and more than
   once for the same bytes. The input must stay as it is while a pass reads it. If it does not,
   the coders still use only the bytes that the reads return: a read that ends before a byte
   that an earlier read returned (an input that shrank) stops the decoder with
   KIPP_ERROR_TRUNCATED; a coding pass that reads more or fewer bytes, or others, than the
   counting pass stops with KIPP_ERROR_INPUT_CHANGED (or KIPP_ERROR_NO_MATCH); other bytes than
   those read before are decoded as they come. */
typedef int64_t (*kipp_read_fn)(void *opaque, void *buffer, size_t n, uint64_t offset);

/* Progress of a pass, as a caller sees it:
   - once with done = 0 when the pass begins;
   - then whenever done has passed the value that the last call returned, with the new done:
     the callback returns the value that done must exceed before the next call (0: call at
     every step; UINT64_MAX: no more calls);
   - done only grows, and a pass makes no call for the same done twice.
   `done` counts the input bytes counted or coded in the encoder's passes (`expected`: the
   bytes counted, in the coding pass, else 0), and the data bits read / 8 in the decoder
   (`expected`: the header's data bits / 8); there a step (a code of more than 8 bits) can move
   done by two, so a call's done may be one or two past the value returned. When a pass fails,
   the calls made are those of the steps before the one that failed. Called on the thread that
   called the coder. */
typedef uint64_t (*kipp_progress_fn)(void *opaque, uint64_t done, uint64_t expected);

/* ---- Streaming encoder ----------------------------------------------------------------- */

/* The encoder reads its input twice: a counting pass, then, once the code is built, a coding
   pass over the same bytes, which hands the archive to the sink. Order of calls:
     kipp_encoder_count (any number) or kipp_encoder_count_from;
     kipp_encoder_build;
     kipp_encoder_code (any number) and kipp_encoder_finish, or kipp_encoder_code_from.
   A coding pass that fails leaves in the sink's hands what `kipp` leaves in its archive file
   after the same failure. */
typedef struct kipp_encoder kipp_encoder;

/* A new encoder that may use `threads` threads (0 = the processors); NULL when out of memory. */
KIPP_API kipp_encoder *kipp_encoder_create(unsigned threads);
KIPP_API void kipp_encoder_free(kipp_encoder *encoder);

/* Returns the encoder to the state kipp_encoder_create left it in, with the same threads, sink
   and progress callback, whatever its passes did before (finished, failed, or left half way).
   It keeps its memory, so that the next input allocates nothing it already has. (since 1.2) */
KIPP_API kipp_status kipp_encoder_reset(kipp_encoder *encoder);

/* kipp_compress on a kept encoder: the same archive and status, into dst instead of the sink,
   with the encoder's progress callback told of the two passes. The encoder's own threads are
   used, and it is reset at the end, after a failure too; a call on an encoder whose passes have
   begun begins afresh. (since 1.2) */
KIPP_API kipp_status kipp_encoder_compress(kipp_encoder *encoder, const void *src, size_t n, void *dst, size_t capacity,
                                           size_t *written);

/* Where the archive goes, and who hears of the passes' progress (both may be NULL: the
   archive is then thrown away). Set before a pass. */
KIPP_API kipp_status kipp_encoder_set_sink(kipp_encoder *encoder, kipp_sink_fn sink, void *opaque);
KIPP_API kipp_status kipp_encoder_set_progress(kipp_encoder *encoder, kipp_progress_fn progress, void *opaque);

/* Whether the coding passes from now on follow the archive with a check trailer (on != 0),
   kipp_encoder_compress's included; off when the encoder is created, and kept, as the sink is,
   by kipp_encoder_reset. KIPP_ERROR_BAD_ARGUMENT during a coding pass. (since 1.2) */
KIPP_API kipp_status kipp_encoder_set_check(kipp_encoder *encoder, int on);

/* Counting pass: counts the byte values of the next piece of the input. KIPP_ERROR_TOO_LARGE
   as soon as the input passes 4294967295 bytes. */
KIPP_API kipp_status kipp_encoder_count(kipp_encoder *encoder, const void *piece, size_t n);
/* The whole counting pass over an input read through `read` (from offset 0 to its end), in
   parallel where it is large. It also reads single bytes ahead of those it has counted, to learn
   how far the input goes; a failure there stops it only where its reads in order meet it. */
KIPP_API kipp_status kipp_encoder_count_from(kipp_encoder *encoder, kipp_read_fn read, void *opaque);

/* Ends the counting pass and builds the code. KIPP_ERROR_TOO_LARGE when the codes would need
   2^32 data bits or more. */
KIPP_API kipp_status kipp_encoder_build(kipp_encoder *encoder);

typedef struct kipp_encoder_stats {
  uint64_t input_bytes; /* bytes counted */
  unsigned symbols;     /* distinct byte values among them, 0 to 256 */
  unsigned entries;     /* entries of the code table: symbols, or 1 for an empty input */
  uint64_t table_bits;  /* bits of the code table (after kipp_encoder_build) */
  uint64_t data_bits;   /* bits of the data section (after kipp_encoder_build) */
} kipp_encoder_stats;

KIPP_API kipp_status kipp_encoder_get_stats(const kipp_encoder *encoder, kipp_encoder_stats *stats);

/* Coding pass: codes the next piece of the input (the first call hands the header and the code
   table on first). The pieces must be the bytes counted, in order. */
KIPP_API kipp_status kipp_encoder_code(kipp_encoder *encoder, const void *piece, size_t n);
/* Ends the coding pass: checks that the input was what was counted, and hands the last bytes on. */
KIPP_API kipp_status kipp_encoder_finish(kipp_encoder *encoder);
/* The whole coding pass, kipp_encoder_finish included, over an input read through `read`. */
KIPP_API kipp_status kipp_encoder_code_from(kipp_encoder *encoder, kipp_read_fn read, void *opaque);

/* ---- Streaming decoder ----------------------------------------------------------------- */

/* The decoder takes an archive in pieces of any size (kipp_decoder_update, then
   kipp_decoder_finish at its end), or reads it itself (kipp_decoder_run_from), and hands the
   restored bytes to its sink. A failure leaves in the sink's hands what `unkipp` leaves in its
   output file for the same archive. */
typedef struct kipp_decoder kipp_decoder;

KIPP_API kipp_decoder *kipp_decoder_create(unsigned threads);
KIPP_API void kipp_decoder_free(kipp_decoder *decoder);

/* Returns the decoder to the state kipp_decoder_create left it in, with the same threads, sink
   and progress callback, whatever it did before. It keeps its memory, so that the next archive
   allocates nothing it already has. (since 1.2) */
KIPP_API kipp_status kipp_decoder_reset(kipp_decoder *decoder);

/* kipp_decompress on a kept decoder: the same bytes, *written and status, into dst instead of
   the sink, with the decoder's progress callback told of the decoding. The decoder's own
   threads are used, and it is reset at the end, after a failure too. (since 1.2) */
KIPP_API kipp_status kipp_decoder_decompress(kipp_decoder *decoder, const void *archive, size_t n, void *dst,
                                             size_t capacity, size_t *written);

/* Where the restored bytes go (NULL: thrown away, to test an archive), and who hears of the
   progress. Set before the first piece. */
KIPP_API kipp_status kipp_decoder_set_sink(kipp_decoder *decoder, kipp_sink_fn sink, void *opaque);
KIPP_API kipp_status kipp_decoder_set_progress(kipp_decoder *decoder, kipp_progress_fn progress, void *opaque);

/* Decodes as far as the pieces given so far allow. */
KIPP_API kipp_status kipp_decoder_update(kipp_decoder *decoder, const void *piece, size_t n);
/* The archive ends after the pieces given: decodes the rest, and checks the restored bytes
   against a check trailer after the archive if there is one. KIPP_OK when the archive was
   restored completely (and matches its trailer). */
KIPP_API kipp_status kipp_decoder_finish(kipp_decoder *decoder);
/* The whole archive, read through `read` from offset 0 to its end, in parallel where it is large. */
KIPP_API kipp_status kipp_decoder_run_from(kipp_decoder *decoder, kipp_read_fn read, void *opaque);

typedef struct kipp_decoder_info {
  uint64_t archive_bytes; /* bytes of the archive taken so far */
  int header_read;        /* the header has been read, and the next two fields hold it; before,
                             they hold it as far as the bytes taken go (entries 0 without the
                             count byte) */
  uint32_t data_bits;
  unsigned entries;
  int table_read;      /* the code table has been read */
  unsigned bad_length; /* after KIPP_ERROR_BAD_TABLE: the code length that stopped it */
  uint64_t restored;   /* bytes handed to the sink */
} kipp_decoder_info;

KIPP_API kipp_status kipp_decoder_get_info(const kipp_decoder *decoder, kipp_decoder_info *info);

/* The check trailer that followed the archive, known once the decoder has restored it whole.
   (since 1.2) */
typedef struct kipp_decoder_check {
  int present;   /* the archive is followed by a check trailer (and the next fields hold it) */
  uint64_t size; /* the restored size it holds */
  uint32_t crc;  /* the CRC-32C it holds */
} kipp_decoder_check;

KIPP_API kipp_status kipp_decoder_get_check(const kipp_decoder *decoder, kipp_decoder_check *check);

/* After a failure: 1 when the decoding loop stopped at bits that begin no code, or only a code
   of length 0 (the run `unkipp` reports as "Logical Error"), else 0. Among them are the last
   bits of an archive cut short, which end the run with KIPP_ERROR_TRUNCATED. (since 1.2) */
KIPP_API int kipp_decoder_unmatched(const kipp_decoder *decoder);

/* Once the code table has been read (table_read in the info), and until the decoder is reset:
   counts[L] is the number of the table's entries whose code has L bits, for L from 1 to 16,
   and counts[0] is 0. KIPP_ERROR_BAD_ARGUMENT before then, counts left alone. (since 1.2) */
KIPP_API kipp_status kipp_decoder_code_lengths(const kipp_decoder *decoder, unsigned counts[17]);

#ifdef __cplusplus
}
#endif

#endif /* KIPP_H */

/* SPDX-License-Identifier: MIT */
/* A C program of the library's users: built against an installed prefix, it compresses and
   restores through the one-shot calls and the streaming coders, and checks the statuses that
   a user meets. Prints "ok" and returns 0 when every check holds. */
#include <kipp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Compresses one 300000-byte input with the one-shot call and takes that archive as the reference:
   the streaming encoder, fed in pieces or reading through a callback, has to produce the same
   bytes, and the decoders have to bring the input back. The callbacks share struct buffer, which
   append fills as a sink and read_at reads as a source. The sections of main run in order over the
   same archive, restored and streamed memory, so a later one depends on what the earlier ones left
   there. A failed check only raises a count, from which the exit status is taken at the end. */
static int failures = 0;

/* The do/while wrapper makes the macro a single statement, so it can be the unbraced body of the
   loops below. The condition is evaluated exactly once and often holds the library call itself, so
   compiling the checks out would remove the work too. */
#define CHECK(condition)                                                            \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                                   \
    }                                                                               \
  } while (0)

/* A view of memory that is allocated and freed elsewhere. As a sink, size is the number of bytes
   held so far and never passes capacity; as a source, only data and size are read. */
struct buffer {
  unsigned char *data;
  size_t size;
  size_t capacity;
};

/* Takes a piece whole or not at all: one that doesn't fit leaves the buffer as it was and returns
   0, which the decoder reports as KIPP_ERROR_SINK. With 900 of 1000 bytes held, a piece of 101 is
   refused. */
static size_t append(void *opaque, const void *data, size_t n) {
  struct buffer *b = (struct buffer *)opaque;
  if (b->size + n > b->capacity) return 0;
  memcpy(b->data + b->size, data, n);
  b->size += n;
  return n;
}

/* Keeps no position of its own, so the encoder can read the same source twice, once to count and
   once to code. Returns 0 at or past the end. */
static int64_t read_at(void *opaque, void *buffer, size_t n, uint64_t offset) {
  const struct buffer *b = (const struct buffer *)opaque;
  if (offset >= b->size) return 0;
  /* The test above leaves offset below size, so the subtraction can't wrap. With 300000 bytes, a
     read of 4096 at 299000 is cut to 1000. */
  if (n > b->size - offset) n = (size_t)(b->size - offset);
  memcpy(buffer, b->data + offset, n);
  return (int64_t)n;
}

/* A negative result can't be taken for a byte count or for the end of the input. The opaque
   pointer is not used, so callers may pass NULL. */
static int64_t failing_read(void *opaque, void *buffer, size_t n, uint64_t offset) {
  (void)opaque;
  (void)buffer;
  (void)n;
  (void)offset;
  return -1;
}

/* Kept at file level because count_calls is registered with a NULL opaque pointer. */
static uint64_t progress_calls = 0;
static uint64_t count_calls(void *opaque, uint64_t done, uint64_t expected) {
  (void)opaque;
  (void)done;
  (void)expected;
  ++progress_calls;
  return 0;
}

int main(void) {
  enum { kSize = 300000 };
  unsigned char *input = malloc(kSize);
  size_t i;
  /* The string has 32 characters, so the remainder never reaches its terminating zero. The i / 13
     term shifts the pattern by one place every 13 bytes: i = 13 gives 92 % 32 = 28, an 'e'. */
  for (i = 0; i < kSize; ++i) input[i] = (unsigned char)("text-like bytes, mostly letters\n"[(i * 7 + i / 13) % 32]);

  CHECK(strcmp(kipp_version_string(), "1.2.0") == 0);
  CHECK(strcmp(kipp_version_string(), KIPP_VERSION_STRING) == 0);
  CHECK(KIPP_VERSION_MAJOR == 1 && KIPP_VERSION_MINOR == 2);
  CHECK(kipp_status_string(KIPP_ERROR_TRUNCATED) != NULL);
  CHECK(kipp_status_string((kipp_status)1000) != NULL);

  /* One-shot. */
  size_t bound = kipp_compress_bound(kSize);
  unsigned char *archive = malloc(bound);
  size_t archive_size = 0;
  CHECK(kipp_compress(input, kSize, archive, bound, &archive_size, 0) == KIPP_OK);
  CHECK(archive_size > 9 && archive_size < kSize);
  uint64_t restored_bound = 0;
  CHECK(kipp_decompress_bound(archive, archive_size, &restored_bound) == KIPP_OK);
  CHECK(restored_bound >= kSize);
  unsigned char *restored = malloc(kSize);
  size_t restored_size = 0;
  CHECK(kipp_decompress(archive, archive_size, restored, kSize, &restored_size, 1) == KIPP_OK);
  CHECK(restored_size == kSize && memcmp(restored, input, kSize) == 0);
  /* One byte too few has to be reported, not cut off silently. */
  CHECK(kipp_decompress(archive, archive_size, restored, kSize - 1, &restored_size, 1) == KIPP_ERROR_DST_TOO_SMALL);
  /* Five bytes end inside the 9-byte header. */
  CHECK(kipp_decompress(archive, 5, restored, kSize, &restored_size, 1) == KIPP_ERROR_NOT_ARCHIVE);
  /* Starts at 1 so that the zero checked below can only come from the failed call. */
  size_t unused = 1;
  CHECK(kipp_compress(NULL, 1, archive, bound, &unused, 1) == KIPP_ERROR_BAD_ARGUMENT && unused == 0);
  kipp_header header;
  CHECK(kipp_read_header(archive, archive_size, &header) == KIPP_OK && header.entries >= 1);

  /* The streaming encoder, fed in pieces, writes the same archive. */
  struct buffer streamed = {malloc(bound), 0, bound};
  kipp_encoder *encoder = kipp_encoder_create(1);
  CHECK(encoder != NULL);
  CHECK(kipp_encoder_set_sink(encoder, append, &streamed) == KIPP_OK);
  CHECK(kipp_encoder_set_progress(encoder, count_calls, NULL) == KIPP_OK);
  /* The last piece starts at 299008 and has 992 bytes. The whole input goes in here, and once more
     after the build in pieces of another size, so the archive can't depend on where the pieces
     end. */
  for (i = 0; i < kSize; i += 4096)
    CHECK(kipp_encoder_count(encoder, input + i, kSize - i < 4096 ? kSize - i : 4096) == KIPP_OK);
  CHECK(kipp_encoder_build(encoder) == KIPP_OK);
  kipp_encoder_stats stats;
  CHECK(kipp_encoder_get_stats(encoder, &stats) == KIPP_OK && stats.input_bytes == kSize);
  for (i = 0; i < kSize; i += 10000)
    CHECK(kipp_encoder_code(encoder, input + i, kSize - i < 10000 ? kSize - i : 10000) == KIPP_OK);
  /* Pieces pushed by the caller need this call to mark their end; the code_from runs below give
     the full archive without it. */
  CHECK(kipp_encoder_finish(encoder) == KIPP_OK);
  kipp_encoder_free(encoder);
  CHECK(streamed.size == archive_size && memcmp(streamed.data, archive, archive_size) == 0);
  CHECK(progress_calls > 0);

  /* The encoder reading its input itself. */
  struct buffer source = {input, kSize, kSize};
  /* Setting size to 0 makes append write from the start of the same memory again. */
  streamed.size = 0;
  encoder = kipp_encoder_create(0);
  CHECK(kipp_encoder_set_sink(encoder, append, &streamed) == KIPP_OK);
  CHECK(kipp_encoder_count_from(encoder, read_at, &source) == KIPP_OK);
  CHECK(kipp_encoder_build(encoder) == KIPP_OK);
  CHECK(kipp_encoder_code_from(encoder, read_at, &source) == KIPP_OK);
  kipp_encoder_free(encoder);
  CHECK(streamed.size == archive_size && memcmp(streamed.data, archive, archive_size) == 0);

  /* The streaming decoder, in pieces and from a source. */
  struct buffer back = {restored, 0, kSize};
  kipp_decoder *decoder = kipp_decoder_create(1);
  CHECK(kipp_decoder_set_sink(decoder, append, &back) == KIPP_OK);
  for (i = 0; i < archive_size; i += 777)
    CHECK(kipp_decoder_update(decoder, archive + i, archive_size - i < 777 ? archive_size - i : 777) == KIPP_OK);
  CHECK(kipp_decoder_finish(decoder) == KIPP_OK);
  kipp_decoder_info info;
  CHECK(kipp_decoder_get_info(decoder, &info) == KIPP_OK && info.restored == kSize && info.table_read);
  kipp_decoder_free(decoder);
  CHECK(back.size == kSize && memcmp(restored, input, kSize) == 0);

  struct buffer whole = {archive, archive_size, archive_size};
  back.size = 0;
  decoder = kipp_decoder_create(0);
  CHECK(kipp_decoder_set_sink(decoder, append, &back) == KIPP_OK);
  CHECK(kipp_decoder_run_from(decoder, read_at, &whole) == KIPP_OK);
  kipp_decoder_free(decoder);
  CHECK(back.size == kSize && memcmp(restored, input, kSize) == 0);

  /* The check trailer: 16 bytes after the same archive, checked by the decoder. */
  streamed.size = 0;
  encoder = kipp_encoder_create(1);
  CHECK(kipp_encoder_set_sink(encoder, append, &streamed) == KIPP_OK);
  CHECK(kipp_encoder_set_check(encoder, 1) == KIPP_OK);
  CHECK(kipp_encoder_count_from(encoder, read_at, &source) == KIPP_OK);
  CHECK(kipp_encoder_build(encoder) == KIPP_OK);
  CHECK(kipp_encoder_code_from(encoder, read_at, &source) == KIPP_OK);
  kipp_encoder_free(encoder);
  CHECK(streamed.size == archive_size + 16 && memcmp(streamed.data, archive, archive_size) == 0);
  CHECK(memcmp(streamed.data + archive_size, "ZCHK", 4) == 0);
  struct buffer checked = {streamed.data, streamed.size, streamed.size};
  back.size = 0;
  decoder = kipp_decoder_create(0);
  CHECK(kipp_decoder_set_sink(decoder, append, &back) == KIPP_OK);
  CHECK(kipp_decoder_run_from(decoder, read_at, &checked) == KIPP_OK);
  kipp_decoder_check check;
  CHECK(kipp_decoder_get_check(decoder, &check) == KIPP_OK && check.present && check.size == kSize);
  kipp_decoder_free(decoder);
  CHECK(back.size == kSize && memcmp(restored, input, kSize) == 0);
  /* Flips one bit in the trailer's last byte. The coded data before it is unchanged, so the error
     has to come from the check. */
  streamed.data[streamed.size - 1] ^= 1;
  CHECK(kipp_decompress(streamed.data, streamed.size, restored, kSize, &restored_size, 1) == KIPP_ERROR_CHECK);

  /* A sink that fails stops the decoder. */
  struct buffer small = {restored, 0, 1000};
  /* A capacity of 1000 is far below the 300000 restored bytes, so append must refuse a piece along
     the way. */
  decoder = kipp_decoder_create(1);
  kipp_decoder_set_sink(decoder, append, &small);
  CHECK(kipp_decoder_run_from(decoder, read_at, &whole) == KIPP_ERROR_SINK);
  kipp_decoder_free(decoder);

  /* A read that fails stops the coders with its own status. */
  encoder = kipp_encoder_create(1);
  CHECK(kipp_encoder_count_from(encoder, failing_read, NULL) == KIPP_ERROR_READ);
  kipp_encoder_free(encoder);
  decoder = kipp_decoder_create(1);
  CHECK(kipp_decoder_run_from(decoder, failing_read, NULL) == KIPP_ERROR_READ);
  kipp_decoder_free(decoder);

  /* Kept coders: one-shot calls on small buffers, one after another, give the archives and
     bytes of kipp_compress and kipp_decompress; a reset coder streams again. */
  encoder = kipp_encoder_create(1);
  decoder = kipp_decoder_create(1);
  CHECK(encoder != NULL && decoder != NULL);
  /* Sizes 1, 4, 16 and so on up to 4096, each starting at a different place in the input. Every
     pass writes its small archive over the reference one. */
  for (i = 1; i <= 4096; i *= 4) {
    size_t kept_size = 0, fresh_size = 0, back_size = 0;
    unsigned char *fresh = malloc(kipp_compress_bound(i));
    CHECK(kipp_encoder_compress(encoder, input + i, i, archive, kipp_compress_bound(i), &kept_size) == KIPP_OK);
    CHECK(kipp_compress(input + i, i, fresh, kipp_compress_bound(i), &fresh_size, 1) == KIPP_OK);
    CHECK(kept_size == fresh_size && memcmp(archive, fresh, kept_size) == 0);
    CHECK(kipp_decompress_bound(archive, kept_size, &restored_bound) == KIPP_OK && restored_bound >= i);
    CHECK(kipp_decoder_decompress(decoder, archive, kept_size, restored, (size_t)restored_bound, &back_size) ==
          KIPP_OK);
    CHECK(back_size == i && memcmp(restored, input + i, i) == 0);
    /* In the first pass i - 1 is 0, so an empty destination is covered too. */
    CHECK(kipp_decoder_decompress(decoder, archive, kept_size, restored, i - 1, &back_size) ==
          KIPP_ERROR_DST_TOO_SMALL);
    free(fresh);
  }
  streamed.size = 0;
  CHECK(kipp_encoder_set_sink(encoder, append, &streamed) == KIPP_OK);
  /* Leaves a count of 100 bytes unfinished for the reset to drop; were it kept, the archive below
     could differ. The sink is set before the reset and not again, so it has to survive it. */
  CHECK(kipp_encoder_count(encoder, input, 100) == KIPP_OK);
  CHECK(kipp_encoder_reset(encoder) == KIPP_OK);
  CHECK(kipp_encoder_count_from(encoder, read_at, &source) == KIPP_OK);
  CHECK(kipp_encoder_build(encoder) == KIPP_OK);
  CHECK(kipp_encoder_code_from(encoder, read_at, &source) == KIPP_OK);
  /* Only the size is compared, since the loop above has overwritten the reference archive's bytes. */
  CHECK(streamed.size == archive_size);
  CHECK(kipp_decoder_reset(decoder) == KIPP_OK);
  kipp_encoder_free(encoder);
  kipp_decoder_free(decoder);
  /* The forged header of 4 GiB of data bits asks for nothing. */
  CHECK(kipp_decompress_bound("ZEPR\xff\xff\xff\xff", 9, &restored_bound) == KIPP_OK && restored_bound == 0);

  /* The other buffers only point into these four blocks, so each block is freed once. */
  free(streamed.data);
  free(restored);
  free(archive);
  free(input);
  if (failures == 0) printf("ok\n");
  return failures == 0 ? 0 : 1;
}

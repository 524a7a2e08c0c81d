// SPDX-License-Identifier: MIT
// The C side of the Python benchmark: the one-shot calls of libkipp in a loop over blocks of
// one buffer, timed in C, to measure what the module adds to each call. Built by bench.py.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include "kipp.h"

// Codes `count` inputs of `sizes[i]` bytes at `inputs[i]` into `outputs[i]` (capacities[i]
// bytes each); compresses when `compress`, else decompresses. With `fresh`, each call writes
// into a buffer of its capacity taken from malloc for it and freed after it, as a new bytes
// object of Python is, instead of outputs[i]. Returns the seconds taken, or -1 after a failure.
double kipp_bench_loop(int compress, int fresh, size_t count, const void *const *inputs, const size_t *sizes,
                       void *const *outputs, const size_t *capacities) {
  struct timespec begin, end;
  clock_gettime(CLOCK_MONOTONIC, &begin);
  for (size_t i = 0; i < count; ++i) {
    size_t written;
    void *output = fresh ? malloc(capacities[i] ? capacities[i] : 1) : outputs[i];
    if (output == NULL) return -1;
    const kipp_status status = compress ? kipp_compress(inputs[i], sizes[i], output, capacities[i], &written, 1)
                                        : kipp_decompress(inputs[i], sizes[i], output, capacities[i], &written, 1);
    if (fresh) free(output);
    if (status != KIPP_OK) return -1;
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  return (double)(end.tv_sec - begin.tv_sec) + (double)(end.tv_nsec - begin.tv_nsec) * 1e-9;
}

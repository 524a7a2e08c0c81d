// SPDX-License-Identifier: MIT
// kipp-wasm: static Huffman coding of bytes into a kipp archive, and back.

/** The name of a status of the library (kipp_status in kipp.h). */
export type KippStatus =
  | 'KIPP_ERROR_DST_TOO_SMALL'
  | 'KIPP_ERROR_TOO_LARGE'
  | 'KIPP_ERROR_NOT_ARCHIVE'
  | 'KIPP_ERROR_BAD_TABLE'
  | 'KIPP_ERROR_TRUNCATED'
  | 'KIPP_ERROR_NO_MATCH'
  | 'KIPP_ERROR_OUT_OF_MEMORY'
  | 'KIPP_ERROR_BAD_ARGUMENT'
  | 'KIPP_ERROR_SINK'
  | 'KIPP_ERROR_INPUT_CHANGED'
  | 'KIPP_ERROR_READ'
  | 'KIPP_ERROR_CHECK';

/** A failure of the library. */
export class KippError extends Error {
  readonly name: 'KippError';
  /** What failed, e.g. "KIPP_ERROR_TRUNCATED". */
  readonly status: KippStatus;
  /** The bytes restored before the failure: for decompress(), the bytes that the program
   * unkipp leaves in its output file for the same archive; for a call of KippDecoder or a
   * chunk of KippDecompressionStream, those that the failing call restored. Empty for
   * compress(); for KippEncoder, the archive's bytes that the failing call wrote. */
  restored: Uint8Array;
}

/** The library's version, e.g. "1.2.0". */
export const version: string;

/** The kipp archive of `data`, byte for byte what the program kipp writes for a file of these
 * bytes. Throws a KippError with "KIPP_ERROR_TOO_LARGE" where the codes would need 2^32 data bits
 * or more. */
export function compress(data: Uint8Array): Uint8Array;

/** The bytes that `archive` restores. On a damaged archive, throws a KippError carrying the
 * status and the bytes restored before the damage. */
export function decompress(archive: Uint8Array): Uint8Array;

/** Called during a pass with the progress so far: input bytes in the encoder's passes (expected:
 * the bytes counted, in the coding pass, else 0), data bits taken / 8 in the decoder (expected:
 * the archive's data bits / 8). Returns the value of `done` after which to be called next (0 or
 * nothing: every step). */
export type KippProgress = (done: number, expected: number) => number | void;

export interface KippEncoderStats {
  inputBytes: number;
  /** Distinct byte values, 0 to 256. */
  symbols: number;
  /** Entries of the code table: symbols, or 1 for an empty input. */
  entries: number;
  tableBits: number;
  dataBits: number;
}

/** The streaming encoder, for an input that can be read twice (a File, say): count() every
 * piece, build(), then code() the same pieces in the same order and finish(). Each call of the
 * coding pass returns the next bytes of the archive. After finish() or a failure the encoder is
 * freed; free() frees it earlier. */
export class KippEncoder {
  constructor(options?: { onProgress?: KippProgress });
  count(piece: Uint8Array): void;
  build(): KippEncoderStats;
  code(piece: Uint8Array): Uint8Array;
  finish(): Uint8Array;
  free(): void;
}

/** The streaming decoder: update() with the archive's pieces of any size, then finish(). Each
 * call returns the bytes it restored; a KippError carries those that the failing call restored. */
export class KippDecoder {
  constructor(options?: { onProgress?: KippProgress });
  update(piece: Uint8Array): Uint8Array;
  finish(): Uint8Array;
  free(): void;
}

/** A kipp archive's bytes in, the restored bytes out, like the browser's DecompressionStream.
 * On a damaged archive the stream fails with a KippError whose `restored` holds the bytes that
 * the failing chunk restored (the chunks read before it hold the rest). */
export class KippDecompressionStream extends TransformStream<Uint8Array, Uint8Array> {
  constructor();
}

/** Bytes in, their kipp archive out, like the browser's CompressionStream. The code is built
 * from the whole input, which is read twice: the stream keeps every chunk written to it, in
 * memory, until its input ends, and only then hands on the archive. */
export class KippCompressionStream extends TransformStream<Uint8Array, Uint8Array> {
  constructor();
}

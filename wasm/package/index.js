// SPDX-License-Identifier: MIT
// kipp-wasm: libkipp as WebAssembly, built without threads: every call asks for the processors,
// as the programs do, and runs on the calling thread. The module is ready when this one has been
// imported (top-level await), so that every call below is synchronous.
import createKippCore from './kipp-core.js';
import { statusNames } from './statuses.js';

// Node's loader cannot fetch a file path: there the .wasm is read here and handed over. A page
// or a worker lets the loader fetch it from beside kipp-core.js.
async function readWasmInNode() {
  const url = new URL('./kipp-core.wasm', import.meta.url);
  if (url.protocol !== 'file:' || typeof process !== 'object' || !process.versions?.node) return undefined;
  const { readFile } = await import('node:fs/promises');
  return readFile(url);
}

const core = await createKippCore({ wasmBinary: await readWasmInNode() });
core.kippProgress = () => Number.MAX_VALUE;

const STATUS_OUT_OF_MEMORY = statusNames.indexOf('KIPP_ERROR_OUT_OF_MEMORY');
const STATUS_SINK = statusNames.indexOf('KIPP_ERROR_SINK');
const EMPTY = new Uint8Array(0);
// Memory the module may grow into: its views are taken anew after every call.
const heap = () => core.HEAPU8;
// Pointers and sizes come back from the module as signed 32-bit numbers.
const u32 = (x) => x >>> 0;

function cString(pointer) {
  const bytes = heap();
  let end = u32(pointer);
  while (bytes[end] !== 0) ++end;
  return String.fromCharCode(...bytes.subarray(u32(pointer), end));
}

/** The library's version, e.g. "1.2.0". */
export const version = cString(core._kipp_version_string());

/** A failure of the library: `status` is the name of its kipp_status, `restored` the bytes
 * restored before it. */
export class KippError extends Error {
  constructor(status, restored = EMPTY) {
    const name = statusNames[status] ?? `status ${status}`;
    super(`${name}: ${cString(core._kipp_status_string(status))}`);
    this.name = 'KippError';
    this.status = name;
    this.restored = restored;
  }
}

function bytesOf(data, what) {
  if (data instanceof Uint8Array) return data;
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  throw new TypeError(`${what} must be a Uint8Array`);
}

function allocate(n) {
  const pointer = u32(core._malloc(Math.max(n, 1)));
  if (pointer === 0) throw new KippError(STATUS_OUT_OF_MEMORY);
  return pointer;
}

// Runs call(pointer, n) with a copy of `bytes` in the module's memory.
function withCopy(bytes, call) {
  const pointer = allocate(bytes.length);
  try {
    heap().set(bytes, pointer);
    return call(pointer, bytes.length);
  } finally {
    core._free(pointer);
  }
}

/** The kipp archive of `data`: byte for byte what the program kipp writes for a file of these
 * bytes. */
export function compress(data) {
  const input = bytesOf(data, 'data');
  const bound = u32(core._kipp_compress_bound(input.length));
  const output = allocate(bound + 4);
  try {
    const status = withCopy(input, (pointer, n) =>
      core._kipp_compress(pointer, n, output + 4, bound, output, 0));
    if (status !== 0) throw new KippError(status);
    const written = new DataView(heap().buffer).getUint32(output, true);
    return heap().slice(output + 4, output + 4 + written);
  } finally {
    core._free(output);
  }
}

// A coder in the module's memory, with the output it has collected. Freed by free(), and by the
// garbage collector when a caller never calls it.
const coders = new FinalizationRegistry((pointer) => core._kipp_wasm_free(pointer));

class Coder {
  constructor(encode, onProgress) {
    if (onProgress !== undefined && typeof onProgress !== 'function') {
      throw new TypeError('onProgress must be a function');
    }
    this.onProgress = onProgress;
    this.pointer = u32(core._kipp_wasm_create(encode ? 1 : 0, onProgress ? 1 : 0));
    if (this.pointer === 0) throw new KippError(STATUS_OUT_OF_MEMORY);
    coders.register(this, this.pointer, this);
  }

  // The handle that the library's calls take: the encoder or the decoder.
  handle(encode) {
    if (this.pointer === 0) throw new KippError(statusNames.indexOf('KIPP_ERROR_BAD_ARGUMENT'));
    return encode ? core._kipp_wasm_encoder(this.pointer) : core._kipp_wasm_decoder(this.pointer);
  }

  // Runs one call of the library and returns the output that it collected, or throws a
  // KippError that carries that output. An exception of the progress callback is not let
  // through the library's frames: the callback is not called again, and once the call has
  // returned the coder is freed and the exception thrown.
  run(call) {
    const progress = this.onProgress;
    let thrown = null;
    core.kippProgress = !progress ? () => Number.MAX_VALUE : (done, expected) => {
      if (thrown) return Number.MAX_VALUE;
      try {
        return progress(done, expected) ?? 0;
      } catch (error) {
        thrown = { error };
        return Number.MAX_VALUE;
      }
    };
    let status;
    try {
      status = call();
    } finally {
      core.kippProgress = () => Number.MAX_VALUE;
    }
    const output = this.takeOutput();
    if (thrown) {
      this.free();
      throw thrown.error;
    }
    if (status === 0) return output;
    if (status === STATUS_SINK && core._kipp_wasm_output_failed(this.pointer)) status = STATUS_OUT_OF_MEMORY;
    this.free();
    throw new KippError(status, output);
  }

  takeOutput() {
    const start = u32(core._kipp_wasm_output(this.pointer));
    const size = u32(core._kipp_wasm_output_size(this.pointer));
    if (size === 0) return EMPTY;
    const output = heap().slice(start, start + size);
    core._kipp_wasm_take_output(this.pointer);
    return output;
  }

  free() {
    if (this.pointer === 0) return;
    coders.unregister(this);
    core._kipp_wasm_free(this.pointer);
    this.pointer = 0;
  }
}

/** The streaming encoder: a counting pass over the input's pieces, build(), then a coding pass
 * over the same pieces in the same order, which returns the archive piece by piece. */
export class KippEncoder {
  #coder;

  constructor({ onProgress } = {}) {
    this.#coder = new Coder(true, onProgress);
  }

  count(piece) {
    const bytes = bytesOf(piece, 'piece');
    const encoder = this.#coder.handle(true);
    this.#coder.run(() => withCopy(bytes, (pointer, n) => core._kipp_encoder_count(encoder, pointer, n)));
  }

  build() {
    const encoder = this.#coder.handle(true);
    this.#coder.run(() => core._kipp_encoder_build(encoder));
    const out = allocate(5 * 8);
    try {
      core._kipp_wasm_encoder_stats(this.#coder.pointer, out);
      const [inputBytes, symbols, entries, tableBits, dataBits] = new Float64Array(heap().buffer, out, 5);
      return { inputBytes, symbols, entries, tableBits, dataBits };
    } finally {
      core._free(out);
    }
  }

  code(piece) {
    const bytes = bytesOf(piece, 'piece');
    const encoder = this.#coder.handle(true);
    return this.#coder.run(() => withCopy(bytes, (pointer, n) => core._kipp_encoder_code(encoder, pointer, n)));
  }

  finish() {
    const encoder = this.#coder.handle(true);
    const last = this.#coder.run(() => core._kipp_encoder_finish(encoder));
    this.#coder.free();
    return last;
  }

  free() {
    this.#coder.free();
  }
}

/** The streaming decoder: the archive in pieces of any size; each call returns the bytes it
 * restored. A KippError carries the bytes restored by the call that failed. */
export class KippDecoder {
  #coder;

  constructor({ onProgress } = {}) {
    this.#coder = new Coder(false, onProgress);
  }

  update(piece) {
    const bytes = bytesOf(piece, 'piece');
    const decoder = this.#coder.handle(false);
    return this.#coder.run(() => withCopy(bytes, (pointer, n) => core._kipp_decoder_update(decoder, pointer, n)));
  }

  finish() {
    const decoder = this.#coder.handle(false);
    const last = this.#coder.run(() => core._kipp_decoder_finish(decoder));
    this.#coder.free();
    return last;
  }

  free() {
    this.#coder.free();
  }
}

function concat(pieces) {
  const full = pieces.filter((piece) => piece.length > 0);
  if (full.length === 1) return full[0];
  let size = 0;
  for (const piece of pieces) size += piece.length;
  const all = new Uint8Array(size);
  let at = 0;
  for (const piece of pieces) {
    all.set(piece, at);
    at += piece.length;
  }
  return all;
}

/** The bytes that `archive` restores. On a damaged archive, throws a KippError whose `restored`
 * holds the bytes that the program unkipp leaves for it. */
export function decompress(archive) {
  const bytes = bytesOf(archive, 'archive');
  const decoder = new KippDecoder();
  let first = EMPTY;
  try {
    first = decoder.update(bytes);
    return concat([first, decoder.finish()]);
  } catch (error) {
    if (error instanceof KippError) error.restored = concat([first, error.restored]);
    throw error;
  } finally {
    decoder.free();
  }
}

/** A TransformStream of a kipp archive's bytes to the bytes it restores, in the manner of the
 * browser's DecompressionStream. On a damaged archive the stream fails with a KippError whose
 * `restored` holds the bytes restored by the last chunk, not handed on. */
export class KippDecompressionStream extends TransformStream {
  constructor() {
    let decoder;
    super({
      start() {
        decoder = new KippDecoder();
      },
      transform(chunk, controller) {
        const restored = decoder.update(bytesOf(chunk, 'chunk'));
        if (restored.length > 0) controller.enqueue(restored);
      },
      flush(controller) {
        const restored = decoder.finish();
        if (restored.length > 0) controller.enqueue(restored);
      },
      cancel() {
        decoder.free();
      },
    });
  }
}

/** A TransformStream of bytes to their kipp archive, in the manner of the browser's
 * CompressionStream. The code is built from the whole input, so the stream keeps every chunk
 * until its input ends, then codes them and hands the archive on. */
export class KippCompressionStream extends TransformStream {
  constructor() {
    const chunks = [];
    let encoder;
    super({
      start() {
        encoder = new KippEncoder();
      },
      transform(chunk, controller) {
        const bytes = bytesOf(chunk, 'chunk');
        // Kept as a copy: the writer may reuse its buffer.
        encoder.count(bytes);
        chunks.push(bytes.slice());
      },
      flush(controller) {
        encoder.build();
        while (chunks.length > 0) {
          const archive = encoder.code(chunks.shift());
          if (archive.length > 0) controller.enqueue(archive);
        }
        const last = encoder.finish();
        if (last.length > 0) controller.enqueue(last);
      },
      cancel() {
        chunks.length = 0;
        encoder.free();
      },
    });
  }
}

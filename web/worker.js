// SPDX-License-Identifier: MIT
// The page's work, off its main thread: compresses a File in two passes over slices of it, or
// restores a .kipp, and posts the progress that the coders report.
import { KippDecoder, KippEncoder, KippError } from './kipp-wasm/index.js';

const SLICE = 4 << 20;

async function* slices(file) {
  for (let at = 0; at < file.size; at += SLICE) {
    yield new Uint8Array(await file.slice(at, at + SLICE).arrayBuffer());
  }
}

// Posts the progress that a coder reports, about 200 times in a pass, as a fraction of the job:
// the encoder's counting pass (no `expected`; the file's size stands for it) is its first half,
// the coding pass its second; the decoder's one pass is all of it.
function reporter(fileSize, passes) {
  return (done, expected) => {
    const of = expected || fileSize;
    const pass = passes === 2 && expected > 0 ? 1 : 0;
    postMessage({ kind: 'progress', value: (pass + (of > 0 ? Math.min(done / of, 1) : 1)) / passes });
    return done + Math.max(1, Math.floor(of / 200));
  };
}

// The code table at the start of an archive: [value, length, code] per entry, in its order.
function readTable(head) {
  const entries = head[8] + 1;
  let bit = 9 * 8;
  const take = (n) => {
    let value = 0;
    for (let i = 0; i < n; ++i, ++bit) value = value * 2 + ((head[bit >> 3] >> (7 - (bit & 7))) & 1);
    return value;
  };
  const table = [];
  for (let i = 0; i < entries; ++i) {
    const value = take(8);
    const length = take(8);
    table.push([value, length, length > 0 ? take(length) : 0]);
  }
  return table;
}

async function compressFile(file) {
  const started = performance.now();
  const counts = new Float64Array(256);
  const encoder = new KippEncoder({ onProgress: reporter(file.size, 2) });
  for await (const piece of slices(file)) {
    encoder.count(piece);
    for (let i = 0; i < piece.length; ++i) counts[piece[i]] += 1;
  }
  const stats = encoder.build();
  const chunks = [];
  for await (const piece of slices(file)) chunks.push(encoder.code(piece));
  chunks.push(encoder.finish());
  const seconds = (performance.now() - started) / 1000;
  const archive = new Blob(chunks, { type: 'application/octet-stream' });
  const head = new Uint8Array(await archive.slice(0, 9 + 256 * 4 + 1).arrayBuffer());
  return { kind: 'compressed', name: file.name, inputBytes: file.size, archive, stats, counts, table: readTable(head), seconds };
}

async function restoreFile(file) {
  const started = performance.now();
  const decoder = new KippDecoder({ onProgress: reporter(file.size, 1) });
  const chunks = [];
  let status = 'KIPP_OK';
  let message = '';
  try {
    for await (const piece of slices(file)) chunks.push(decoder.update(piece));
    chunks.push(decoder.finish());
  } catch (error) {
    if (!(error instanceof KippError)) throw error;
    chunks.push(error.restored);
    status = error.status;
    message = error.message;
  }
  const output = new Blob(chunks, { type: 'application/octet-stream' });
  const seconds = (performance.now() - started) / 1000;
  return { kind: 'restored', name: file.name, archiveBytes: file.size, output, status, message, seconds };
}

onmessage = async ({ data: { kind, file } }) => {
  try {
    postMessage(kind === 'compress' ? await compressFile(file) : await restoreFile(file));
  } catch (error) {
    postMessage({ kind: 'failed', message: String(error?.message ?? error) });
  }
};
postMessage({ kind: 'ready' });

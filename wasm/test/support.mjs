// SPDX-License-Identifier: MIT
// What the package's tests share: the package (KIPP_PACKAGE, by default build/wasm's), the
// native programs to compare it with (KIPP_NATIVE_BIN, by default build/release or build/debug
// of this tree), the corpus files in the tree, generated inputs, and a writer of archives from
// a readable description.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { gunzipSync } from 'node:zlib';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = fileURLToPath(new URL('../../', import.meta.url));

const packageDir = process.env.KIPP_PACKAGE || join(root, 'build/wasm/wasm/package');
export const kippUrl = pathToFileURL(join(packageDir, 'index.js'));
export const kipp = await import(kippUrl.href);

function nativeBin() {
  const candidates = process.env.KIPP_NATIVE_BIN
    ? [process.env.KIPP_NATIVE_BIN]
    : [join(root, 'build/release'), join(root, 'build/debug')];
  const found = candidates.find((dir) => existsSync(join(dir, 'kipp')) && existsSync(join(dir, 'unkipp')));
  if (!found) throw new Error(`no native kipp and unkipp in ${candidates.join(' or ')}: build them first`);
  return found;
}
const bin = nativeBin();

// Runs a native program on `input` ("kipp IN OUT" or "unkipp IN OUT") and returns its exit
// status and the bytes of OUT.
function runNative(program, input) {
  const dir = mkdtempSync(join(tmpdir(), 'kipp-wasm-'));
  try {
    const inPath = join(dir, 'in');
    const outPath = join(dir, 'out');
    writeFileSync(inPath, input);
    const run = spawnSync(join(bin, program), [inPath, outPath], { stdio: ['ignore', 'ignore', 'pipe'] });
    return { status: run.status, output: existsSync(outPath) ? new Uint8Array(readFileSync(outPath)) : null };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
export const nativeCompress = (data) => runNative('kipp', data);
export const nativeDecompress = (archive) => runNative('unkipp', archive);

// The named members of a tar archive, as { name, data }: each member is a 512-byte header
// (its name at 0, its size in octal at 124) and its bytes padded to 512.
function tarMembers(tar, names) {
  const members = [];
  const text = (bytes) => new TextDecoder().decode(bytes).replace(/\0.*$/s, '');
  for (let at = 0; at + 512 <= tar.length; ) {
    const name = text(tar.subarray(at, at + 100));
    if (name === '') break;
    const size = parseInt(text(tar.subarray(at + 124, at + 136)).trim() || '0', 8);
    const base = name.split('/').pop();
    if (names.includes(base)) members.push({ name: base, data: tar.slice(at + 512, at + 512 + size) });
    at += 512 + Math.ceil(size / 512) * 512;
  }
  return members;
}

// Five small files of the Canterbury corpus, read from its tarball in the tree.
export const corpusTarball = join(root, 'tests/data/corpus/cantrbry.tar.gz');
const corpusNames = ['cp.html', 'fields.c', 'grammar.lsp', 'sum', 'xargs.1'];
export const corpus = tarMembers(new Uint8Array(gunzipSync(readFileSync(corpusTarball))), corpusNames);
if (corpus.length !== corpusNames.length) {
  throw new Error(`${corpusTarball} lacks some of ${corpusNames.join(', ')}`);
}

// A small generator of the same numbers on every run.
export function random(seed) {
  let state = seed >>> 0;
  return () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state;
  };
}

function fill(n, byteAt) {
  const data = new Uint8Array(n);
  for (let i = 0; i < n; ++i) data[i] = byteAt(i);
  return data;
}

// Inputs that reach the coder's corners: none, one value, every value, uniform noise, and
// counts like the Fibonacci numbers, whose tree is deeper than the 16 bits that a code may have.
export function generated() {
  const next = random(33);
  const fibonacci = [];
  for (let a = 1, b = 1, value = 0; value < 24; ++value, [a, b] = [b, a + b]) {
    for (let i = 0; i < a; ++i) fibonacci.push(value);
  }
  return [
    { name: 'empty', data: new Uint8Array(0) },
    { name: 'one byte', data: Uint8Array.of(65) },
    { name: 'one value, 100000 times', data: new Uint8Array(100000).fill(7) },
    { name: 'every value once', data: fill(256, (i) => i) },
    { name: 'noise, 1 MiB', data: fill(1 << 20, () => next() >>> 24) },
    // Large enough for the parallel paths of a build with threads.
    { name: 'noise of 16 values, 24 MiB', data: fill(24 << 20, () => 97 + (Math.clz32(next()) & 15)) },
    { name: 'skewed text, 300 KiB', data: fill(300 << 10, () => ' eetaoinshrdlu\n'.charCodeAt((next() >>> 24) % 15)) },
    { name: 'Fibonacci counts', data: Uint8Array.from(fibonacci) },
  ];
}

// Archives from a description: { dataBits, entries (default: the table's length), table:
// [[value, length, code]], bits: a string of 0s and 1s after the table }, with the header and
// the stream as the format has them: most significant bit first, zero fill at the end.
export function archive({ magic = 'ZEPR', dataBits, entries, table = [], bits = '' }) {
  let stream = '';
  for (const [value, length, code] of table) {
    stream += value.toString(2).padStart(8, '0') + length.toString(2).padStart(8, '0');
    if (length > 0) stream += code.toString(2).padStart(length, '0');
  }
  stream += bits;
  stream = stream.padEnd(Math.ceil(stream.length / 8) * 8, '0');
  const bytes = new Uint8Array(9 + stream.length / 8);
  bytes.set([...magic].map((c) => c.charCodeAt(0)));
  new DataView(bytes.buffer).setUint32(4, dataBits ?? bits.length, true);
  bytes[8] = (entries ?? table.length) - 1;
  for (let i = 0; i < stream.length / 8; ++i) bytes[9 + i] = parseInt(stream.slice(8 * i, 8 * i + 8), 2);
  return bytes;
}

// Splits `bytes` into pieces of the given sizes, round and round.
export function pieces(bytes, sizes) {
  const out = [];
  for (let at = 0, i = 0; at < bytes.length; ++i) {
    const n = sizes[i % sizes.length];
    out.push(bytes.subarray(at, at + n));
    at += n;
  }
  return out;
}

export function concat(chunks) {
  const all = new Uint8Array(chunks.reduce((n, chunk) => n + chunk.length, 0));
  let at = 0;
  for (const chunk of chunks) {
    all.set(chunk, at);
    at += chunk.length;
  }
  return all;
}

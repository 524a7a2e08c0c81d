// SPDX-License-Identifier: MIT
// kipp-wasm against the native programs: the same archives, the same restored bytes, the same
// partial bytes on damaged archives, whole or in pieces.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { describe, test } from 'node:test';

import {
  archive, concat, corpus, generated, kipp, kippUrl, nativeCompress, nativeDecompress, pieces,
} from './support.mjs';

const { compress, decompress, KippError, KippEncoder, KippDecoder, version } = kipp;
const inputs = [...corpus, ...generated()];

describe('compress and decompress', () => {
  for (const { name, data } of inputs) {
    test(`${name}: the program's archive, and back`, () => {
      const native = nativeCompress(data);
      assert.equal(native.status, 0);
      const archived = compress(data);
      assert.deepEqual(archived, native.output);
      assert.deepEqual(decompress(archived), data);
    });
  }

  test('takes any view of bytes, and refuses what is none', () => {
    const data = corpus[0].data;
    const archived = compress(data);
    assert.deepEqual(compress(new DataView(data.buffer, data.byteOffset, data.length)), archived);
    assert.deepEqual(decompress(archived.slice().buffer), data);
    assert.throws(() => compress('text'), TypeError);
    assert.throws(() => decompress([1, 2, 3]), TypeError);
  });

  test('the declarations name every status that a KippError can carry', async () => {
    const { statusNames } = await import(new URL('statuses.js', kippUrl));
    const declarations = readFileSync(new URL('index.d.ts', kippUrl), 'utf8');
    const declared = [...declarations.matchAll(/'(KIPP_ERROR_[A-Z_]+)'/g)].map(([, name]) => name);
    assert.deepEqual(declared, statusNames.slice(1));
  });

  test('version is the library\'s', () => {
    assert.match(version, /^\d+\.\d+\.\d+$/);
  });
});

// Damaged archives, each with the status it must end with; `restored` is compared with what
// unkipp leaves in its output file.
const A = [65, 1, 0b0];
const B = [66, 1, 0b1];
const damaged = [
  { name: 'shorter than a header', bytes: Uint8Array.of(0x5a, 0x45, 0x50, 0x52, 0), status: 'KIPP_ERROR_NOT_ARCHIVE' },
  { name: 'empty', bytes: new Uint8Array(0), status: 'KIPP_ERROR_NOT_ARCHIVE' },
  { name: 'another magic', bytes: archive({ magic: 'ZEPX', table: [A, B], bits: '01' }), status: 'KIPP_ERROR_NOT_ARCHIVE' },
  { name: 'a code of 17 bits', bytes: archive({ table: [A, [66, 17, 1]], bits: '0' }), status: 'KIPP_ERROR_BAD_TABLE' },
  { name: 'ends inside its table', bytes: archive({ table: [A, B], bits: '' }).subarray(0, 11), status: 'KIPP_ERROR_TRUNCATED' },
  {
    name: 'ends before its data bits do',
    bytes: archive({ dataBits: 400, table: [A, B], bits: '0110'.repeat(20) }),
    status: 'KIPP_ERROR_TRUNCATED',
  },
  {
    name: 'bits that begin no code',
    bytes: archive({ table: [[65, 1, 0b0], [66, 2, 0b10]], bits: '0010011' }),
    status: 'KIPP_ERROR_NO_MATCH',
  },
  {
    name: 'only a code of length 0',
    bytes: archive({ table: [[65, 0, 0]], bits: '1111' }),
    status: 'KIPP_ERROR_NO_MATCH',
  },
];

function decompressError(bytes) {
  try {
    decompress(bytes);
  } catch (error) {
    return error;
  }
  assert.fail('decompress did not throw');
}

describe('damaged archives', () => {
  for (const { name, bytes, status } of damaged) {
    test(`${name}: ${status}, and unkipp's partial bytes`, () => {
      const error = decompressError(bytes);
      assert.ok(error instanceof KippError);
      assert.equal(error.name, 'KippError');
      assert.equal(error.status, status);
      const native = nativeDecompress(bytes);
      assert.equal(native.status, 1);
      assert.deepEqual(error.restored, native.output ?? new Uint8Array(0));
    });
  }

  test('a real archive cut anywhere restores what unkipp does', () => {
    const archived = compress(corpus.find(({ name }) => name === 'grammar.lsp').data);
    for (const cut of [9, 10, 100, Math.floor(archived.length / 2), archived.length - 1]) {
      const error = decompressError(archived.subarray(0, cut));
      assert.equal(error.status, cut === 9 ? 'KIPP_ERROR_TRUNCATED' : error.status);
      assert.deepEqual(error.restored, nativeDecompress(archived.subarray(0, cut)).output, `cut at ${cut}`);
    }
  });
});

describe('the streaming coders', () => {
  const data = corpus.find(({ name }) => name === 'cp.html').data;

  test('the encoder in pieces writes the one-shot archive, and reports its progress', () => {
    const seen = [];
    const encoder = new KippEncoder({ onProgress: (done, expected) => { seen.push([done, expected]); return done + 4096; } });
    const parts = pieces(data, [1, 1000, 4096, 3]);
    for (const part of parts) encoder.count(part);
    const stats = encoder.build();
    assert.equal(stats.inputBytes, data.length);
    const archived = concat([...parts.map((part) => encoder.code(part)), encoder.finish()]);
    assert.deepEqual(archived, compress(data));
    assert.equal(archived.length, 9 + Math.ceil((stats.tableBits + stats.dataBits) / 8));
    assert.deepEqual(seen[0], [0, 0]);
    assert.ok(seen.some(([done, expected]) => expected === data.length && done > 0));
  });

  const misuse = [
    { name: 'coding before the code is built', run: (e) => e.code(data), status: 'KIPP_ERROR_BAD_ARGUMENT' },
    {
      name: 'coding other bytes than were counted',
      run: (e) => { e.count(data); e.build(); e.code(data.subarray(1)); e.finish(); },
      status: 'KIPP_ERROR_INPUT_CHANGED',
    },
    {
      name: 'a byte that has no code',
      run: (e) => { e.count(Uint8Array.of(1, 2)); e.build(); e.code(Uint8Array.of(3)); },
      status: 'KIPP_ERROR_NO_MATCH',
    },
  ];
  for (const { name, run, status } of misuse) {
    test(`the encoder refuses ${name}: ${status}`, () => {
      const encoder = new KippEncoder();
      assert.throws(() => run(encoder), (error) => error instanceof KippError && error.status === status);
      encoder.free();
    });
  }

  test('a progress callback that throws: its exception, after the call, and the coder freed', () => {
    const decoder = new KippDecoder({ onProgress: () => { throw new RangeError('stop'); } });
    assert.throws(() => decoder.update(compress(data)), RangeError);
    assert.throws(() => decoder.finish(), (error) => error instanceof KippError && error.status === 'KIPP_ERROR_BAD_ARGUMENT');
  });

  test('a coder used after its end or its failure throws a KippError', () => {
    const decoder = new KippDecoder();
    decoder.update(compress(data));
    decoder.finish();
    assert.throws(() => decoder.update(data), KippError);
  });
});

async function readAll(stream) {
  const chunks = [];
  const reader = stream.getReader();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return concat(chunks);
    chunks.push(value);
  }
}

// Writes `parts` into `transform` while its output is read, and returns the output read and
// the error the stream ended with, if any.
async function pipe(parts, transform) {
  const chunks = [];
  const reading = (async () => {
    const reader = transform.readable.getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return;
      chunks.push(value);
    }
  })();
  const writer = transform.writable.getWriter();
  let error;
  try {
    for (const part of parts) await writer.write(part);
    await writer.close();
  } catch (e) {
    error = e;
  }
  try {
    await reading;
  } catch (e) {
    error ??= e;
  }
  return { output: concat(chunks), error };
}

describe('the streams', () => {
  // Pieces of one byte only for the small inputs: a write to a stream costs microseconds.
  const sizes = [[1], [7, 1, 300], [4096], [1 << 20]];
  for (const { name, data } of inputs.filter(({ name }) => ['fields.c', 'sum', 'empty', 'noise, 1 MiB'].includes(name))) {
    for (const size of sizes.filter(([first]) => first > 1 || data.length < 50000)) {
      test(`${name} in pieces of ${size.join(', ')}: both streams, the one-shot bytes`, async () => {
        const archived = compress(data);
        const compressed = await pipe(pieces(data, size), new kipp.KippCompressionStream());
        assert.equal(compressed.error, undefined);
        assert.deepEqual(compressed.output, archived);
        const restored = await pipe(pieces(archived, size), new kipp.KippDecompressionStream());
        assert.equal(restored.error, undefined);
        assert.deepEqual(restored.output, data);
      });
    }
  }

  test('the compressing stream keeps its input: a writer may reuse its buffer', async () => {
    const data = corpus[0].data;
    const buffer = new Uint8Array(1000);
    const parts = pieces(data, [1000]).map((part) => () => { buffer.fill(0); buffer.set(part); return buffer.subarray(0, part.length); });
    const stream = new kipp.KippCompressionStream();
    const reading = readAll(stream.readable);
    const writer = stream.writable.getWriter();
    for (const part of parts) await writer.write(part());
    await writer.close();
    assert.deepEqual(await reading, compress(data));
  });

  for (const { name, bytes, status } of damaged) {
    test(`the decompressing stream on ${name}: ${status}, the chunks and restored are unkipp's`, async () => {
      const { output, error } = await pipe(pieces(bytes, [3]), new kipp.KippDecompressionStream());
      assert.ok(error instanceof KippError);
      assert.equal(error.status, status);
      assert.deepEqual(concat([output, error.restored]), nativeDecompress(bytes).output);
    });
  }

  test('a real archive cut short, through the stream in pieces', async () => {
    const archived = compress(corpus.find(({ name }) => name === 'xargs.1').data);
    const cut = archived.subarray(0, archived.length - 700);
    const { output, error } = await pipe(pieces(cut, [64]), new kipp.KippDecompressionStream());
    assert.equal(error.status, 'KIPP_ERROR_TRUNCATED');
    assert.deepEqual(concat([output, error.restored]), nativeDecompress(cut).output);
  });
});

// SPDX-License-Identifier: MIT
// Times each codec on one input, whole and in blocks coded one by one, in rounds: every round
// runs each codec once in turn, compressing and then decompressing, so that a slow spell of a
// shared machine falls on all of them. Reports the median of the rounds in MB/s (10^6 bytes of
// the input a second) and the ratio, archive / input. Every archive is checked to restore its
// input before anything is timed.

const now = () => performance.now() / 1000;

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

function equal(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; ++i) if (a[i] !== b[i]) return false;
  return true;
}

function blocksOf(input, size) {
  const blocks = [];
  for (let at = 0; at < input.length; at += size) blocks.push(input.subarray(at, at + size));
  return blocks;
}

// Runs `call` over every piece and returns the results and the seconds taken.
async function timed(call, pieces) {
  const results = new Array(pieces.length);
  const start = now();
  for (let i = 0; i < pieces.length; ++i) {
    const result = call(pieces[i]);
    results[i] = result instanceof Promise ? await result : result;
  }
  return { results, seconds: now() - start };
}

// codecs: from codecs.mjs; input: a Uint8Array; log: a function for a line of progress.
export async function runBench(codecs, input, { rounds = 3, blockSize = 4096, log = () => {} } = {}) {
  const rows = [];
  for (const [shape, pieces] of [['whole', [input]], [`${blockSize / 1024} KiB blocks`, blocksOf(input, blockSize)]]) {
    const archives = new Map();
    for (const codec of codecs) {
      const { results } = await timed(codec.compress, pieces);
      const restored = await timed(codec.decompress, results);
      if (!restored.results.every((piece, i) => equal(piece, pieces[i]))) {
        throw new Error(`${codec.name} does not restore its input (${shape})`);
      }
      archives.set(codec, results);
    }
    const times = new Map(codecs.map((codec) => [codec, { compress: [], decompress: [] }]));
    for (let round = 0; round < rounds; ++round) {
      for (const codec of codecs) {
        times.get(codec).compress.push((await timed(codec.compress, pieces)).seconds);
        times.get(codec).decompress.push((await timed(codec.decompress, archives.get(codec))).seconds);
      }
      log(`${shape}: round ${round + 1} of ${rounds}`);
    }
    for (const codec of codecs) {
      const archiveBytes = archives.get(codec).reduce((n, piece) => n + piece.length, 0);
      rows.push({
        codec: codec.name,
        shape,
        compressMBs: input.length / 1e6 / median(times.get(codec).compress),
        decompressMBs: input.length / 1e6 / median(times.get(codec).decompress),
        ratio: archiveBytes / input.length,
      });
    }
  }
  return rows;
}

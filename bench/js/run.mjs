// SPDX-License-Identifier: MIT
// The JavaScript benchmark: kipp-wasm beside pako, fflate and CompressionStream, on the first
// 64 MiB of bench/run.sh's mix, whole and in 4 KiB blocks, in Node (this process) and in
// headless Chromium (a page served on 127.0.0.1), one thread each.
//
//   node bench/js/run.mjs [--mix FILE] [--size MiB] [--rounds N] [--node-only] [--json FILE]
//
// Needs the wasm build (build/wasm), npm ci at the top of the tree, and for the page chromium.
// Without --mix it takes build/bench/mix-160MiB.bin, or makes it with bench/run.sh --file mix.
import { spawnSync } from 'node:child_process';
import { existsSync, openSync, readSync, closeSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import * as zlib from 'node:zlib';
import os from 'node:os';

import { codecs } from './codecs.mjs';
import { runBench } from './bench.mjs';
import { serve } from '../../web/test/serve.mjs';

const root = fileURLToPath(new URL('../../', import.meta.url));
const options = { mix: join(root, 'build/bench/mix-160MiB.bin'), size: 64, rounds: 3, nodeOnly: false, json: null };
for (let i = 2; i < process.argv.length; ++i) {
  const arg = process.argv[i];
  if (arg === '--mix') options.mix = process.argv[++i];
  else if (arg === '--size') options.size = Number(process.argv[++i]);
  else if (arg === '--rounds') options.rounds = Number(process.argv[++i]);
  else if (arg === '--node-only') options.nodeOnly = true;
  else if (arg === '--json') options.json = process.argv[++i];
  else {
    console.error(`bench/js/run.mjs: unknown argument ${arg}`);
    process.exit(2);
  }
}
const packageDir = join(root, 'build/wasm/wasm/package');
if (!existsSync(join(packageDir, 'kipp-core.wasm'))) {
  console.error('bench/js/run.mjs: no kipp-wasm in build/wasm: cmake --preset wasm && cmake --build --preset wasm');
  process.exit(1);
}
if (!existsSync(options.mix)) {
  console.error(`bench/js/run.mjs: making ${options.mix} with bench/run.sh --file mix --runs 1`);
  const made = spawnSync('bash', [join(root, 'bench/run.sh'), '--file', 'mix', '--runs', '1'], { stdio: ['ignore', 'ignore', 'inherit'] });
  if (made.status !== 0 || !existsSync(options.mix)) {
    console.error('bench/js/run.mjs: bench/run.sh could not make the mix');
    process.exit(1);
  }
}

// The first `size` MiB of the mix, which is the input file of the page too.
const inputPath = join(root, 'build/bench', `js-input-${options.size}MiB.bin`);
const input = new Uint8Array(options.size << 20);
const fd = openSync(options.mix, 'r');
const got = readSync(fd, input, 0, input.length, 0);
closeSync(fd);
if (got !== input.length) {
  console.error(`bench/js/run.mjs: ${options.mix} has fewer than ${options.size} MiB`);
  process.exit(1);
}
writeFileSync(inputPath, input);

const log = (line) => process.stderr.write(`  ${line}\n`);
const results = {};

console.error(`== Node ${process.version}`);
const kipp = await import(pathToFileURL(join(packageDir, 'index.js')).href);
const pako = await import('pako');
const fflate = await import('fflate');
results.node = await runBench(codecs({ kipp, pako, fflate, zlib }), input, { rounds: options.rounds, log });

if (!options.nodeOnly) {
  const { chromium } = await import('playwright-core');
  const server = await serve({
    '/': join(root, 'bench/js'),
    '/kipp-wasm/': packageDir,
    '/node_modules/': join(root, 'node_modules'),
    '/input': inputPath,
  });
  const browser = await chromium.launch({ executablePath: process.env.KIPP_CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox'] });
  try {
    const page = await browser.newPage();
    console.error(`== Chromium ${browser.version()}`);
    let last = '';
    const timer = setInterval(async () => {
      const line = await page.textContent('#log').catch(() => '');
      if (line && line !== last) log((last = line));
    }, 2000);
    await page.goto(`http://127.0.0.1:${server.address().port}/?rounds=${options.rounds}`);
    await page.waitForFunction(() => window.benchResult, null, { timeout: 0, polling: 500 });
    clearInterval(timer);
    const result = await page.evaluate(() => window.benchResult);
    if (result.error) throw new Error(`in Chromium: ${result.error}`);
    results.chromium = result.rows;
  } finally {
    await browser.close();
    server.close();
  }
}

const fixed = (x) => (x >= 100 ? x.toFixed(0) : x.toFixed(1));
function table(rows) {
  const lines = ['| codec | input | compress MB/s | decompress MB/s | ratio |', '|---|---|---|---|---|'];
  for (const row of rows) {
    lines.push(`| ${row.codec} | ${row.shape} | ${fixed(row.compressMBs)} | ${fixed(row.decompressMBs)} | ${row.ratio.toFixed(3)} |`);
  }
  return lines.join('\n');
}
// kipp-wasm's speed over each peer's, on the same shape of input.
function relative(rows) {
  const lines = ['| kipp-wasm against | input | compress × | decompress × |', '|---|---|---|---|'];
  for (const row of rows.filter(({ codec }) => codec !== 'kipp-wasm')) {
    const kipp = rows.find(({ codec, shape }) => codec === 'kipp-wasm' && shape === row.shape);
    lines.push(`| ${row.codec} | ${row.shape} | ${(kipp.compressMBs / row.compressMBs).toFixed(1)} | ${(kipp.decompressMBs / row.decompressMBs).toFixed(1)} |`);
  }
  return lines.join('\n');
}
const load = os.loadavg().map((x) => x.toFixed(2)).join(' ');
console.log(`${options.size} MiB of the mix, ${options.rounds} rounds, median; ${os.cpus().length} processors, load ${load}`);
for (const [where, rows] of Object.entries(results)) {
  console.log(`\n### ${where === 'node' ? `Node ${process.version}` : 'Chromium'}\n\n${table(rows)}\n\n${relative(rows)}`);
}
if (options.json) writeFileSync(options.json, JSON.stringify({ size: options.size, rounds: options.rounds, load, results }, null, 2));

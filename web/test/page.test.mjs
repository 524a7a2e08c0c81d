// SPDX-License-Identifier: MIT
// The page in headless Chromium, served from KIPP_WEB (build/wasm/web by default) on 127.0.0.1:
// a corpus file dropped and its figures checked, its archive downloaded and compared with the
// program's, restored, a damaged archive shown, the keyboard and a phone-sized window. With
// KIPP_SCREENSHOT set, the page is saved there as a PNG.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { corpus, nativeCompress, nativeDecompress } from '../../wasm/test/support.mjs';
import { serve } from './serve.mjs';

const root = fileURLToPath(new URL('../../', import.meta.url));
const webDir = process.env.KIPP_WEB || join(root, 'build/wasm/web');
const chromiumPath = process.env.KIPP_CHROMIUM || '/usr/bin/chromium';

let playwright = null;
try {
  playwright = await import('playwright-core');
} catch {
  // Reported by the skip below.
}
const missing = !playwright
  ? 'playwright-core is not installed (npm ci at the top of the tree)'
  : !existsSync(chromiumPath)
    ? `no chromium at ${chromiumPath} (Debian: apt-get install chromium)`
    : !existsSync(join(webDir, 'kipp-wasm/kipp-core.wasm'))
      ? `no page built in ${webDir} (cmake --preset wasm && cmake --build --preset wasm)`
      : null;

describe('the page in Chromium', { skip: missing ?? false }, () => {
  let server;
  let browser;
  let page;
  const input = corpus.find(({ name }) => name === 'fields.c');
  const archived = nativeCompress(input.data).output;

  before(async () => {
    server = await serve({ '/': webDir });
    browser = await playwright.chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox'] });
    page = await browser.newPage({ viewport: { width: 1000, height: 900 }, acceptDownloads: true });
    const errors = [];
    page.on('pageerror', (error) => errors.push(error));
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    await page.waitForFunction(() => document.getElementById('status').textContent === 'Ready.');
    assert.deepEqual(errors, []);
  });

  after(async () => {
    await browser?.close();
    server?.close();
  });

  // Drops a file of these bytes on the page, as a user's drag would.
  async function dropFile(name, bytes) {
    const dataTransfer = await page.evaluateHandle(({ name, base64 }) => {
      const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      const transfer = new DataTransfer();
      transfer.items.add(new File([bytes], name));
      return transfer;
    }, { name, base64: Buffer.from(bytes).toString('base64') });
    await page.dispatchEvent('#drop', 'drop', { dataTransfer });
  }

  async function download(link) {
    const [file] = await Promise.all([page.waitForEvent('download'), page.click(link)]);
    return new Uint8Array(readFileSync(await file.path()));
  }

  const text = (selector) => page.textContent(selector);
  const format = (n) => `${new Intl.NumberFormat('en').format(n)} bytes`;

  test('a dropped corpus file: its figures, its code, and the program\'s archive', async () => {
    await dropFile(input.name, input.data);
    await page.waitForSelector('#compressed:not([hidden])');
    assert.equal(await text('#c-name'), input.name);
    assert.equal(await text('#c-input'), format(input.data.length));
    assert.equal(await text('#c-archive'), format(archived.length));
    assert.equal(await text('#c-ratio'), `${(100 * archived.length / input.data.length).toFixed(2)} %`);

    const counts = new Map();
    for (const byte of input.data) counts.set(byte, (counts.get(byte) ?? 0) + 1);
    // The code table: one row per entry of the archive, with each value's count.
    const codes = await page.$$eval('#codes tbody tr', (rows) => rows.map((row) => [...row.cells].map((cell) => cell.textContent)));
    assert.equal(codes.length, archived[8] + 1);
    assert.equal(codes.length, counts.size);
    for (const [value, count, length, code] of codes) {
      assert.equal(Number(count.replace(/,/g, '')), counts.get(parseInt(value, 16)));
      assert.equal(code.length, Number(length));
    }
    // The lengths chart covers every value and every byte of the file.
    const lengths = await page.$$eval('#lengths tbody tr', (rows) => rows.map((row) => [...row.cells].map((cell) => cell.textContent)));
    assert.equal(lengths.reduce((n, [, values]) => n + Number(values), 0), counts.size);
    assert.equal(lengths.reduce((n, [, , covered]) => n + Number(covered.split(' ')[0].replace(/,/g, '')), 0), input.data.length);
    // The frequencies, most frequent first.
    const shown = await page.$$eval('#frequencies tbody tr', (rows) => rows.map((row) => Number(row.cells[1].textContent.replace(/,/g, ''))));
    assert.deepEqual(shown, [...counts.values()].sort((a, b) => b - a));

    assert.deepEqual(await download('#c-download'), archived);
    if (process.env.KIPP_SCREENSHOT) {
      writeFileSync(process.env.KIPP_SCREENSHOT, await page.screenshot({ type: 'png' }));
    }
  });

  test('the archive dropped back restores the file', async () => {
    await dropFile(`${input.name}.kipp`, archived);
    await page.waitForSelector('#restored:not([hidden])');
    assert.equal(await text('#r-status'), 'KIPP_OK');
    assert.equal(await text('#r-output'), format(input.data.length));
    assert.ok(await page.isHidden('#r-message'));
    assert.deepEqual(await download('#r-download'), input.data);
  });

  test('a damaged archive shows its status and offers what unkipp restores', async () => {
    const cut = archived.subarray(0, archived.length - 1000);
    const partial = nativeDecompress(cut).output;
    await dropFile('cut.kipp', cut);
    await page.waitForFunction(() => document.getElementById('r-name').textContent === 'cut.kipp');
    assert.equal(await text('#r-status'), 'KIPP_ERROR_TRUNCATED');
    assert.equal(await text('#r-output'), format(partial.length));
    assert.ok(await page.isVisible('#r-message'));
    assert.deepEqual(await download('#r-download'), partial);
  });

  test('the keyboard reaches the file chooser, and a chosen file is compressed', async () => {
    await page.reload();
    await page.waitForFunction(() => document.getElementById('status').textContent === 'Ready.');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'file');
    const other = corpus.find(({ name }) => name === 'xargs.1');
    await page.setInputFiles('#file', { name: other.name, mimeType: 'text/plain', buffer: Buffer.from(other.data) });
    await page.waitForFunction(() => document.getElementById('c-name').textContent === 'xargs.1');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'compressed-title');
    const archivedOther = nativeCompress(other.data).output;
    assert.equal(await text('#c-archive'), format(archivedOther.length));
    // Next in the tab order: the download, taken with Enter.
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'c-download');
    const [file] = await Promise.all([page.waitForEvent('download'), page.keyboard.press('Enter')]);
    assert.deepEqual(new Uint8Array(readFileSync(await file.path())), archivedOther);
  });

  test('a large file: the progress bar moves with the coder\'s progress, in order', async () => {
    const size = 48 << 20;
    await page.evaluate((size) => {
      // Made in the page: text-like bytes, each of 16 values.
      const bytes = new Uint8Array(size);
      let state = 33;
      for (let i = 0; i < size; ++i) {
        state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
        bytes[i] = 97 + (Math.clz32(state) & 15);
      }
      window.progressSeen = [];
      new MutationObserver(() => window.progressSeen.push(Number(document.getElementById('progress').value)))
        .observe(document.getElementById('progress'), { attributes: true, attributeFilter: ['value'] });
      const transfer = new DataTransfer();
      transfer.items.add(new File([bytes], 'large.bin'));
      document.getElementById('drop').dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true }));
    }, size);
    await page.waitForFunction(() => document.getElementById('c-name').textContent === 'large.bin', null, { timeout: 120000 });
    assert.equal(await text('#c-input'), format(size));
    const seen = await page.evaluate(() => window.progressSeen);
    const between = seen.filter((value) => value > 0 && value < 1);
    assert.ok(new Set(between).size >= 20, `progress values: ${seen.join(' ')}`);
    assert.ok(between.some((value) => value < 0.5) && between.some((value) => value > 0.5));
    assert.deepEqual(between, [...between].sort((a, b) => a - b));
  });

  test('a phone-sized window scrolls no page sideways', async () => {
    await page.setViewportSize({ width: 360, height: 740 });
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
  });
});

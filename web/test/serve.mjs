// SPDX-License-Identifier: MIT
// A static HTTP server on 127.0.0.1 for the page's test and the JavaScript benchmark: each
// prefix of a path is served from its folder or file, and nothing outside them.
import { existsSync, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize } from 'node:path';

const types = { '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm' };

// routes: { '/': folder, '/kipp-wasm/': folder, '/input': file, ... }, the longest prefix first
// wins. Resolves to the server, listening on a free port.
export function serve(routes) {
  const prefixes = Object.keys(routes).sort((a, b) => b.length - a.length);
  const server = createServer((request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url, 'http://127.0.0.1').pathname));
    const prefix = prefixes.find((p) => path.startsWith(p));
    let file = null;
    if (prefix !== undefined) {
      const base = normalize(routes[prefix]);
      file = path === prefix && !prefix.endsWith('/') ? base : join(base, path.slice(prefix.length));
      if (!file.startsWith(base)) file = null;
    }
    if (file && existsSync(file) && statSync(file).isDirectory()) file = join(file, 'index.html');
    if (!file || !existsSync(file)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
    response.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

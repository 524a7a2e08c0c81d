// SPDX-License-Identifier: MIT
// The codecs of the JavaScript benchmark, the same in Node and in a page: kipp-wasm, pako and
// fflate at level 1 (and pako's Huffman-only deflate), the platform's CompressionStream
// ("gzip", "deflate-raw") and, in Node, its native zlib at level 1. Each has
// compress(bytes) and decompress(archive), either of which may return a promise.

// Through a CompressionStream or DecompressionStream of this format.
async function throughStream(stream, bytes) {
  const output = new Response(new Blob([bytes]).stream().pipeThrough(stream));
  return new Uint8Array(await output.arrayBuffer());
}

function streamCodec(format) {
  if (typeof CompressionStream !== 'function') return null;
  try {
    new CompressionStream(format);
  } catch {
    return null;  // a format this platform lacks
  }
  return {
    name: `CompressionStream("${format}")`,
    compress: (bytes) => throughStream(new CompressionStream(format), bytes),
    decompress: (archive) => throughStream(new DecompressionStream(format), archive),
  };
}

// modules: { kipp, pako, fflate, zlib (Node's, or undefined) }.
export function codecs({ kipp, pako, fflate, zlib }) {
  const list = [
    { name: 'kipp-wasm', compress: kipp.compress, decompress: kipp.decompress },
    { name: 'fflate, level 1', compress: (b) => fflate.deflateSync(b, { level: 1 }), decompress: (a) => fflate.inflateSync(a) },
    { name: 'pako, level 1', compress: (b) => pako.deflateRaw(b, { level: 1 }), decompress: (a) => pako.inflateRaw(a) },
    // Z_HUFFMAN_ONLY: deflate's own static-table mode, the nearest to kipp's coding.
    { name: 'pako, Huffman-only', compress: (b) => pako.deflateRaw(b, { level: 1, strategy: 2 }), decompress: (a) => pako.inflateRaw(a) },
    streamCodec('gzip'),
    streamCodec('deflate-raw'),
  ];
  if (zlib) {
    list.push({
      name: 'Node zlib (native), level 1',
      compress: (b) => zlib.deflateRawSync(b, { level: 1 }),
      decompress: (a) => zlib.inflateRawSync(a),
    });
  }
  return list.filter(Boolean);
}

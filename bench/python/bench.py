#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Python table: kipp.compress and kipp.decompress beside the codecs that Python users
reach for, on the mix and on 4 KiB blocks of it, one thread; and what the module adds to
the library's own one-shot calls.

    bench/python/bench.py [--build DIR] [--mix FILE] [--rounds N] [--blocks N] [--size MIB]

DIR is a build tree with the module (default build/release); FILE the mix of bench/run.sh
(default: the largest build/bench/mix-*MiB.bin; `bench/run.sh --runs 1 --file mix` makes it).
Every figure is the median of N rounds (default 5); each round runs every codec once in
turn, so that a slow spell of a shared machine falls on all of them alike. Throughput is MB/s
(10^6 bytes) of the original bytes in both directions; ratio is compressed / original size.
The peers: zlib level 1 and Z_HUFFMAN_ONLY (compressobj), bz2 level 1, lzma preset 0,
zstandard level 1 and lz4.frame (Debian: python3-zstandard python3-lz4); a peer that is
not installed is left out with a note. Each codec's output is checked to restore its input
before anything is timed.
"""

import argparse
import bz2
import ctypes
import glob
import lzma
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

REPO = pathlib.Path(__file__).resolve().parents[2]
BLOCK = 4096


def codecs(kipp):
    """(name, compress, decompress) of every codec here, kipp first."""
    def zlib_huffman(data):
        c = zlib.compressobj(1, zlib.DEFLATED, 15, 8, zlib.Z_HUFFMAN_ONLY)
        return c.compress(data) + c.flush()

    found = [
        ("kipp", lambda d: kipp.compress(d, threads=1), lambda d: kipp.decompress(d, threads=1)),
        ("zlib -1", lambda d: zlib.compress(d, 1), zlib.decompress),
        ("zlib Huffman-only", zlib_huffman, zlib.decompress),
        ("bz2 -1", lambda d: bz2.compress(d, 1), bz2.decompress),
        ("lzma preset 0", lambda d: lzma.compress(d, preset=0), lzma.decompress),
    ]
    try:
        import zstandard
    except ImportError:
        print("note: zstandard is not installed (Debian: python3-zstandard)", file=sys.stderr)
    else:
        compressor = zstandard.ZstdCompressor(level=1)
        decompressor = zstandard.ZstdDecompressor()
        found.append(("zstandard -1", compressor.compress, decompressor.decompress))
    try:
        import lz4.frame
    except ImportError:
        print("note: lz4 is not installed (Debian: python3-lz4)", file=sys.stderr)
    else:
        found.append(("lz4.frame", lz4.frame.compress, lz4.frame.decompress))
    return found


class CCalls:
    """The library's one-shot calls timed in C (c_calls.c, built here against the build's
    libkipp), on the same buffers as the module's."""

    def __init__(self, build):
        library = next(iter(glob.glob(str(build / "lib" / "libkipp.so.*[0-9]"))), None)
        if library is None:
            raise SystemExit(f"no libkipp.so in {build}/lib")
        self._dir = tempfile.TemporaryDirectory()
        shared = pathlib.Path(self._dir.name) / "c_calls.so"
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-I", str(REPO / "lib" / "include"),
                        str(REPO / "bench" / "python" / "c_calls.c"), library,
                        f"-Wl,-rpath,{pathlib.Path(library).parent}", "-o", str(shared)], check=True)
        self._lib = ctypes.CDLL(str(shared))
        self._lib.kipp_bench_loop.restype = ctypes.c_double
        self._lib.kipp_compress_bound.restype = ctypes.c_size_t
        self._lib.kipp_compress_bound.argtypes = [ctypes.c_size_t]

    def prepare(self, compress, inputs, out_sizes):
        """The arguments of one loop over inputs, with output buffers allocated and touched."""
        n = len(inputs)
        keep = [ctypes.create_string_buffer(bytes(i), len(i)) if i else ctypes.create_string_buffer(1)
                for i in inputs]
        outputs = [ctypes.create_string_buffer(size) for size in out_sizes]
        args = (ctypes.c_int(compress), ctypes.c_int(0), ctypes.c_size_t(n),
                (ctypes.c_void_p * n)(*[ctypes.addressof(k) for k in keep]),
                (ctypes.c_size_t * n)(*[len(i) for i in inputs]),
                (ctypes.c_void_p * n)(*[ctypes.addressof(o) for o in outputs]),
                (ctypes.c_size_t * n)(*out_sizes))
        return args, (keep, outputs)

    def time(self, prepared, fresh):
        args = list(prepared[0])
        args[1] = ctypes.c_int(fresh)
        seconds = self._lib.kipp_bench_loop(*args)
        if seconds < 0:
            raise SystemExit("a C call failed")
        return seconds

    def bound(self, n):
        return self._lib.kipp_compress_bound(n)


def timed(call, inputs):
    begin = time.perf_counter()
    for data in inputs:
        call(data)
    return time.perf_counter() - begin


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(REPO / "build" / "release"))
    parser.add_argument("--mix")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--blocks", type=int, default=4096, help="4 KiB blocks (default 4096)")
    parser.add_argument("--size", type=int, help="only the first MIB MiB of the mix")
    args = parser.parse_args()

    build = pathlib.Path(args.build).resolve()
    sys.path.insert(0, str(build / "python"))
    import kipp
    if not pathlib.Path(kipp.__file__).resolve().is_relative_to(build):
        raise SystemExit(f"kipp comes from {kipp.__file__}, not from {build}")
    mixes = sorted(glob.glob(str(REPO / "build" / "bench" / "mix-*MiB.bin")), key=os.path.getsize)
    mix_path = args.mix or (mixes[-1] if mixes else None)
    if mix_path is None:
        raise SystemExit("no mix: bench/run.sh --runs 1 --file mix makes build/bench/mix-160MiB.bin")
    mix = pathlib.Path(mix_path).read_bytes()
    if args.size:
        mix = mix[:args.size << 20]
    # The blocks spread over the whole mix, so that they hold all its kinds of files.
    step = max(BLOCK, len(mix) // args.blocks // BLOCK * BLOCK)
    blocks = [mix[i:i + BLOCK] for i in range(0, len(mix) - BLOCK + 1, step)][:args.blocks]
    sets = {"mix": [mix], "4 KiB blocks": blocks}

    table = codecs(kipp)
    archives = {}
    for set_name, inputs in sets.items():
        for name, compress, decompress in table:
            out = [compress(data) for data in inputs]
            assert [decompress(o) for o in out] == inputs, f"{name} does not restore {set_name}"
            archives[set_name, name] = out
        assert archives[set_name, "kipp"] == [kipp.compress(d, threads=1) for d in inputs]

    c_calls = CCalls(build)
    prepared = {}
    for set_name, inputs in sets.items():
        out = archives[set_name, "kipp"]
        prepared[set_name, "compress"] = c_calls.prepare(1, inputs, [c_calls.bound(len(d)) for d in inputs])
        prepared[set_name, "decompress"] = c_calls.prepare(0, out, [len(d) for d in inputs])

    times = {}
    for _ in range(args.rounds):
        for set_name, inputs in sets.items():
            for name, compress, decompress in table:
                times.setdefault((set_name, name, "c"), []).append(timed(compress, inputs))
                times.setdefault((set_name, name, "d"), []).append(
                    timed(decompress, archives[set_name, name]))
            for way in ("compress", "decompress"):
                for fresh in (0, 1):
                    times.setdefault((set_name, "C " + way, way[0], fresh), []).append(
                        c_calls.time(prepared[set_name, way], fresh))

    def median(key):
        return statistics.median(times[key])

    print(f"kipp {kipp.__version__}, Python {sys.version.split()[0]} ({sys.executable}), "
          f"{args.rounds} rounds; load: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f}, "
          f"{os.cpu_count()} processors")
    for set_name, inputs in sets.items():
        size = sum(len(d) for d in inputs)
        print(f"\n{set_name}: {len(inputs)} × {size // len(inputs)} bytes"
              + (f" ({mix_path})" if set_name == "mix" else ""))
        print("| codec | compress MB/s | decompress MB/s | ratio |")
        print("|---|---:|---:|---:|")
        for name, _, _ in table:
            ratio = sum(len(a) for a in archives[set_name, name]) / size
            print(f"| {name} | {size / median((set_name, name, 'c')) / 1e6:.0f} | "
                  f"{size / median((set_name, name, 'd')) / 1e6:.0f} | {ratio:.3f} |")
        for fresh, what in ((0, "output buffers made once"), (1, "a new output buffer a call")):
            print(f"| (libkipp's C calls, {what}) | "
                  f"{size / median((set_name, 'C compress', 'c', fresh)) / 1e6:.0f} | "
                  f"{size / median((set_name, 'C decompress', 'd', fresh)) / 1e6:.0f} | |")
        for way, key in (("compress", "c"), ("decompress", "d")):
            module = median((set_name, "kipp", key))
            for fresh, what in ((1, "with a new buffer"), (0, "into a buffer made once")):
                c = median((set_name, "C " + way, key, fresh))
                print(f"kipp.{way} over the C call {what}: {100 * (module - c) / c:+.1f} %, "
                      f"{(module - c) / len(inputs) * 1e6:+.2f} µs a call")

    print("\nTargets on the mix, one thread (factor of throughput, above 1 is faster):")
    for way, key, peer, target in (("compress", "c", "zlib Huffman-only", 3), ("compress", "c", "zstandard -1", 2),
                                   ("decompress", "d", "zstandard -1", 1.2)):
        if ("mix", peer, key) in times:
            factor = median(("mix", peer, key)) / median(("mix", "kipp", key))
            print(f"kipp.{way} / {peer}: {factor:.2f} (target {target})")


if __name__ == "__main__":
    main()

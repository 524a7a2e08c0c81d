#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The table and the plot of kipp_sizes_bench: MB/s against block size.

    build/release/bench/kipp_sizes_bench --benchmark_repetitions=3 \\
      --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \\
      --benchmark_out=build/bench/sizes.json
    python3 bench/sizes_table.py build/bench/sizes.json [bench/sizes.png]

Prints two Markdown tables (compression, then decompression), a row per block size and a
column per call, in MB/s (10^6 bytes of input a second), the median of the repetitions where
there are some; with a second argument, draws both as a PNG with gnuplot (MB/s against block
size, both axes logarithmic).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

COMPRESS = ["kipp_compress", "kipp_encoder_compress", "ZSTD_compress/level:1", "ZSTD_compressCCtx/level:1",
            "deflate/Z_HUFFMAN_ONLY", "deflateReset/Z_HUFFMAN_ONLY"]
DECOMPRESS = ["kipp_decompress", "kipp_decoder_decompress", "ZSTD_decompress", "ZSTD_decompressDCtx",
              "inflate", "inflateReset"]
# Column titles: one-shot, then on a kept coder or context.
TITLES = {
    "kipp_compress": "kipp_compress", "kipp_encoder_compress": "kipp kept",
    "ZSTD_compress/level:1": "ZSTD_compress", "ZSTD_compressCCtx/level:1": "ZSTD_compressCCtx",
    "deflate/Z_HUFFMAN_ONLY": "deflate -H", "deflateReset/Z_HUFFMAN_ONLY": "deflateReset -H",
    "kipp_decompress": "kipp_decompress", "kipp_decoder_decompress": "kipp kept",
    "ZSTD_decompress": "ZSTD_decompress", "ZSTD_decompressDCtx": "ZSTD_decompressDCtx",
    "inflate": "inflate", "inflateReset": "inflateReset",
}


def speeds(benchmarks):
    """{(block, call): bytes/s}: medians where there are repetitions, else the single runs."""
    medians = [b for b in benchmarks if b.get("aggregate_name") == "median"]
    chosen = medians or [b for b in benchmarks if b.get("run_type", "iteration") == "iteration"]
    out = {}
    for b in chosen:
        name = b.get("run_name", b["name"])
        if name.endswith("/real_time"):
            name = name[: -len("/real_time")]
        block, _, call = name.partition("/")
        out[(block, call)] = b.get("bytes_per_second", 0.0) / 1e6
    return out


def block_bytes(block):
    for suffix, factor in (("MiB", 1 << 20), ("KiB", 1 << 10), ("B", 1)):
        if block.endswith(suffix):
            return int(block[: -len(suffix)]) * factor
    raise ValueError(block)


def table(title, calls, blocks, speed):
    present = [c for c in calls if any((b, c) in speed for b in blocks)]
    lines = [f"| {title} | " + " | ".join(TITLES.get(c, c) for c in present) + " |",
             "|---|" + "---:|" * len(present)]
    for b in blocks:
        cells = [f"{speed[(b, c)]:.0f}" if (b, c) in speed else "-" for c in present]
        lines.append(f"| {b} | " + " | ".join(cells) + " |")
    return "\n".join(lines), present


def plot(png, blocks, speed, panels):
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        print("gnuplot not found (Debian: apt-get install gnuplot-nox): no plot", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory() as work:
        tics = ", ".join(f'"{b}" {block_bytes(b)}' for b in blocks)
        script = [f"set terminal pngcairo size 1200,500 font ',10' noenhanced", f"set output '{png}'",
                  "set multiplot layout 1,2", "set logscale xy", "set grid",
                  f"set xrange [{block_bytes(blocks[0]) * 0.8}:{block_bytes(blocks[-1]) * 1.25}]",
                  f"set xtics ({tics})", "set xlabel 'block size'", "set ylabel 'MB/s'", "set key top left"]
        for title, calls in panels:
            plots = []
            for c in calls:
                path = os.path.join(work, f"{len(plots)}-{title}.dat")
                with open(path, "w", encoding="utf-8") as f:
                    for b in blocks:
                        if (b, c) in speed:
                            f.write(f"{block_bytes(b)} {speed[(b, c)]}\n")
                style = "lw 2" if c.startswith("kipp") else "lw 1 dt 2"
                plots.append(f"'{path}' using 1:2 with linespoints {style} title '{TITLES.get(c, c)}'")
            script.append(f"set title '{title}, one thread, blocks of the mix'")
            script.append("plot " + ", ".join(plots))
        script.append("unset multiplot")
        subprocess.run([gnuplot], input="\n".join(script), text=True, check=True)
    return 0


def main(argv):
    if len(argv) not in (2, 3) or argv[1] in ("-h", "--help"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        report = json.load(f)
    speed = speeds(report["benchmarks"])
    blocks = sorted({b for b, _ in speed}, key=block_bytes)
    context = report.get("context", {})
    print(f"{context.get('date', '')}, {context.get('num_cpus', '?')} CPUs, load average "
          f"{' '.join(f'{x:.2f}' for x in context.get('load_avg', []))}; MB/s\n")
    compress, compress_calls = table("compress", COMPRESS, blocks, speed)
    decompress, decompress_calls = table("decompress", DECOMPRESS, blocks, speed)
    print(compress + "\n\n" + decompress)
    if len(argv) == 3:
        return plot(argv[2], blocks, speed, [("compress", compress_calls), ("decompress", decompress_calls)])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

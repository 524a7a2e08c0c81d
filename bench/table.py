#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Prints the JSON output of an in-process benchmark as one table per input, in MB/s.

    build/release/bench/kipp_library_bench --benchmark_out=build/bench/library.json
    python3 bench/table.py build/bench/library.json

Throughput is MB/s (10^6 bytes) of the original input per second of wall time, as
bench/run.sh reports it; ratio is archive size / input size. With --benchmark_repetitions the
median of the repetitions is shown, and cv, the coefficient of variation of their times;
else the single run. The rows keep the order in which the benchmarks were registered, also
when their repetitions ran interleaved at random.
"""
import json
import sys


def rows(benchmarks):
    """(name, bytes/s, ratio, spread) per benchmark: the median where there are repetitions,
    with their coefficient of variation of the time (the spread), else the single run."""
    cvs = {b.get("run_name"): b.get("real_time") for b in benchmarks if b.get("aggregate_name") == "cv"}
    medians = [b for b in benchmarks if b.get("aggregate_name") == "median"]
    chosen = medians or [b for b in benchmarks if b.get("run_type", "iteration") == "iteration"]
    # In the order the benchmarks were registered, whatever order they ran in
    # (--benchmark_enable_random_interleaving).
    chosen.sort(key=lambda b: (b.get("family_index", 0), b.get("per_family_instance_index", 0)))
    for b in chosen:
        name = b.get("run_name", b["name"])
        spread = cvs.get(name) if medians else None
        if name.endswith("/real_time"):
            name = name[: -len("/real_time")]
        yield name, b.get("bytes_per_second", 0.0), b.get("ratio"), spread


def main(argv):
    if len(argv) != 2 or argv[1] in ("-h", "--help"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        report = json.load(f)
    context = report.get("context", {})
    print(f"{context.get('date', '')}, {context.get('num_cpus', '?')} CPUs, "
          f"load average {' '.join(f'{x:.2f}' for x in context.get('load_avg', []))}")
    tables = {}
    for name, speed, ratio, spread in rows(report["benchmarks"]):
        data, _, row = name.partition("/")
        tables.setdefault(data, []).append((row, speed, ratio, spread))
    for data, entries in tables.items():
        print(f"\n== {data}")
        print(f"{'':40} {'MB/s':>10} {'ratio':>10} {'cv':>6}")
        for row, speed, ratio, spread in entries:
            shown = "-" if ratio is None else (f"{ratio:.4f}" if ratio >= 0.001 or ratio == 0 else f"{ratio:.2e}")
            cv = "-" if spread is None else f"{100 * spread:.0f}%"
            print(f"{row:40} {speed / 1e6:10.1f} {shown:>10} {cv:>6}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

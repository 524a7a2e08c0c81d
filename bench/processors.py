#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The processors that bench/run.sh holds its tools to, least busy first.

    processors.py [--cpu N] [--sample SECONDS]

Reads the time of every processor in /proc/stat twice, SECONDS apart (default 0.5), and prints
the processors that this process may run on (its affinity), one "NUMBER BUSY" a line, BUSY the
share of that time spent on anything but idling and waiting for I/O, in per cent; the least
busy come first, ties in processor order. With --cpu N, processor N comes first whatever its
load (it must be one this process may run on), the others after it as before.

Exits with status 2 and a note on standard error when N is not such a processor, or when
/proc/stat cannot be read.
"""

import argparse
import os
import sys
import time


def processor_times():
    """{processor: (busy, total)} in clock ticks since boot, from /proc/stat."""
    times = {}
    with open("/proc/stat", encoding="ascii") as stat:
        for line in stat:
            fields = line.split()
            if not fields or not fields[0].startswith("cpu") or fields[0] == "cpu":
                continue
            ticks = [int(field) for field in fields[1:]]
            # user nice system idle iowait irq softirq steal (guest time is within user).
            idle = ticks[3] + (ticks[4] if len(ticks) > 4 else 0)
            total = sum(ticks[:8])
            times[int(fields[0][3:])] = (total - idle, total)
    return times


def main():
    parser = argparse.ArgumentParser(description="processors, least busy first")
    parser.add_argument("--cpu", type=int, help="put this processor first")
    parser.add_argument("--sample", type=float, default=0.5, help="seconds between the two readings")
    args = parser.parse_args()

    allowed = sorted(os.sched_getaffinity(0))
    if args.cpu is not None and args.cpu not in allowed:
        print(f"processors.py: processor {args.cpu} is not one this process may use "
              f"({','.join(map(str, allowed))})", file=sys.stderr)
        return 2
    try:
        before = processor_times()
        time.sleep(max(args.sample, 0.05))
        after = processor_times()
    except (OSError, ValueError, IndexError) as error:
        print(f"processors.py: cannot read /proc/stat: {error}", file=sys.stderr)
        return 2

    busy = {}
    for cpu in allowed:
        if cpu not in before or cpu not in after:
            continue
        used = after[cpu][0] - before[cpu][0]
        total = after[cpu][1] - before[cpu][1]
        busy[cpu] = 100.0 * used / total if total > 0 else 0.0
    if not busy:
        print("processors.py: /proc/stat lists none of the processors this process may use",
              file=sys.stderr)
        return 2
    order = sorted(busy, key=lambda cpu: (busy[cpu], cpu))
    if args.cpu is not None:
        if args.cpu in order:
            order.remove(args.cpu)
        order.insert(0, args.cpu)
        busy.setdefault(args.cpu, 0.0)
    for cpu in order:
        print(f"{cpu} {busy[cpu]:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

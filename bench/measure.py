#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times one command as a whole process, several runs, for bench/run.sh.

    measure.py [--runs N] [--stdin PATH] [--stdout PATH] [--remove PATH]... [--log PATH] -- CMD...
    measure.py [--runs N] --batch FILE

Before each run every --remove path is deleted (the programs under test ask before they replace
an existing output file, and a fresh file costs every tool the same). The command then runs with
standard input from --stdin (default /dev/null), standard output truncated into --stdout (default
/dev/null) and standard error into --log (default /dev/null). The wall time of a run is taken
from just before the process is spawned to just after it has been reaped; deleting the old
output is not part of it.

Prints one line: the median wall time in seconds, the fastest run in seconds, and the peak
resident set of the child over all runs in KiB (ru_maxrss of wait4). A run that exits with a
non-zero status ends the helper with status 1 and a note on standard error.

The peak comes from /usr/bin/time -f %M, which the command runs under: a child that this helper
spawned itself would inherit the helper's own high-water mark (some 15 MiB of interpreter) at
its exec, while the small time process adds only about 1 MiB. Without /usr/bin/time the helper
falls back to wait4 and says so on standard error.

With --batch, the commands of FILE are timed together, in N rounds: each round runs every
command once, in an order that starts one command later each round, so that a slow spell of a
shared machine falls on all of them alike and their ratios hold. FILE has a command a line,
its fields separated by tabs:

    NAME  STDIN  STDOUT  OUT  CHECK  LOG  WORD...

OUT is the command's output file, deleted before each run (STDOUT is OUT for a command that
writes to its standard output, or /dev/null). After the command's last run its size is taken
and CHECK says what becomes of it: "keep" keeps it, "drop" deletes it, and any other CHECK is a
file that OUT must equal, deleted once compared. Prints a line for each command, in the order
of FILE: NAME, the median and fastest wall times in seconds, the peak in KiB, the size of OUT
after the last run in bytes, and "same", "differs" or "-" for CHECK; or NAME and "failed" when
a run exited with a non-zero status, after which the command is left out of the rounds that
follow (and its OUT deleted, unless CHECK is "keep"). The status is 1 when any command failed
or differs.
"""

import argparse
import filecmp
import os
import statistics
import sys
import tempfile
import time

TIME = "/usr/bin/time"


def run_once(command, stdin_path, stdout_path, log_path, peak_path):
    if peak_path is not None:
        command = [TIME, "-f", "%M", "-o", peak_path, "--"] + command
    fd_in = os.open(stdin_path, os.O_RDONLY)
    fd_out = os.open(stdout_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    fd_err = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        actions = [
            (os.POSIX_SPAWN_DUP2, fd_in, 0),
            (os.POSIX_SPAWN_DUP2, fd_out, 1),
            (os.POSIX_SPAWN_DUP2, fd_err, 2),
        ]
        start = time.perf_counter_ns()
        pid = os.posix_spawnp(command[0], command, os.environ, file_actions=actions)
        _, status, usage = os.wait4(pid, 0)
        elapsed = (time.perf_counter_ns() - start) / 1e9
    finally:
        os.close(fd_in)
        os.close(fd_out)
        os.close(fd_err)
    peak_kib = usage.ru_maxrss
    if peak_path is not None:
        with open(peak_path) as peak_file:
            lines = peak_file.read().split()
        peak_kib = int(lines[-1]) if lines and lines[-1].isdigit() else 0
    return os.waitstatus_to_exitcode(status), elapsed, peak_kib


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--stdin", default=os.devnull)
    parser.add_argument("--stdout", default=os.devnull)
    parser.add_argument("--log", default=os.devnull)
    parser.add_argument("--remove", action="append", default=[])
    parser.add_argument("--batch")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if args.runs < 1 or (args.batch is None) == (not command):
        parser.error("give --runs >= 1 and either a command after -- or --batch FILE")
    batch = read_batch(parser, args.batch) if args.batch is not None else None

    peak_path = None
    if os.access(TIME, os.X_OK):
        handle, peak_path = tempfile.mkstemp(prefix="measure-", suffix=".rss")
        os.close(handle)
    else:
        print(f"measure.py: no {TIME}; the peak memory includes this helper's own", file=sys.stderr)

    try:
        if batch is not None:
            return measure_batch(args.runs, batch, peak_path)
        return measure(args, command, peak_path)
    finally:
        if peak_path is not None:
            os.remove(peak_path)


def timed_run(command, stdin_path, stdout_path, log_path, peak_path):
    """(seconds, peak KiB) of one run, or None after a note when it exits with a non-zero status."""
    code, elapsed, rss_kib = run_once(command, stdin_path, stdout_path, log_path, peak_path)
    if code != 0:
        print(f"measure.py: {' '.join(command)} exited with status {code}"
              + (f" (see {log_path})" if log_path != os.devnull else ""), file=sys.stderr)
        return None
    return elapsed, rss_kib


def measure(args, command, peak_path):
    times = []
    peak_kib = 0
    for _ in range(args.runs):
        for path in args.remove:
            remove(path)
        result = timed_run(command, args.stdin, args.stdout, args.log, peak_path)
        if result is None:
            return 1
        times.append(result[0])
        peak_kib = max(peak_kib, result[1])
    print(f"{statistics.median(times):.6f} {min(times):.6f} {peak_kib}")
    return 0


class Entry:
    """One command of a batch, and what its runs gave."""

    def __init__(self, fields):
        self.name, self.stdin, self.stdout, self.out, self.check, self.log = fields[:6]
        self.command = fields[6:]
        self.times = []
        self.peak_kib = 0
        self.failed = False
        self.size = 0
        self.verdict = "-"

    def last_run_done(self):
        self.size = os.stat(self.out).st_size if os.path.exists(self.out) else 0
        if self.check not in ("keep", "drop"):
            self.verdict = "same" if filecmp.cmp(self.out, self.check, shallow=False) else "differs"
        if self.check != "keep":
            remove(self.out)


def read_batch(parser, path):
    entries = []
    with open(path) as batch_file:
        for number, line in enumerate(batch_file, 1):
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 7 or not all(fields[:7]):
                parser.error(f"{path}:{number}: want NAME STDIN STDOUT OUT CHECK LOG WORD..., tab-separated")
            entries.append(Entry(fields))
    if not entries:
        parser.error(f"{path}: no command")
    return entries


def remove(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def measure_batch(rounds, entries, peak_path):
    for r in range(rounds):
        start = r % len(entries)
        for entry in entries[start:] + entries[:start]:
            if entry.failed:
                continue
            remove(entry.out)
            result = timed_run(entry.command, entry.stdin, entry.stdout, entry.log, peak_path)
            if result is None:
                entry.failed = True
                if entry.check != "keep":
                    remove(entry.out)
                continue
            entry.times.append(result[0])
            entry.peak_kib = max(entry.peak_kib, result[1])
            if r == rounds - 1:
                # The outputs of one command at a time, not of the whole round, stay on hand.
                entry.last_run_done()
    status = 0
    for entry in entries:
        if entry.failed:
            print(f"{entry.name} failed")
            status = 1
            continue
        if entry.verdict == "differs":
            status = 1
        print(f"{entry.name} {statistics.median(entry.times):.6f} {min(entry.times):.6f} "
              f"{entry.peak_kib} {entry.size} {entry.verdict}")
    return status


if __name__ == "__main__":
    sys.exit(main())

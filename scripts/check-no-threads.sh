#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The library as a target without threads and without the processor calls builds it (their
# feature tests' answers given as "no"): it builds without warnings, writes the same archive as
# the build in $1 (default build/release), and runs every call on the calling thread whatever
# -T asks: the thread count of unkipp, read while it runs, stays 1.
set -euo pipefail
cd "$(dirname "$0")/.."
reference=${1:-build/release}
dir=build/nothreads
rm -rf "$dir"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIPP_BUILD_TESTS=OFF \
  -DKIPP_THREADS_START=OFF -DKIPP_HAVE_AFFINITY=OFF >/dev/null
cmake --build "$dir" | { ! grep -i 'warning'; }

# 96 MiB of text-like bytes: large enough that a build with threads splits its work.
python3 -c '
import random, sys
r = random.Random(33)
words = [bytes(r.choice(b"etaoinshrdlucmfwyp") for _ in range(r.randint(1, 9))) for _ in range(5000)]
out = bytearray()
while len(out) < 96 << 20:
    out += b" ".join(r.choices(words, k=1000)) + b"\n"
sys.stdout.buffer.write(out[:96 << 20])' >"$dir/input"
"$dir/kipp" -q -f -T 8 "$dir/input" "$dir/input.kipp" </dev/null
"$reference/kipp" -q -f -T 8 "$dir/input" "$dir/reference.kipp" </dev/null
cmp "$dir/input.kipp" "$dir/reference.kipp"

"$dir/unkipp" -q -f -T 8 "$dir/input.kipp" "$dir/restored" </dev/null &
pid=$!
most=0
while threads=$(awk '/^Threads:/ { print $2 }' "/proc/$pid/status" 2>/dev/null); do
  (( threads > most )) && most=$threads
done
wait "$pid"
cmp "$dir/input" "$dir/restored"
(( most <= 1 )) || { echo "the build without threads ran $most threads"; exit 1; }
echo "without threads or processor calls: the same archive, restored on one thread"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Whole-process speed of kipp and unkipp on one core, beside common tools.
#
#   bench/run.sh [--quick] [--runs N] [--threads | --pipes | --small] [--cpu N] [--file NAME]...
#                [--bin DIR] [--fresh]
#
# Builds the release preset when needed, makes a fixed set of inputs in build/bench (never in
# the repository), and prints for each input one table: per tool the compression and
# decompression throughput, the ratio archive size / input size and the peak memory of each
# process. Throughput is MB/s (10^6 bytes) of the original file in both directions: the input
# of the compressor divided by the median wall time of the whole process over N runs, with the
# input warm in the page cache and the output written to a new file in build/bench (the old one
# is deleted before each run, outside the timed part). Peak memory is the child's max RSS.
# The runs go in rounds, each round running every command of a table once, in turn: the
# compressors of a table together, then its decompressors on their archives (with --threads,
# every command of the table together), so that a slow spell of a shared machine falls on all
# the tools alike and not on one tool's runs. Each restored file is compared with the input.
#
# The tools, each on one core but kipp's second row:
#   cat in > out                          the I/O baseline
#   taskset -c P kipp in out / unkipp     kipp and unkipp held to one processor, P (below)
#   kipp in out / unkipp in out           the same on every processor
#   gzip -1 -c / gzip -d -c
#   pigz -H -p 1 -c / pigz -d -p 1 -c     deflate with Huffman coding only
#   zstd -1 --single-thread -c / zstd -d -c
#   taskset -c P zstd ...                 the same held to kipp's processor: zstd -d reads and
#                                         writes on a thread of its own, which this row keeps
#                                         on the one processor
#
# The inputs (names for --file):
#   calgary, cantrbry   the two corpus tarballs of tests/data/corpus, as uncompressed tar streams
#   random              64 MiB of seeded pseudo-random bytes
#   repeat              64 MiB of one byte value ('a')
#   mix                 160 MiB of this machine's own files, concatenated in a fixed order:
#                       text under /usr/share, headers under /usr/include, programs in /usr/bin,
#                       shared libraries; the list of files used is written beside it (.list)
# For the mix the script also prints kipp's speed relative to the peers.
#
# Options:
#   --quick      1 run, and random/repeat of 8 MiB and a mix of 32 MiB
#   --runs N     rounds, runs per command (default 5; 1 with --quick); the median is reported
#   --threads    instead of the tables above: the mix compressed by pigz -H -p T and
#                zstd -1 -T T for T = 1, 2, 4 and all cores (T = 1 is the one-core command
#                above), and kipp and unkipp held to T processors with taskset; zstd -d on
#                the archive of zstd -1 -T0; then kipp and unkipp on all cores against the
#                multi-threaded peers, and each tool on two processors against its own row
#                on one
#   --pipes      instead of the tables above: the mix through pipes, with kipp, unkipp and
#                zstd held to one processor: each reading its input from cat and writing a
#                file, and each writing to its standard output, which cat copies to a file;
#                then kipp and unkipp against zstd there
#   --small      instead of the tables above: 1,000 files of 4 KiB (slices of the mix), each
#                tool over all of them in one command (kipp -k -o DIR, unkipp -k -o DIR,
#                zstd -1 -q --output-dir-flat DIR, zstd -d, gzip -k -1), beside a shell loop of
#                one kipp process per file; then kipp and unkipp against zstd there
#   --cpu N      hold the one-processor rows to processor N (the first of the sets of T
#                processors with --threads); by default the least busy processor, from the
#                processors' times in /proc/stat over half a second just before the first
#                table (bench/processors.py), and the next least busy after it for the sets.
#                The processors chosen and how busy they were are printed above the tables
#   --file NAME  only this input (repeatable)
#   --bin DIR    take kipp and unkipp from DIR instead of building build/release
#   --fresh      make the inputs again even when they exist
#
# pigz is installed with apt-get when it is missing and the script runs as root; otherwise its
# rows are skipped with a note on how to install it (the same for zstd).
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
WORK="$REPO/build/bench"
CORPUS="$REPO/tests/data/corpus"
MEASURE="$REPO/bench/measure.py"
MIB=$((1024 * 1024))

quick=0
runs=""
threads=0
pipes=0
small=0
fresh=0
bin=""
cpu=""
only=()
while (($#)); do
  case "$1" in
    --quick) quick=1 ;;
    --runs) runs="${2:?--runs needs a number}"; shift ;;
    --threads) threads=1 ;;
    --pipes) pipes=1 ;;
    --small) small=1 ;;
    --cpu) cpu="${2:?--cpu needs a processor number}"; shift ;;
    --file) only+=("${2:?--file needs a name}"); shift ;;
    --bin) bin="${2:?--bin needs a directory}"; shift ;;
    --fresh) fresh=1 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench/run.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
((threads + pipes + small > 1)) && { echo "bench/run.sh: --threads, --pipes and --small exclude each other" >&2; exit 2; }
if ((quick)); then
  runs="${runs:-1}"; synthetic_size=$((8 * MIB)); mix_size=$((32 * MIB))
else
  runs="${runs:-5}"; synthetic_size=$((64 * MIB)); mix_size=$((160 * MIB))
fi
for name in "${only[@]}"; do
  case "$name" in
    calgary|cantrbry|random|repeat|mix) ;;
    *) echo "bench/run.sh: no input $name (calgary, cantrbry, random, repeat, mix)" >&2; exit 2 ;;
  esac
done
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "bench/run.sh: --runs takes a positive number" >&2; exit 2; }
[[ -z "$cpu" || "$cpu" =~ ^[0-9]+$ ]] || { echo "bench/run.sh: --cpu takes a processor number" >&2; exit 2; }
mkdir -p "$WORK/out"

note() { printf '%s\n' "$*" >&2; }

# ---------------------------------------------------------------------------------------------
# The programs and the tools

if [[ -n "$bin" ]]; then
  bin="$(cd "$bin" && pwd)"
else
  bin="$REPO/build/release"
  note "building the release preset (log: $WORK/build.log)"
  if ! (cd "$REPO" && { [[ -f build/release/CMakeCache.txt ]] || cmake --preset release; } &&
        cmake --build --preset release --target kipp unkipp) >"$WORK/build.log" 2>&1; then
    cat "$WORK/build.log" >&2
    exit 1
  fi
fi
KIPP="$bin/kipp"
UNKIPP="$bin/unkipp"
for program in "$KIPP" "$UNKIPP"; do
  [[ -x "$program" ]] || { note "bench/run.sh: $program is missing"; exit 1; }
done
command -v python3 >/dev/null || { note "bench/run.sh: python3 is needed for the timing helper"; exit 1; }
command -v gzip >/dev/null || { note "bench/run.sh: gzip is needed"; exit 1; }

# have TOOL: whether TOOL can be run, installing its Debian package when we are root.
have() {
  command -v "$1" >/dev/null && return 0
  if [[ $(id -u) == 0 ]] && command -v apt-get >/dev/null; then
    note "installing $1 with apt-get"
    { apt-get install -y "$1" || { apt-get update && apt-get install -y "$1"; }; } \
      >"$WORK/apt-$1.log" 2>&1 || true
    command -v "$1" >/dev/null && return 0
    note "could not install $1 (see $WORK/apt-$1.log)"
  fi
  note "$1 is missing: install it (e.g. 'sudo apt-get install $1'); its rows are skipped"
  return 1
}
have_pigz=0; have pigz && have_pigz=1
have_zstd=0; have zstd && have_zstd=1
cores=$(nproc)

# ---------------------------------------------------------------------------------------------
# The inputs

# fresh_input PATH: whether PATH has to be made.
fresh_input() { ((fresh)) || [[ ! -s "$1" ]]; }

make_corpus_tar() {  # NAME -> path on stdout; fails when the tarball is missing
  local path="$WORK/$1.tar"
  if fresh_input "$path"; then
    [[ -f "$CORPUS/$1.tar.gz" ]] ||
      { note "bench/run.sh: $CORPUS/$1.tar.gz is missing (it is part of the repository)"; return 1; }
    gzip -dc "$CORPUS/$1.tar.gz" >"$path.part" && mv "$path.part" "$path"
  fi
  echo "$path"
}

make_random() {  # SIZE
  local path="$WORK/random-$(($1 / MIB))MiB.bin"
  if fresh_input "$path"; then
    python3 -c 'import random, sys; sys.stdout.buffer.write(random.Random(1).randbytes(int(sys.argv[1])))' \
      "$1" >"$path.part" && mv "$path.part" "$path"
  fi
  echo "$path"
}

make_repeat() {  # SIZE
  local path="$WORK/repeat-$(($1 / MIB))MiB.bin"
  if fresh_input "$path"; then
    python3 -c 'import sys; sys.stdout.buffer.write(b"a" * int(sys.argv[1]))' "$1" >"$path.part" &&
      mv "$path.part" "$path"
  fi
  echo "$path"
}

# The files of one section of the mix, NUL-separated, in byte order of their paths.
mix_section() {
  local libdir
  libdir="/usr/lib/$(uname -m)-linux-gnu"
  [[ -d "$libdir" ]] || libdir=/usr/lib
  case "$1" in
    text) find /usr/share -type f -readable \( -name '*.txt' -o -name '*.html' -o -name '*.xml' \
            -o -name '*.py' -o -name '*.pl' -o -name '*.pm' -o -name '*.md' -o -name '*.css' \
            -o -name '*.js' -o -name copyright \) -print0 2>/dev/null ;;
    headers) find /usr/include -type f -readable -print0 2>/dev/null ;;
    programs) find /usr/bin -maxdepth 1 -type f -readable -print0 2>/dev/null ;;
    libraries) find "$libdir" -maxdepth 1 -type f -readable -name '*.so*' -print0 2>/dev/null ;;
  esac | LC_ALL=C sort -z
}

# The files of SECTION that make up its first BYTES bytes, one "size path" a line.
mix_list() {  # SECTION BYTES
  echo "# $1: $2 bytes"
  mix_section "$1" | xargs -0 stat -c '%s %n' -- | awk -v n="$2" 'taken < n { print; taken += $1 }'
}

# SIZE bytes: 20 % text, 10 % headers, 30 % programs, 40 % libraries. A section that runs out
# of files leaves the rest of its share to the next one; the last takes whatever is left.
make_mix() {  # SIZE
  local size=$1 path="$WORK/mix-$(($1 / MIB))MiB.bin"
  if fresh_input "$path"; then
    note "making $path from this machine's files"
    local part="$path.part" entry section tenths=0 want got have_bytes=0
    : >"$part"
    : >"$path.list"
    for entry in text:2 headers:1 programs:3 libraries:4; do
      section=${entry%:*}
      tenths=$((tenths + ${entry#*:}))
      want=$((size * tenths / 10 - have_bytes))
      { mix_section "$section" | xargs -0 cat -- 2>/dev/null | head -c "$want" >>"$part"; } || true
      got=$(($(stat -c %s "$part") - have_bytes))
      have_bytes=$((have_bytes + got))
      mix_list "$section" "$got" >>"$path.list"
    done
    if ((have_bytes != size)); then
      note "bench/run.sh: this machine's files gave only $have_bytes of $size bytes for the mix"
      rm -f "$part"
      return 1
    fi
    mv "$part" "$path"
  fi
  echo "$path"
}

# ---------------------------------------------------------------------------------------------
# Measuring

# measure NAME ARGS...: runs the helper; sets seconds and peak_kib, or returns 1 after a note.
measure() {
  local name=$1 result log="$WORK/out/$1.log"
  shift
  if ! result=$(python3 "$MEASURE" --runs "$runs" --log "$log" "$@"); then
    return 1
  fi
  [[ -s "$log" ]] || rm -f "$log"
  read -r seconds _ peak_kib <<<"$result"
}

# A batch: commands timed together, in rounds that run each of them once in turn
# (measure.py --batch), so that a slow spell of this shared machine falls on all the tools of
# a table alike, not on one tool's runs.
batch="$WORK/out/batch.tsv"
batch_begin() { : >"$batch"; }

# queue [--stdout] NAME OUT CHECK WORD...: a command of the batch, which writes OUT (with
# --stdout, its standard output is OUT). After its last run OUT is kept (CHECK keep), deleted
# (drop), or compared with the file CHECK and deleted.
queue() {
  local stdout=/dev/null to_stdout=0 field
  [[ "$1" == --stdout ]] && { to_stdout=1; shift; }
  local name=$1 out=$2 check=$3
  shift 3
  ((to_stdout)) && stdout=$out
  local -a fields=("$name" /dev/null "$stdout" "$out" "$check" "$WORK/out/$name.log" "$@")
  for field in "${fields[@]}"; do
    [[ "$field" != *$'\t'* && "$field" != *$'\n'* ]] || { note "bench/run.sh: a tab or a newline in '$field'"; exit 2; }
  done
  (IFS=$'\t'; printf '%s\n' "${fields[*]}") >>"$batch"
}

# batch_run: times the batch; sets seconds_of, peak_of (KiB), size_of (bytes of OUT) and
# verdict_of (same, differs or -) for each command that ran, and failed for any that did not.
# The names of all batches are apart, so the results of one stay beside those of the next.
declare -A seconds_of peak_of size_of verdict_of
batch_run() {
  local name secs fastest peak size verdict
  while read -r name secs fastest peak size verdict; do
    if [[ "$secs" == failed ]]; then
      failed=1
      continue
    fi
    seconds_of[$name]=$secs peak_of[$name]=$peak size_of[$name]=$size verdict_of[$name]=$verdict
  done < <(python3 "$MEASURE" --runs "$runs" --batch "$batch" || true)
  find "$WORK/out" -maxdepth 1 -name '*.log' -empty -delete
  rm -f "$batch"
}

mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / 1e6 / s }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { r = a / b; if (r >= 0.001 || r == 0) printf "%.4f", r; else printf "%.2e", r }'
}

# The compress and decompress commands of each tool, as words; {in}, {out}, {kipp} and {unkipp}
# are replaced. A command without {out} writes its standard output to the output file.
# kipp1 is kipp and unkipp held to one processor ({cpu}, with taskset), the single-core figures
# that the peers' single-threaded modes are measured against; kipp is them on every processor.
tools=(cat kipp1 kipp gzip)
((have_pigz)) && tools+=(pigz)
((have_zstd)) && tools+=(zstd zstd1)
declare -A label=(
  [cat]="cat (I/O baseline)" [kipp1]="kipp / unkipp, 1 core" [kipp]="kipp / unkipp, all cores"
  [gzip]="gzip -1 / -d"
  [pigz]="pigz -H -p 1 / -d -p 1" [zstd]="zstd -1 --single-thread / -d"
  [zstd1]="zstd, 1 core (taskset)")
declare -A compress_cmd=(
  [cat]="cat {in}" [kipp1]="taskset -c {cpu} {kipp} {in} {out}" [kipp]="{kipp} {in} {out}"
  [gzip]="gzip -1 -c {in}"
  [pigz]="pigz -H -p 1 -c {in}" [zstd]="zstd -1 --single-thread -q -c {in}"
  [zstd1]="taskset -c {cpu} zstd -1 --single-thread -q -c {in}")
declare -A decompress_cmd=(
  [kipp1]="taskset -c {cpu} {unkipp} {in} {out}" [kipp]="{unkipp} {in} {out}" [gzip]="gzip -d -c {in}"
  [pigz]="pigz -d -p 1 -c {in}" [zstd]="zstd -d -q -c {in}"
  [zstd1]="taskset -c {cpu} zstd -d -q -c {in}")

# queue_step NAME TEMPLATE IN OUT CHECK: queues one command of the table.
queue_step() {
  local name=$1 template=$2 in=$3 out=$4 check=$5 word
  local -a words=()
  for word in $template; do
    case "$word" in
      "{in}") word=$in ;;
      "{out}") word=$out ;;
      "{kipp}") word=$KIPP ;;
      "{unkipp}") word=$UNKIPP ;;
      "{cpu}") word=${processors[0]} ;;
    esac
    words+=("$word")
  done
  if [[ "$template" == *"{out}"* ]]; then
    queue "$name" "$out" "$check" "${words[@]}"
  else
    queue --stdout "$name" "$out" "$check" "${words[@]}"
  fi
}

# Results, keyed "input:tool".
declare -A comp_mbps decomp_mbps
failed=0

# bench_file PATH: the table of one input: the compressors timed together, then the
# decompressors on their archives.
bench_file() {
  local in=$1 name size tool archive c_speed d_speed c_peak d_peak r c d
  name=$(basename "$in")
  size=$(stat -c %s "$in")
  cat "$in" >/dev/null
  printf '\n== %s: %s bytes, median of %s run(s)\n' "$name" "$size" "$runs"
  printf '%-30s %10s %10s %10s %10s %10s\n' tool "comp MB/s" "dec MB/s" ratio "comp MiB" "dec MiB"
  batch_begin
  for tool in "${tools[@]}"; do
    local keep=drop
    [[ -n "${decompress_cmd[$tool]:-}" ]] && keep=keep
    queue_step "$name.$tool.c" "${compress_cmd[$tool]}" "$in" "$WORK/out/$name.$tool" "$keep"
  done
  batch_run
  batch_begin
  for tool in "${tools[@]}"; do
    [[ -n "${decompress_cmd[$tool]:-}" && -n "${seconds_of[$name.$tool.c]:-}" ]] || continue
    queue_step "$name.$tool.d" "${decompress_cmd[$tool]}" "$WORK/out/$name.$tool" "$WORK/out/$name.$tool.out" "$in"
  done
  batch_run
  for tool in "${tools[@]}"; do
    archive="$WORK/out/$name.$tool"
    c="$name.$tool.c"
    c_speed=failed d_speed=- c_peak=- d_peak=- r=-
    if [[ -n "${seconds_of[$c]:-}" ]]; then
      c_speed=$(mbps "$size" "${seconds_of[$c]}")
      c_peak=$(mib "${peak_of[$c]}")
      comp_mbps[$name:$tool]=$c_speed
      r=$(ratio "${size_of[$c]}" "$size")
      if [[ -n "${decompress_cmd[$tool]:-}" ]]; then
        d="$name.$tool.d"
        d_speed=failed
        if [[ -n "${seconds_of[$d]:-}" ]]; then
          d_speed=$(mbps "$size" "${seconds_of[$d]}")
          d_peak=$(mib "${peak_of[$d]}")
          decomp_mbps[$name:$tool]=$d_speed
          if [[ "${verdict_of[$d]}" != same ]]; then
            d_speed="differs"
            note "bench/run.sh: $tool did not restore $name"
            failed=1
          fi
        fi
      fi
    fi
    printf '%-30s %10s %10s %10s %10s %10s\n' "${label[$tool]}" "$c_speed" "$d_speed" "$r" "$c_peak" "$d_peak"
    rm -f "$archive"
  done
}

# relative A B TEXT: A / B as a factor, when both are known.
relative() {
  [[ -n "$1" && -n "$2" ]] || return 0
  awk -v a="$1" -v b="$2" -v t="$3" 'BEGIN { printf "  %-44s %6.2f x\n", t, a / b }'
}

# bench_threads PATH: the compressors by thread count, kipp and unkipp as they are, all timed
# together; the decompressors restore archives made beforehand.
bench_threads() {
  local in=$1 name size t out
  local -a counts=()
  name=$(basename "$in")
  size=$(stat -c %s "$in")
  for t in 1 2 4 "$cores"; do
    ((t <= cores)) && [[ " ${counts[*]} " != *" $t "* ]] && counts+=("$t")
  done
  out="$WORK/out/$name.threads"
  local kipp_archive="$out.kipp" zstd_archive="$out.zst"
  rm -f "$kipp_archive" "$zstd_archive"
  "$KIPP" -q "$in" "$kipp_archive" || { note "bench/run.sh: kipp failed on $name"; failed=1; return 0; }
  ((have_zstd)) && zstd -1 -T0 -q -c "$in" >"$zstd_archive"
  cat "$in" "$kipp_archive" >/dev/null
  # kipp and unkipp follow the processors they may use; taskset gives them t of them, the
  # first t of the order chosen above.
  batch_begin
  for t in "${counts[@]}"; do
    local set
    set=$(processor_set "$t")
    queue "$name.kipp.$t" "$out.kipp$t" drop taskset -c "$set" "$KIPP" "$in" "$out.kipp$t"
    queue "$name.unkipp.$t" "$out.unkipp$t" "$in" taskset -c "$set" "$UNKIPP" "$kipp_archive" "$out.unkipp$t"
    ((have_pigz)) && queue --stdout "$name.pigz.$t" "$out.pigz$t" drop pigz -H -p "$t" -c "$in"
    if ((have_zstd)); then
      if ((t == 1)); then
        queue --stdout "$name.zstd.$t" "$out.zstd$t" drop zstd -1 --single-thread -q -c "$in"
      else
        queue --stdout "$name.zstd.$t" "$out.zstd$t" drop zstd -1 -T"$((t == cores ? 0 : t))" -q -c "$in"
      fi
    fi
  done
  # Its decompression has one thread whatever the archive.
  ((have_zstd)) && queue --stdout "$name.zstd-d" "$out.zstd-d" "$in" zstd -d -q -c "$zstd_archive"
  batch_run
  rm -f "$kipp_archive" "$zstd_archive"

  printf '\n== threads: %s: %s bytes, median of %s run(s), %s cores\n' "$name" "$size" "$runs" "$cores"
  printf '%-30s %8s %10s %10s %10s\n' tool threads "MB/s" ratio "peak MiB"
  # row KEY LABEL THREADS: a line of the table; sets speed (empty when the command failed).
  row() {
    local key=$1 label=$2 count=$3 r=-
    speed=""
    if [[ -z "${seconds_of[$key]:-}" ]]; then
      printf '%-30s %8s %10s\n' "$label" "$count" failed
      failed=1
      return 0
    fi
    if [[ "${verdict_of[$key]}" == differs ]]; then
      note "bench/run.sh: $label did not restore $name"
      printf '%-30s %8s %10s\n' "$label" "$count" differs
      failed=1
      return 0
    fi
    speed=$(mbps "$size" "${seconds_of[$key]}")
    [[ "${verdict_of[$key]}" == "-" ]] && r=$(ratio "${size_of[$key]}" "$size")
    printf '%-30s %8s %10s %10s %10s\n' "$label" "$count" "$speed" "$r" "$(mib "${peak_of[$key]}")"
  }
  local speed zstd_d=""
  # The rows of one and of two processors, for the gain that each tool draws from the second,
  # and those of all of them.
  local -A one=() two=() all=()
  keep() {  # TOOL THREADS
    [[ -n "$speed" ]] || return 0
    (($2 == 1)) && one[$1]=$speed
    (($2 == 2)) && two[$1]=$speed
    (($2 == cores)) && all[$1]=$speed
    return 0
  }
  for t in "${counts[@]}"; do
    row "$name.kipp.$t" kipp "$t"
    keep kipp "$t"
    row "$name.unkipp.$t" unkipp "$t"
    keep unkipp "$t"
  done
  if ((have_pigz)); then
    for t in "${counts[@]}"; do
      row "$name.pigz.$t" "pigz -H -p $t" "$t"
      keep pigz "$t"
    done
  fi
  if ((have_zstd)); then
    for t in "${counts[@]}"; do
      if ((t == 1)); then
        row "$name.zstd.$t" "zstd -1 --single-thread" 1
      elif ((t == cores)); then
        row "$name.zstd.$t" "zstd -1 -T0" "$t"
      else
        row "$name.zstd.$t" "zstd -1 -T$t" "$t"
      fi
      keep zstd "$t"
      if ((t == cores)); then
        row "$name.zstd-d" "zstd -d" 1
        zstd_d=$speed
      fi
    done
  fi
  printf '\n== threads: %s: kipp and unkipp on all %s cores against the peers (above 1 is faster)\n' "$name" "$cores"
  relative "${all[kipp]:-}" "${all[zstd]:-}" "kipp / zstd -1 -T0"
  relative "${all[kipp]:-}" "${all[pigz]:-}" "kipp / pigz -H -p $cores"
  relative "${all[unkipp]:-}" "${zstd_d:-}" "unkipp / zstd -d"
  if [[ -n "${two[kipp]:-}" ]]; then
    # What the machine gives a second processor varies with the two it hands out: the peers'
    # gains in the same run tell how much of a low figure is the machine's.
    printf '\n== threads: %s: each tool on two processors against its own row on one\n' "$name"
    relative "${two[kipp]:-}" "${one[kipp]:-}" "kipp"
    relative "${two[unkipp]:-}" "${one[unkipp]:-}" "unkipp"
    relative "${two[zstd]:-}" "${one[zstd]:-}" "zstd -1 -T2 / zstd -1 --single-thread"
    relative "${two[pigz]:-}" "${one[pigz]:-}" "pigz -H -p 2 / pigz -H -p 1"
  fi
}

# bench_pipes PATH: the programs and zstd on one processor, reading from a pipe or writing to one.
bench_pipes() {
  local in=$1 name size archive zarchive out
  name=$(basename "$in")
  size=$(stat -c %s "$in")
  archive="$WORK/out/$name.pipes.kipp"
  zarchive="$WORK/out/$name.pipes.zst"
  out="$WORK/out/$name.pipes.out"
  rm -f "$archive" "$zarchive"
  "$KIPP" -q "$in" "$archive" || { note "bench/run.sh: kipp failed on $name"; failed=1; return 0; }
  ((have_zstd)) && zstd -1 -q --single-thread "$in" -o "$zarchive"
  cat "$in" "$archive" >/dev/null
  printf '\n== pipes: %s: %s bytes, median of %s run(s), one processor\n' "$name" "$size" "$runs"
  printf '%-40s %10s %10s\n' command "MB/s" "peak MiB"
  declare -A pipe_mbps=()
  # pipe_row KEY LABEL EXPECTED SCRIPT ARGS...: the script runs under sh -c with the args as
  # $1...; its output file is $out, which must then hold EXPECTED, or with EXPECTED "zstd"
  # restore the input (zstd's frame records the size only when it reads a file). The peak
  # is that of the largest process of the pipeline.
  pipe_row() {
    local key=$1 row=$2 expected=$3 script=$4 speed=failed peak=- same
    shift 4
    if measure "$name.pipes" --remove "$out" -- sh -c "$script" sh "$@"; then
      speed=$(mbps "$size" "$seconds")
      peak=$(mib "$peak_kib")
      pipe_mbps[$key]=$speed
      if [[ "$expected" == zstd ]]; then
        zstd -d -q -c "$out" | cmp -s - "$in" && same=1 || same=0
      else
        cmp -s "$expected" "$out" && same=1 || same=0
      fi
      if ((!same)); then
        speed=differs
        note "bench/run.sh: $row did not give what it should"
        failed=1
      fi
    else
      failed=1
    fi
    printf '%-40s %10s %10s\n' "$row" "$speed" "$peak"
  }
  local one="taskset -c ${processors[0]}"
  pipe_row kipp-in "cat IN | kipp - OUT" "$archive" 'cat "$1" | '"$one"' "$2" -q - "$3"' "$in" "$KIPP" "$out"
  pipe_row kipp-out "kipp -c IN | cat > OUT" "$archive" "$one"' "$2" -qc "$1" | cat >"$3"' "$in" "$KIPP" "$out"
  pipe_row unkipp-in "cat IN | unkipp - OUT" "$in" 'cat "$1" | '"$one"' "$2" -q - "$3"' "$archive" "$UNKIPP" "$out"
  pipe_row unkipp-out "unkipp -c IN | cat > OUT" "$in" "$one"' "$2" -qc "$1" | cat >"$3"' "$archive" "$UNKIPP" "$out"
  if ((have_zstd)); then
    pipe_row zstd-in "cat IN | zstd -1 --single-thread" zstd 'cat "$1" | '"$one"' zstd -1 -q --single-thread -o "$2"' "$in" "$out"
    pipe_row zstd-out "zstd -1 --single-thread -c IN | cat" "$zarchive" "$one"' zstd -1 -q --single-thread -c "$1" | cat >"$2"' "$in" "$out"
    pipe_row zstd-d-in "cat IN | zstd -d" "$in" 'cat "$1" | '"$one"' zstd -d -q -o "$2"' "$zarchive" "$out"
    pipe_row zstd-d-out "zstd -d -c IN | cat" "$in" "$one"' zstd -d -q -c "$1" | cat >"$2"' "$zarchive" "$out"
  fi
  rm -f "$archive" "$zarchive" "$out"
  printf '\n== pipes: %s: kipp and unkipp against zstd (above 1 is faster)\n' "$name"
  relative "${pipe_mbps[kipp-in]:-}" "${pipe_mbps[zstd-in]:-}" "kipp from a pipe / zstd -1 --single-thread"
  relative "${pipe_mbps[kipp-out]:-}" "${pipe_mbps[zstd-out]:-}" "kipp to a pipe / zstd -1 --single-thread"
  relative "${pipe_mbps[unkipp-in]:-}" "${pipe_mbps[zstd-d-in]:-}" "unkipp from a pipe / zstd -d"
  relative "${pipe_mbps[unkipp-out]:-}" "${pipe_mbps[zstd-d-out]:-}" "unkipp to a pipe / zstd -d"
}

# bench_small MIX: 1,000 files of 4 KiB cut from the mix, each tool over all of them in one
# command, beside a shell loop of one kipp process per file. Each command writes into a
# directory of its own and replaces what its last run left there (-f), as every tool does.
bench_small() {
  local mix=$1 files=1000 piece=4096 dir="$WORK/small" in
  in="$dir/in"
  if fresh_input "$in/x0999"; then
    rm -rf "$dir"
    mkdir -p "$in" "$dir/gzip"
    head -c $((files * piece)) "$mix" | (cd "$in" && split -b "$piece" -a 4 -d - x)
    # split numbers from x0000 on; the last of them is x0999
    cp "$in"/* "$dir/gzip/"
  fi
  rm -rf "$dir"/{k,u,loop,z,zd}
  mkdir -p "$dir"/{k,u,loop,z,zd}
  "$KIPP" -qkf -o "$dir/k" "$in"/*
  ((have_zstd)) && zstd -1 -q -f "$in"/* --output-dir-flat "$dir/z"
  local stamp="$WORK/out/small.stamp"
  batch_begin
  # small_row NAME SCRIPT ARGS...: the script runs under sh -c, with the args as $1...
  small_row() {
    local name=$1 script=$2
    shift 2
    queue "small:$name" "$stamp" drop sh -c "$script" sh "$@"
  }
  small_row loop 'for f in "$1"/*; do "$2" -qf "$f" "$3/${f##*/}.kipp" || exit 1; done' "$in" "$KIPP" "$dir/loop"
  small_row kipp '"$1" -qkf -o "$2" "$3"/*' "$KIPP" "$dir/k" "$in"
  small_row unkipp '"$1" -qkf -o "$2" "$3"/*.kipp' "$UNKIPP" "$dir/u" "$dir/k"
  if ((have_zstd)); then
    small_row zstd 'zstd -1 -q -f "$1"/* --output-dir-flat "$2"' "$in" "$dir/z"
    small_row zstd-d 'zstd -d -q -f "$1"/*.zst --output-dir-flat "$2"' "$dir/z" "$dir/zd"
  fi
  small_row gzip 'gzip -k -1 -f "$1"/x[0-9][0-9][0-9][0-9]' "$dir/gzip"
  batch_run
  printf '
== small files: %s files of %s bytes, median of %s run(s), %s cores
' "$files" "$piece" "$runs" "$cores"
  printf '%-44s %10s %12s
' command seconds "files/s"
  local key label
  for key in loop kipp unkipp zstd zstd-d gzip; do
    case "$key" in
      loop) label="kipp, one process per file (shell loop)" ;;
      kipp) label="kipp -k -o DIR FILE..." ;;
      unkipp) label="unkipp -k -o DIR FILE.kipp..." ;;
      zstd) label="zstd -1 -q --output-dir-flat DIR FILE..." ;;
      zstd-d) label="zstd -d -q --output-dir-flat DIR FILE.zst..." ;;
      gzip) label="gzip -k -1 FILE..." ;;
    esac
    [[ -n "${seconds_of[small:$key]:-}" ]] || continue
    printf '%-44s %10s %12s
' "$label" "${seconds_of[small:$key]}"       "$(awk -v n="$files" -v s="${seconds_of[small:$key]}" 'BEGIN { printf "%.0f", n / s }')"
  done
  # Each restored file is its input.
  local f
  for f in "$in"/*; do
    cmp -s "$f" "$dir/u/${f##*/}" || { note "bench/run.sh: unkipp -k did not restore ${f##*/}"; failed=1; break; }
  done
  printf '
== small files: kipp and unkipp against zstd (time factor, above 1 is faster)
'
  relative "${seconds_of[small:zstd]:-}" "${seconds_of[small:kipp]:-}" "zstd -1 time / kipp -k time"
  relative "${seconds_of[small:zstd-d]:-}" "${seconds_of[small:unkipp]:-}" "zstd -d time / unkipp -k time"
  relative "${seconds_of[small:loop]:-}" "${seconds_of[small:kipp]:-}" "shell loop time / kipp -k time"
}

# ---------------------------------------------------------------------------------------------
# The run

wanted() {  # NAME: whether --file asked for it (or gave no list)
  ((${#only[@]} == 0)) && return 0
  local name
  for name in "${only[@]}"; do [[ "$name" == "$1" ]] && return 0; done
  return 1
}

inputs=()
add_input() {  # MAKER ARGS...: adds the path that the maker prints, if any
  local path
  path=$("$@") || exit 1
  if [[ -n "$path" ]]; then inputs+=("$path"); fi
}
if ((threads || pipes || small)); then
  add_input make_mix "$mix_size"
else
  if wanted calgary; then add_input make_corpus_tar calgary; fi
  if wanted cantrbry; then add_input make_corpus_tar cantrbry; fi
  if wanted random; then add_input make_random "$synthetic_size"; fi
  if wanted repeat; then add_input make_repeat "$synthetic_size"; fi
  if wanted mix; then add_input make_mix "$mix_size"; fi
fi
((${#inputs[@]})) || { note "bench/run.sh: no input to measure"; exit 2; }

printf 'kipp %s, unkipp %s; %s; %s cores, load average %s\n' "$KIPP" "$UNKIPP" \
  "$(uname -srm)" "$cores" "$(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo unknown)"

# The processors, least busy first (or --cpu first), sampled now that the inputs are made.
processors=() busy_of=()
cpu_args=()
[[ -n "$cpu" ]] && cpu_args=(--cpu "$cpu")
while read -r number busy; do
  processors+=("$number")
  busy_of+=("$busy")
done < <(python3 "$REPO/bench/processors.py" "${cpu_args[@]}")
((${#processors[@]})) || exit 2
# processor_set T: the first T processors of the order, comma-separated.
processor_set() {
  local IFS=,
  echo "${processors[*]:0:$1}"
}
how="the least busy"
[[ -n "$cpu" ]] && how="--cpu $cpu"
others=""
if ((${#processors[@]} > 1)); then
  others=$(printf '%s\n' "${busy_of[@]:1}" | sort -n | sed -n '1p;$p' | paste -sd' ' |
    awk '{ printf "; the %d others %s to %s %%", n, $1, ($2 == "" ? $1 : $2) }' n=$((${#processors[@]} - 1)))
fi
printf 'one processor: %s (%s), %s %% busy over the last 0.5 s%s\n' \
  "${processors[0]}" "$how" "${busy_of[0]}" "$others"
((threads)) && printf 'T processors: the first T of %s\n' "$(processor_set "${#processors[@]}")"

for in in "${inputs[@]}"; do
  if ((threads)); then bench_threads "$in"; elif ((pipes)); then bench_pipes "$in"; elif ((small)); then
    bench_small "$in"
  else bench_file "$in"; fi
done

if ((!threads && !pipes && !small)); then
  mix=""
  for in in "${inputs[@]}"; do [[ "$(basename "$in")" == mix-* ]] && mix=$(basename "$in"); done
  if [[ -n "$mix" ]]; then
    printf '\n== %s: kipp and unkipp against the peers (throughput factor, above 1 is faster)\n' "$mix"
    relative "${comp_mbps[$mix:kipp1]:-}" "${comp_mbps[$mix:zstd]:-}" "kipp (1 core) / zstd -1 --single-thread"
    relative "${comp_mbps[$mix:kipp1]:-}" "${comp_mbps[$mix:pigz]:-}" "kipp (1 core) / pigz -H -p 1"
    relative "${decomp_mbps[$mix:kipp1]:-}" "${decomp_mbps[$mix:pigz]:-}" "unkipp (1 core) / pigz -d -p 1"
    relative "${decomp_mbps[$mix:kipp1]:-}" "${decomp_mbps[$mix:zstd]:-}" "unkipp (1 core) / zstd -d"
    relative "${comp_mbps[$mix:kipp1]:-}" "${comp_mbps[$mix:zstd1]:-}" "kipp / zstd -1, both on one processor"
    relative "${decomp_mbps[$mix:kipp1]:-}" "${decomp_mbps[$mix:zstd1]:-}" "unkipp / zstd -d, both on one processor"
  fi
fi
exit "$failed"

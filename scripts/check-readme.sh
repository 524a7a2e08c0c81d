#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# check-readme.sh: runs the README's commands as a new user would, word for word: its first
# command (the release build, then a round trip of the README, which must print "restored"),
# and the first block of its Install section, the install under ~/.local with HOME a fresh
# temporary directory, followed by the uninstall line of that section, which must leave no file
# in the prefix. Run from anywhere; works in the source tree, whose build/ it uses.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
readme="$source_dir/README.md"

fail() {
  echo "check-readme: $*" >&2
  exit 1
}

# block AFTER: the first block of lines indented by four spaces after the line that begins with
# AFTER, without the indentation.
block() {
  awk -v after="$1" '
    index($0, after) == 1 { found = 1; next }
    found && /^    / { sub(/^    /, ""); print; inside = 1; next }
    found && inside { exit }' "$readme"
}

first="$(block "Build, then compress and restore a sample")"
[ -n "$first" ] || fail "no first command in README.md"
echo "== the README's first command"
start=$(date +%s.%N)
output="$(cd "$source_dir" && bash -ec "$first" </dev/null)" || { echo "$output"; fail "the first command failed"; }
end=$(date +%s.%N)
[ "$(tail -n 1 <<<"$output")" = restored ] || { echo "$output"; fail "the first command did not print restored"; }
awk -v s="$start" -v e="$end" 'BEGIN { printf "restored, in %.1f s\n", e - s }'

install="$(block "Under a prefix of your own")"
uninstall="$(awk '/^    xargs rm/ { sub(/^    /, ""); print; exit }' "$readme")"
[ -n "$install" ] || fail "no install commands in README.md"
[ -n "$uninstall" ] || fail "no uninstall command in README.md"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
echo "== the README's install under ~/.local, with HOME=$home"
(cd "$source_dir" && HOME="$home" bash -ec "$install"$'\n'"$uninstall" </dev/null) ||
  fail "the install commands failed"
left="$(find "$home" -type f)"
[ -z "$left" ] || fail "files left after the uninstall: $left"
echo "installed, used and uninstalled: nothing left"

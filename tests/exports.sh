#!/bin/sh
# SPDX-License-Identifier: MIT
# exports.sh LIBRARY SYMBOLS: the shared library exports its C interface and nothing else, and
# the Debian symbols file lists exactly those symbols.
set -eu
library=$1
symbols=$2
# The symbols with their version nodes (KIPP_1, KIPP_1.2 ...), as NAME@NODE.
exported=$(nm -D --defined-only "$library" | awk '{print $NF}' | sed -e 's/@@*/@/' -e 's/^\(KIPP_[0-9.]*\)$/\1@\1/' | sort -u)
listed=$(sed -n 's/^ \([^ ]*@KIPP_[0-9.]*\) .*/\1/p' "$symbols" | sort -u)
other=$(printf '%s\n' "$exported" | grep -v -e '^kipp_' -e '^KIPP_[0-9.]*@KIPP_[0-9.]*$' || true)
if [ -n "$other" ]; then
  echo "exported besides the interface:"; printf '%s\n' "$other"; exit 1
fi
if [ "$exported" != "$listed" ]; then
  echo "the symbols file and the library differ:"
  printf '%s\n' "$exported" >"${TMPDIR:-/tmp}/kipp-exported.$$"
  printf '%s\n' "$listed" | diff - "${TMPDIR:-/tmp}/kipp-exported.$$" || true
  rm -f "${TMPDIR:-/tmp}/kipp-exported.$$"
  exit 1
fi
# Every function of the header is exported.
for name in $(sed -n 's/^KIPP_API [^(]*[ *]\(kipp_[a-z_]*\)(.*/\1/p' "$(dirname "$0")/../lib/include/kipp.h"); do
  printf '%s\n' "$exported" | grep -q "^$name@" || { echo "$name is declared but not exported"; exit 1; }
done
echo "$(printf '%s\n' "$exported" | wc -l) symbols, all of the interface"

#!/bin/sh
# SPDX-License-Identifier: MIT
# check-man.sh PAGE...: renders each manual page with groff's man macros for a UTF-8
# terminal (plain text, no bold or underline) with all warnings on. Fails when groff warns,
# or when a page lacks one of the sections that every page here has. Exits 77 (skipped) when
# groff is not installed.
if ! command -v groff >/dev/null 2>&1; then
  echo "groff is not installed: skipped"
  exit 77
fi

status=0
text=$(mktemp) warnings=$(mktemp)
trap 'rm -f "$text" "$warnings"' EXIT
for page in "$@"; do
  if ! groff -man -Tutf8 -ww -P-cbou "$page" >"$text" 2>"$warnings"; then
    echo "$page: groff failed"
    status=1
  fi
  if [ -s "$warnings" ]; then
    echo "$page: groff warns:"
    cat "$warnings"
    status=1
  fi
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS DIAGNOSTICS "EXIT STATUS" EXAMPLES; do
    if ! grep -q "^$section\$" "$text"; then
      echo "$page: no $section section"
      status=1
    fi
  done
done
[ "$status" -eq 0 ] && echo "rendered without warnings: $*"
exit "$status"

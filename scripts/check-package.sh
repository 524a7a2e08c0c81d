#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# check-package.sh: builds the Debian package in a temporary build directory, installs it with
# dpkg, runs both installed programs on a sample (a round trip, the manual pages), removes the
# package and checks that its files are gone. Needs root, dpkg and the build tools; leaves the
# source tree as it was.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"

fail() {
  echo "check-package: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || fail "must run as root (it installs and removes a package)"
command -v dpkg >/dev/null || fail "dpkg not found"
if dpkg-query -W -f='${Status}' kipp 2>/dev/null | grep -q " installed$"; then
  fail "a package kipp is installed already; remove it first"
fi
for program in /usr/bin/kipp /usr/bin/unkipp; do
  [ ! -e "$program" ] || fail "$program exists and belongs to no package kipp; not touching it"
done

work="$(mktemp -d)"
installed=0
cleanup() {
  if [ "$installed" -eq 1 ]; then dpkg -r kipp >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== build the package"
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$source_dir" -B "$work/build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DKIPP_BUILD_TESTS=OFF >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "configure failed"; }
cmake --build "$work/build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build failed"; }
(cd "$work/build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack failed"; }
package=("$work"/build/kipp_*.deb)
[ -f "${package[0]}" ] || fail "cpack made no kipp_*.deb"
package="${package[0]}"
echo "built $(basename "$package")"

echo "== its control fields"
for field in Package Version Maintainer Depends Description; do
  value="$(dpkg-deb -f "$package" "$field")"
  [ -n "$value" ] || fail "the package has no $field field"
  printf '%s: %s\n' "$field" "$(head -n 1 <<<"$value")"
done
[ "$(dpkg-deb -f "$package" Package)" = kipp ] || fail "the package is not named kipp"
dpkg-deb -f "$package" Depends | grep -q libc6 || fail "the package does not depend on libc6"
dpkg-deb -f "$package" Depends | grep -q libstdc++ || fail "the package does not depend on libstdc++"

files=(/usr/bin/kipp /usr/bin/unkipp /usr/share/man/man1/kipp.1 /usr/share/man/man1/unkipp.1
  /usr/share/doc/kipp/FORMAT.md)
contents="$(dpkg-deb -c "$package")"
for file in "${files[@]}"; do
  grep -q " \.$file\$" <<<"$contents" || fail "the package lacks $file"
done

echo "== install"
dpkg -i "$package" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "dpkg -i failed"; }
installed=1

# A dpkg configured to leave out manual pages (as slim container images are) installs none.
man_excluded=0
if grep -qs '^path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/*; then
  man_excluded=1
  echo "note: dpkg here leaves out manual pages; they are checked in the package only"
fi
for file in "${files[@]}"; do
  case "$file" in
    /usr/share/man/*) [ "$man_excluded" -eq 1 ] && continue ;;
  esac
  [ -f "$file" ] || fail "$file is not installed"
done

echo "== run the installed programs"
sample="$work/sample"
mkdir "$sample"
{
  seq 1 5000
  printf 'every byte value:'
  for ((i = 0; i < 256; ++i)); do printf "\\$(printf '%03o' "$i")"; done
} >"$sample/in"
: >"$sample/empty"
(
  cd "$sample"
  for input in in empty; do
    kipp "$input" "$input.kipp" </dev/null >"kipp-$input.log" || fail "kipp $input failed"
    unkipp "$input.kipp" "$input.out" </dev/null >"unkipp-$input.log" ||
      fail "unkipp $input.kipp failed"
    cmp "$input" "$input.out" || fail "$input did not come back unchanged"
    grep -q '^Time:' "kipp-$input.log" || fail "kipp printed no time line"
    echo "$input: $(stat -c %s "$input") bytes -> $(stat -c %s "$input.kipp") bytes -> restored"
  done
  [ "$(command -v kipp)" = /usr/bin/kipp ] || fail "kipp on the PATH is $(command -v kipp)"
  # The overwrite question, answered n: the archive stays as it is.
  cp in.kipp kept.kipp
  if printf 'n' | kipp in kept.kipp >/dev/null; then fail "kipp did not end with 1 on n"; fi
  cmp in.kipp kept.kipp || fail "the answer n did not keep the archive"
)

if [ "$man_excluded" -eq 0 ]; then
  if command -v man >/dev/null; then
    for page in kipp unkipp; do
      text="$(MANWIDTH=80 man "$page" 2>/dev/null)" || fail "man $page failed"
      grep -q "^NAME" <<<"$text" || fail "man $page shows no page"
      grep -q "$page" <<<"$text" || fail "man $page does not name $page"
    done
    echo "man kipp, man unkipp: shown"
  else
    echo "note: no man here; the pages are installed, not shown"
  fi
fi

echo "== remove"
dpkg -r kipp >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "dpkg -r failed"; }
installed=0
for file in "${files[@]}"; do
  [ ! -e "$file" ] || fail "$file is still there after dpkg -r"
done
[ ! -e /usr/share/doc/kipp ] || fail "/usr/share/doc/kipp is still there after dpkg -r"
if dpkg-query -W -f='${Status}' kipp 2>/dev/null | grep -q " installed$"; then
  fail "dpkg still lists kipp as installed"
fi
echo "package check passed"

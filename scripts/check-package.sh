#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# check-package.sh: builds the Debian packages (every .deb that `cpack -G DEB` makes) in a
# temporary build directory, configured as the package preset is, and checks each: lintian with
# no error and no warning, the control fields (libkipp1 named once where it is a dependency),
# the maintainer scripts (none, but the Python module's), the copyright file and the changelog of its version. Then it
# installs them together with dpkg, builds them once more while they are installed (which must
# give the same dependencies), runs both installed programs on a sample (a round trip, the
# manual pages), removes the packages and checks that their files are gone and that dpkg keeps
# nothing of them. Needs root (it installs and removes
# packages, and installs lintian with apt-get when it is missing), dpkg and the build tools;
# leaves the source tree as it was.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"

fail() {
  echo "check-package: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || fail "must run as root (it installs and removes packages)"
command -v dpkg >/dev/null || fail "dpkg not found"
if ! command -v lintian >/dev/null; then
  command -v apt-get >/dev/null || fail "lintian is not installed, and there is no apt-get to install it"
  echo "== lintian is not installed: installing it with apt-get"
  export DEBIAN_FRONTEND=noninteractive
  { apt-get install -y -q lintian || { apt-get update -q && apt-get install -y -q lintian; }; } \
    </dev/null >/tmp/check-package-lintian.log 2>&1 ||
    { cat /tmp/check-package-lintian.log; fail "apt-get could not install lintian"; }
  rm -f /tmp/check-package-lintian.log
  command -v lintian >/dev/null || fail "lintian is still not there after apt-get"
fi

work="$(mktemp -d)"
installed=()
cleanup() {
  if [ "${#installed[@]}" -gt 0 ]; then dpkg -r "${installed[@]}" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== build the packages"
(cd "$source_dir" && cmake --preset package -B "$work/build") >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "configure failed"; }
cmake --build "$work/build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build failed"; }
# make_packages: the .deb files of the build, made afresh.
make_packages() {
  rm -f "$work"/build/*.deb
  (cd "$work/build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack failed"; }
}
make_packages
shopt -s nullglob
debs=("$work"/build/*.deb)
shopt -u nullglob
[ "${#debs[@]}" -gt 0 ] || fail "cpack made no .deb"

# The packages' names, and for each its .deb and its regular files (paths from /).
declare -A deb_of files_of
names=()
for deb in "${debs[@]}"; do
  name="$(dpkg-deb -f "$deb" Package)"
  names+=("$name")
  deb_of[$name]="$deb"
  files_of[$name]="$(dpkg-deb -c "$deb" | awk '$1 ~ /^-/ { sub(/^\./, "", $6); print $6 }')"
  echo "built $(basename "$deb")"
done
[ -n "${deb_of[kipp]:-}" ] || fail "cpack made no package kipp"
version="$(dpkg-deb -f "${deb_of[kipp]}" Version)"

for name in "${names[@]}"; do
  deb="${deb_of[$name]}"
  echo "== $name: its control fields"
  for field in Package Version Maintainer Section Priority Description; do
    value="$(dpkg-deb -f "$deb" "$field")"
    [ -n "$value" ] || fail "$name has no $field field"
    printf '%s: %s\n' "$field" "$(head -n 1 <<<"$value")"
  done
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$name is not of version $version"
  if dpkg-deb -f "$deb" Maintainer | grep -Eq '@(localhost|example\.(org|com|net))>'; then
    fail "$name has a placeholder maintainer"
  fi
  depends="$(dpkg-deb -f "$deb" Depends)"
  [ -z "$depends" ] || echo "Depends: $depends"
  if [[ ", $depends," == *", libkipp1 "* ]]; then
    [ "$(tr ',' '\n' <<<"$depends" | grep -c '^ *libkipp1 ')" -eq 1 ] || fail "$name names libkipp1 more than once"
  fi
  scripts="$(dpkg-deb -I "$deb" | grep -E '^ +[0-9]+ bytes, +[0-9]+ lines +[*]? +(pre|post)(inst|rm) ' || true)"
  # The Python module's byte-compiles itself on installation and cleans up before removal;
  # no other package has scripts.
  if [ "$name" != python3-kipp ]; then
    [ -z "$scripts" ] || fail "$name has maintainer scripts: $scripts"
  fi

  echo "== $name: copyright and changelog"
  unpacked="$work/unpacked/$name"
  mkdir -p "$unpacked"
  dpkg-deb -x "$deb" "$unpacked"
  doc="$unpacked/usr/share/doc/$name"
  [ -f "$doc/copyright" ] || fail "$name has no /usr/share/doc/$name/copyright"
  grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    "$doc/copyright" || fail "the copyright file of $name is not in the machine-readable format"
  grep -q 'MIT' "$doc/copyright" || fail "the copyright file of $name does not name the MIT licence"
  [ -f "$doc/changelog.gz" ] || fail "$name has no /usr/share/doc/$name/changelog.gz"
  # The changelog is of the source, kipp, whichever package carries it.
  top="$(gzip -dc "$doc/changelog.gz" | head -n 1)"
  [[ "$top" == "kipp ($version) "* ]] ||
    fail "the changelog of $name begins with \"$top\", not with version $version"
  echo "copyright: machine-readable, MIT; changelog: $top"

  echo "== $name: lintian"
  # Fails on any error or warning; the informational and pedantic tags are shown.
  if ! lintian --fail-on error,warning --display-info --pedantic --color never "$deb" \
      >"$work/lintian-$name.log" 2>&1; then
    cat "$work/lintian-$name.log"
    fail "lintian reports errors or warnings on $name"
  fi
  grep -v '^running with root privileges is not recommended!$' "$work/lintian-$name.log" || true
  echo "lintian: no error, no warning"
done

echo "== kipp: the programs' files and libraries"
dpkg-deb -f "${deb_of[kipp]}" Depends | grep -q libc6 || fail "kipp does not depend on libc6"
dpkg-deb -f "${deb_of[kipp]}" Depends | grep -q libstdc++ || fail "kipp does not depend on libstdc++"
for file in /usr/bin/kipp /usr/bin/unkipp /usr/share/man/man1/kipp.1.gz \
  /usr/share/man/man1/unkipp.1.gz /usr/share/doc/kipp/FORMAT.md; do
  grep -qx "$file" <<<"${files_of[kipp]}" || fail "kipp lacks $file"
done
echo "kipp holds the programs, their manual pages and FORMAT.md"

# Nothing of the packages may be on this machine before: no package of the same name, and no
# file where a package puts one.
for name in "${names[@]}"; do
  if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q " installed$"; then
    fail "a package $name is installed already; remove it first"
  fi
  while read -r file; do
    [ ! -e "$file" ] || fail "$file exists and belongs to no package $name; not touching it"
  done <<<"${files_of[$name]}"
done

# dpkg leaves out the files that its configuration excludes (slim container images exclude the
# manual pages and most of /usr/share/doc): the last path-exclude or path-include that matches
# a file decides, as in dpkg.
filters=()
for config in /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/*; do
  [ -f "$config" ] || continue
  while read -r option pattern; do
    case "$option" in path-exclude | path-include) filters+=("$option" "$pattern") ;; esac
  done < <(sed -n 's/^[[:space:]]*\(path-\(ex\|in\)clude\)[[:space:]=]\+\([^[:space:]]*\).*/\1 \3/p' "$config")
done
excluded() {
  local verdict=1 i
  for ((i = 0; i < ${#filters[@]}; i += 2)); do
    # shellcheck disable=SC2053 # the pattern is a glob on purpose
    if [[ "$1" == ${filters[i + 1]} ]]; then
      if [ "${filters[i]}" = path-exclude ]; then verdict=0; else verdict=1; fi
    fi
  done
  return "$verdict"
}
[ "${#filters[@]}" -eq 0 ] || echo "note: dpkg here excludes some paths; they are checked in the packages only"

echo "== install ${names[*]}"
dpkg -i "${debs[@]}" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "dpkg -i failed"; }
installed=("${names[@]}")
for name in "${names[@]}"; do
  dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q " installed$" ||
    fail "dpkg does not list $name as installed"
  while read -r file; do
    excluded "$file" && continue
    [ -f "$file" ] || fail "$file of $name is not installed"
  done <<<"${files_of[$name]}"
done

echo "== the packages built again while they are installed"
# dpkg-shlibdeps then also finds the installed libkipp1's symbols file.
declare -A depends_of
for name in "${names[@]}"; do depends_of[$name]="$(dpkg-deb -f "${deb_of[$name]}" Depends)"; done
make_packages
for name in "${names[@]}"; do
  again="$(dpkg-deb -f "${deb_of[$name]}" Depends)"
  [ "$again" = "${depends_of[$name]}" ] ||
    fail "$name built while installed depends on \"$again\", not \"${depends_of[$name]}\""
done
echo "the same dependencies"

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

if ! excluded /usr/share/man/man1/kipp.1.gz; then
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

# The Python module, from its package, imported by the Python it was built for.
if [ -n "${deb_of[python3-kipp]:-}" ]; then
  dpkg-deb -f "${deb_of[python3-kipp]}" Depends | grep -q libkipp1 || fail "python3-kipp does not depend on libkipp1"
  cat >"$work/module_check.py" <<'PY'
import sys
import kipp
assert kipp.__file__.startswith("/usr/lib/python3/dist-packages/kipp/"), kipp.__file__
assert kipp.__version__ == sys.argv[1], kipp.__version__
data = open("in", "rb").read()
archive = kipp.compress(data)
assert archive == open("in.kipp", "rb").read(), "not the archive of the program"
assert kipp.decompress(archive) == data
print(f"python3-kipp: kipp {kipp.__version__} from {kipp.__file__} restores the sample")
PY
  # Python writes the module's byte code beside it, as on any machine; the removal takes it too.
  (cd "$sample" && env -u PYTHONDONTWRITEBYTECODE /usr/bin/python3 "$work/module_check.py" "$version") ||
    fail "the installed module kipp does not work"
fi

# An installed pkg-config file gives the packages' version.
if command -v pkg-config >/dev/null; then
  for name in "${names[@]}"; do
    while read -r file; do
      [[ "$file" == *.pc ]] || continue
      module="$(basename "$file" .pc)"
      found="$(PKG_CONFIG_PATH="$(dirname "$file")" pkg-config --modversion "$module")" ||
        fail "pkg-config cannot read $file"
      [ "$found" = "$version" ] || fail "pkg-config gives $module version $found, not $version"
      echo "pkg-config $module: $found"
    done <<<"${files_of[$name]}"
  done
fi

echo "== remove ${names[*]}"
dpkg -r "${names[@]}" >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "dpkg -r failed"; }
installed=()
for name in "${names[@]}"; do
  while read -r file; do
    [ ! -e "$file" ] || fail "$file of $name is still there after dpkg -r"
  done <<<"${files_of[$name]}"
  [ ! -e "/usr/share/doc/$name" ] || fail "/usr/share/doc/$name is still there after dpkg -r"
  # Nothing kept either: no configuration files, no state "rc" in dpkg -l.
  status="$(dpkg-query -W -f='${Status}' "$name" 2>/dev/null || true)"
  case "$status" in
    "" | *" not-installed") ;;
    *) fail "dpkg still lists $name after dpkg -r: $status" ;;
  esac
  if [ "$name" = python3-kipp ] && [ -e /usr/lib/python3/dist-packages/kipp ]; then
    fail "/usr/lib/python3/dist-packages/kipp is still there after dpkg -r"
  fi
done
echo "package check passed: ${names[*]}"

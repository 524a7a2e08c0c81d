#!/bin/sh
# SPDX-License-Identifier: MIT
# check.sh BUILD_DIR SOURCE_DIR [FLAGS]: installs the build into a fresh prefix and uses it as
# the library's users do: a CMake project outside the tree (find_package), a C program built
# with pkg-config alone, and the installed programs, which find the library through their run
# path. FLAGS go to every compile and link of the users' programs (a sanitized build's).
set -eu
build=$1
here=$2/tests/install
flags_of_build=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

echo "== find_package(kipp) from $prefix"
cmake -S "$here" -B "$work/user" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS="$flags_of_build" -DCMAKE_EXE_LINKER_FLAGS="$flags_of_build" >"$work/configure.log" ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$work/user" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
"$work/user/roundtrip_shared"
"$work/user/roundtrip_static"
# The shared program found the installed library, not the build tree's.
ldd "$work/user/roundtrip_shared" | grep -q "$prefix" || { ldd "$work/user/roundtrip_shared"; echo "not the installed library"; exit 1; }

echo "== pkg-config"
if command -v pkg-config >/dev/null; then
  libdir=$(dirname "$(find "$prefix" -name kipp.pc)")
  flags=$(PKG_CONFIG_PATH=$libdir pkg-config --cflags --libs kipp)
  static=$(PKG_CONFIG_PATH=$libdir pkg-config --static --libs kipp)
  cc -std=c99 -Wall -Wextra -Werror $flags_of_build "$here/roundtrip.c" $flags -Wl,-rpath,"$(PKG_CONFIG_PATH=$libdir pkg-config --variable=libdir kipp)" -o "$work/pc_shared"
  "$work/pc_shared"
  cc -std=c99 $flags_of_build "$here/roundtrip.c" $(PKG_CONFIG_PATH=$libdir pkg-config --cflags kipp) "$(PKG_CONFIG_PATH=$libdir pkg-config --variable=libdir kipp)/libkipp.a" $static -o "$work/pc_static"
  "$work/pc_static"
else
  echo "pkg-config not found: skipped"
fi

echo "== the installed programs"
printf 'a sample to compress, and compress, and compress again\n' >"$work/sample"
"$prefix/bin/kipp" "$work/sample" "$work/sample.kipp" </dev/null >/dev/null
"$prefix/bin/unkipp" "$work/sample.kipp" "$work/sample.out" </dev/null >/dev/null
cmp "$work/sample" "$work/sample.out"
ldd "$prefix/bin/kipp" | grep -q "$prefix" || { ldd "$prefix/bin/kipp"; echo "kipp does not use the installed library"; exit 1; }
echo "installed library checked"

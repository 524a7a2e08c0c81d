#!/bin/sh
# SPDX-License-Identifier: MIT
# install.sh BUILD_DIR PYTHON PACKAGES_DIR: installs the module and the shared library into a
# fresh prefix, then imports the module from the prefix's PACKAGES_DIR with PYTHON: it must be
# the installed one, find the installed library through its run path, and restore a sample.
set -eu
build=$1
python=$2
packages=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
for component in runtime python; do
  cmake --install "$build" --prefix "$prefix" --component "$component" >>"$work/install.log"
done
for file in __init__.py __init__.pyi py.typed; do
  [ -f "$prefix/$packages/kipp/$file" ] || { echo "kipp/$file is not installed in $prefix/$packages"; exit 1; }
done
cd "$work"
PYTHONPATH="$prefix/$packages" "$python" - "$prefix" <<'PY'
import pathlib, subprocess, sys
import kipp
prefix = pathlib.Path(sys.argv[1]).resolve()
module = pathlib.Path(kipp._kipp.__file__).resolve()
assert prefix in module.parents, f"{module} is not under {prefix}"
libraries = subprocess.run(["ldd", str(module)], capture_output=True, text=True, check=True).stdout
line = next(l for l in libraries.splitlines() if "libkipp.so" in l)
assert str(prefix) in line, f"not the installed library: {line}"
data = b"a sample to compress, and compress, and compress again\n" * 100
assert kipp.decompress(kipp.compress(data)) == data
print(f"kipp {kipp.__version__} from {module.parent}, library {line.split()[2]}")
PY

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The WebAssembly side: the npm package kipp-wasm (wasm preset) and its tests under Node, the
# page in headless Chromium, and the package's tarball, all against the native programs in
# $1 (default build/release). Installs what it lacks with apt-get when it runs as root
# (emscripten, chromium, and nodejs with npm where there is no node), and the npm packages of
# package-lock.json with npm ci. Without a tool that cannot be had, it says so and ends with 0.
set -euo pipefail
cd "$(dirname "$0")/.."
native_bin=$(realpath "${1:-build/release}")

missing() {
  local tools=()
  command -v em++ >/dev/null || tools+=(emscripten)
  command -v chromium >/dev/null || tools+=(chromium)
  command -v node >/dev/null || tools+=(nodejs)
  command -v npm >/dev/null || tools+=(npm)
  echo "${tools[@]}"
}

needed=$(missing)
if [[ -n "$needed" && $(id -u) == 0 ]] && command -v apt-get >/dev/null; then
  echo "== installing with apt-get: $needed"
  # shellcheck disable=SC2086 # one word per package
  { apt-get install -y -q $needed || { apt-get update -q && apt-get install -y -q $needed; }; } \
    </dev/null >/tmp/check-web-apt.log 2>&1 || { tail -20 /tmp/check-web-apt.log; echo "apt-get could not install $needed"; }
  needed=$(missing)
fi
if [[ -n "$needed" ]]; then
  echo "$needed cannot be had here: kipp-wasm and the page are not built or tested"
  exit 0
fi
if (( $(node -p 'process.versions.node.split(".")[0]') < 18 )); then
  echo "node $(node --version) is older than 18: kipp-wasm and the page are not built or tested"
  exit 0
fi

npm ci --no-audit --no-fund </dev/null
cmake --preset wasm -DKIPP_NATIVE_BIN="$native_bin"
cmake --build --preset wasm
KIPP_CHROMIUM=$(command -v chromium) ctest --preset wasm
cmake --build --preset wasm --target kipp_wasm_pack
echo "kipp-wasm: $(ls build/wasm/wasm/kipp-wasm-*.tgz)"

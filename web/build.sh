#!/bin/sh
# Builds the program for WebAssembly with Debian's emscripten: the node command line in
# build/wasm/ and the static page in build/site/. BW_WASM_SIMD=ON builds with -msimd128.
set -eu
cd "$(dirname "$0")/.."
command -v emcmake >/dev/null 2>&1 || { echo "web/build.sh: emcmake missing (Debian packages emscripten binaryen)" >&2; exit 2; }
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 8 ] || jobs=8
# Debian's emscripten finds acorn and its other node modules here when it links.
export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}
emcmake cmake -S . -B build/wasm -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DBW_WASM_SIMD="${BW_WASM_SIMD:-OFF}" >/dev/null
cmake --build build/wasm -j "$jobs"
rm -rf build/site
mkdir -p build/site
cp web/index.html web/page.js web/worker.js web/style.css web/icon.svg build/site/
cp build/wasm/brindlewhistle-web.js build/wasm/brindlewhistle-web.wasm build/site/
echo "web/build.sh: node build/wasm/brindlewhistle.js; the page in build/site/"

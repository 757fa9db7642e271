#!/bin/sh
# Builds the program for WebAssembly with Debian's emscripten: the node command line in
# build/wasm/ and the static page in build/site/, and the same with -msimd128 in
# build/wasm-simd/: the page loads that module (as brindlewhistle-web-simd.*) where the browser
# has WebAssembly SIMD.
set -eu
cd "$(dirname "$0")/.."
command -v emcmake >/dev/null 2>&1 || { echo "web/build.sh: emcmake missing (Debian packages emscripten binaryen)" >&2; exit 2; }
jobs=${BW_JOBS:-$(nproc 2>/dev/null || echo 2)}
wasm=build/wasm
site=build/site
# Debian's emscripten finds acorn and its other node modules here when it links.
export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}
for simd in OFF ON; do
  dir=$wasm
  [ "$simd" = OFF ] || dir=$wasm-simd
  emcmake cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBW_WASM_SIMD="$simd" >/dev/null
  cmake --build "$dir" -j "$jobs"
done
rm -rf "$site"
mkdir -p "$site"
cp web/index.html web/style.css web/icon.svg "$site/"
# The page's own scripts without their comments and blanks, as the module's are.
for js in page.js worker.js offline.js; do
  node /usr/share/emscripten/tools/acorn-optimizer.js "web/$js" minifyWhitespace >"$site/$js"
done
cp "$wasm/brindlewhistle-web.js" "$wasm/brindlewhistle-web.wasm" "$site/"
cp "$wasm-simd/brindlewhistle-web.js" "$site/brindlewhistle-web-simd.js"
cp "$wasm-simd/brindlewhistle-web.wasm" "$site/brindlewhistle-web-simd.wasm"
node "$wasm/brindlewhistle-effects.js" >"$site/effects.json"
# The zip library, from the registry at the version the lock file names.
command -v npm >/dev/null 2>&1 || { echo "web/build.sh: npm missing (Debian package npm)" >&2; exit 2; }
(cd web && npm ci --no-audit --no-fund --silent)
cp web/node_modules/fflate/umd/index.js "$site/fflate.js"
echo "web/build.sh: node $wasm/brindlewhistle.js (SIMD: $wasm-simd/brindlewhistle.js); the page in $site/"

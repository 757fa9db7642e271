#!/bin/sh
# Times the WebAssembly builds (node command line and page, with and without SIMD) against
# the native program on a 60 s stereo file; writes bench/WEB.md.
#   bench/web.sh [ROUNDS]
set -eu
cd "$(dirname "$0")/.."
cmake -S . -B build/bench-web -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build/bench-web -j "${BW_JOBS:-$(nproc 2>/dev/null || echo 2)}" --target brindlewhistle >/dev/null
sh web/build.sh >/dev/null
[ -d tests/web/node_modules ] || (cd tests/web && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund)
node bench/web.mjs "${1:-5}" >bench/WEB.md.new
mv bench/WEB.md.new bench/WEB.md
cat bench/WEB.md

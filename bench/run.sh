#!/bin/sh
# Benchmarks against the physical limit and the peer programs, on a fresh machine:
# installs what it needs, builds the release program, generates ~100 MB inputs, and runs
# every comparison interleaved. Results go to bench/RESULTS.md and bench/results.png.
#   bench/run.sh [ROUNDS]
set -eu
cd "$(dirname "$0")/.."
if command -v apt-get >/dev/null 2>&1; then
  need=""
  for p in hyperfine:hyperfine ffmpeg:ffmpeg sndfile-convert:sndfile-programs gnuplot:gnuplot-nox python3:python3 /usr/bin/time:time; do
    command -v "${p%%:*}" >/dev/null 2>&1 || need="$need ${p#*:}"
  done
  if [ -n "$need" ]; then
    SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    $SUDO apt-get install -y -qq $need >/dev/null
  fi
fi
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBW_TESTS=OFF >/dev/null
cmake --build build-bench -j "$(nproc 2>/dev/null || echo 2)" --target brindlewhistle >/dev/null
work=${BW_BENCH_DIR:-}
if [ -z "$work" ]; then
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then work=/dev/shm/brindlewhistle-bench; else work=bench/work; fi
fi
mkdir -p "$work"
exec python3 bench/bench.py --program build-bench/brindlewhistle --work "$work" --rounds "${1:-7}" \
  --results bench/RESULTS.md --plot bench/results.png

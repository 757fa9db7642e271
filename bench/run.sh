#!/bin/sh
# Benchmarks against the physical limit and the peer programs, on a fresh machine:
# installs what it needs, builds the release program, generates ~100 MB inputs, and runs
# every comparison interleaved. Results go to bench/RESULTS.md and bench/results.png, the
# figures to bench/figures.json; those of bench/before.json, when present, are shown beside.
#   bench/run.sh [ROUNDS]
# BW_BENCH_PROGRAM names another build to measure (an older one, to record as before.json).
# BW_BENCH_ONLY=resample measures the resample group and resample.py's section alone, the other
# rows taken from bench/figures.json (the last full run); BW_BENCH_ONLY=adpcm the ADPCM rows alone.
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
program=${BW_BENCH_PROGRAM:-}
shared=""
label=${BW_BENCH_LABEL:-}
if [ -z "$program" ]; then
  cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DBW_TESTS=OFF -DBW_STATIC=ON >/dev/null
  cmake --build build/bench -j "$(nproc 2>/dev/null || echo 2)" --target brindlewhistle >/dev/null
  program=build/bench/brindlewhistle
  # The build that keeps the C library shared, beside it for the small files.
  cmake -S . -B build/bench-shared -DCMAKE_BUILD_TYPE=Release -DBW_TESTS=OFF -DBW_STATIC=OFF >/dev/null
  cmake --build build/bench-shared -j "$(nproc 2>/dev/null || echo 2)" --target brindlewhistle >/dev/null
  shared="--program-shared build/bench-shared/brindlewhistle"
  [ -n "$label" ] || label="commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
fi
# The C limit program, dynamic and fully static (as a one-file-per-process baseline).
mkdir -p build/bench
cc -O3 -o build/bench/limit bench/limit.c
cc -O3 -static -o build/bench/limit-static bench/limit.c
# Band's filter recurrence alone, the least time of band over one channel.
cc -O3 -o build/bench/bandlimit bench/bandlimit.c
before=""
[ -f bench/before.json ] && before="--before bench/before.json"
work=${BW_BENCH_DIR:-}
if [ -z "$work" ]; then
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then work=/dev/shm/brindlewhistle-bench; else work=bench/work; fi
fi
mkdir -p "$work"
only=""
[ -z "${BW_BENCH_ONLY:-}" ] || only="--only $BW_BENCH_ONLY"
# The ADPCM rows alone leave the sections the later scripts write as the last run left them.
kept=""
[ "${BW_BENCH_ONLY:-}" != adpcm ] || kept=$(sed -n '/^<!-- resample -->$/,$p' bench/RESULTS.md)
python3 bench/bench.py --program "$program" --work "$work" --rounds "${1:-7}" $only \
  --limit build/bench/limit --limit-static build/bench/limit-static --bandlimit build/bench/bandlimit --label "${label:-$program}" $shared \
  --save bench/figures.json $before --results bench/RESULTS.md --plot bench/results.png
if [ "${BW_BENCH_ONLY:-}" = adpcm ]; then
  [ -z "$kept" ] || printf '\n%s\n' "$kept" >>bench/RESULTS.md
  exit 0
fi
# resample beside ffmpeg's default resampler, and an archive of short files through the batch
# mode, as sections of the same results.
python3 bench/resample.py --program "$program" --work "$work" --rounds "${1:-7}" --results bench/RESULTS.md
python3 bench/batch.py --program "$program" --work "$work" --rounds 3 --results bench/RESULTS.md --plot bench/batch.png
# The Python module beside python-soundfile and numpy.fromfile, built and installed as the
# README does, with Debian's interpreter (and its numpy and soundfile).
py=/usr/bin/python3
[ -x "$py" ] || py=python3
cmake -S . -B build/bench-python -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBW_PYTHON=ON \
  "-DPython3_EXECUTABLE=$(command -v "$py")" "-DBW_PYTHON_SITE=$PWD/build/bench-python/site" >/dev/null
cmake --build build/bench-python -j "$(nproc 2>/dev/null || echo 2)" --target python-install >/dev/null
exec "$py" bench/python.py --site build/bench-python/site --work "$work" --rounds "${1:-7}" --results bench/RESULTS.md \
  --plot bench/python.png

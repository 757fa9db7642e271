#!/bin/sh
# Builds the fuzz targets with clang, writes the seed corpora (our own writers' files, and
# files that ffmpeg and sndfile-convert write when they are installed) and runs every
# target for SECONDS each (default 30), the pipeline for BW_FUZZ_PIPELINE_SECONDS (default
# SECONDS), BW_FUZZ_JOBS targets at a time (default: the cores, at most 8).
# Corpora grow in build/fuzz-corpus/; a crash leaves its input there and makes the script fail.
# Everything it makes is under build/.
set -eu
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
cd "$(dirname "$0")/.."
build=build/fuzz
corpus=build/fuzz-corpus
outside=$corpus/outside
# A small quarantine keeps AddressSanitizer's own memory well below the RSS limit (with the
# default of 256 MB freed memory alone passes it).
case ${ASAN_OPTIONS:-} in
  *quarantine_size_mb*) ;;
  *) ASAN_OPTIONS="quarantine_size_mb=16:${ASAN_OPTIONS:-}" ;;
esac
export ASAN_OPTIONS

# run.sh --one SECONDS TARGET: one target, as the jobs below start it.
if [ "${1:-}" = --one ]; then
  seconds=$2 t=$3
  if [ "$t" = pipeline ]; then
    exe="$build/fuzz/fuzz_pipeline"
    seconds=${BW_FUZZ_PIPELINE_SECONDS:-$seconds}
  else
    exe="$build/fuzz/fuzz_read_$t"
  fi
  if [ ! -x "$exe" ]; then
    echo "fuzz: no target $exe for $t" >&2
    exit 1
  fi
  seeds="$corpus/seeds/$t"
  [ -d "$outside/$t" ] && seeds="$seeds $outside/$t"
  mkdir -p "$corpus/$t" "$corpus/crashes-$t"
  log="$corpus/log-$t.txt"
  # shellcheck disable=SC2086
  if ! "$exe" "$corpus/$t" $seeds -max_total_time="$seconds" -timeout=10 -rss_limit_mb=256 -malloc_limit_mb=256 \
      -max_len=65536 -close_fd_mask=3 -artifact_prefix="$corpus/crashes-$t/" -print_final_stats=1 >"$log" 2>&1; then
    echo "fuzz: $t FAILED, see $log" >&2
    exit 1
  fi
  execs=$(grep -a -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -n 1)
  coverage=$(grep -a -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -n 1)
  echo "fuzz: $t ok, ${execs:-?} executions, $coverage, ${seconds}s"
  exit 0
fi

seconds=${1:-30}
cores=$(nproc 2>/dev/null || echo 2)
parallel=${BW_FUZZ_JOBS:-$((cores < 8 ? cores : 8))}
echo "fuzz: building the targets with clang in $build/ (AddressSanitizer, UndefinedBehaviorSanitizer)"
CC=clang CXX=clang++ cmake -S . -B "$build" -DBW_FUZZ=ON -DBW_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" >/dev/null
cmake --build "$build" -j "$parallel" >/dev/null
mkdir -p "$corpus"
rm -rf "$corpus/seeds"
if ! "$build"/fuzz/fuzz_seeds "$corpus/seeds" >"$corpus/log-seeds.txt" 2>&1; then
  cat "$corpus/log-seeds.txt" >&2
  echo "fuzz: writing the seeds FAILED" >&2
  exit 1
fi
# Other programs' files are made once; remove build/fuzz-corpus/outside to make them again.
if [ ! -f "$outside/complete" ]; then
  rm -rf "$outside"
  BW_FUZZ_TYPES=$("$build"/fuzz/fuzz_seeds --types) ./fuzz/outside-seeds.sh "$outside" "$corpus/seeds"
  touch "$outside/complete"
fi
echo "fuzz: running each target for ${seconds}s, $parallel at a time"
# The pipeline first: it runs longest. The readers come from the format table.
{ echo pipeline; "$build"/fuzz/fuzz_seeds --readers; } |
  xargs -P "$parallel" -n 1 "$self" --one "$seconds"

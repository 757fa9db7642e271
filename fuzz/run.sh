#!/bin/sh
# Builds the fuzz targets with clang, writes the seed corpora with our own writers, and runs
# every target for SECONDS each (default 30), several at a time. Corpora grow in
# fuzz/corpus-run/; a crash leaves its input there and makes the script fail.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-30}
parallel=${BW_FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DBW_FUZZ=ON -DBW_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" >/dev/null
cmake --build "$build" -j "$parallel" >/dev/null
corpus=fuzz/corpus-run
mkdir -p "$corpus"
"$build"/fuzz/fuzz_seeds "$corpus/seeds" >/dev/null 2>&1 || true
# A small quarantine keeps AddressSanitizer's own memory well below the RSS limit.
export ASAN_OPTIONS="quarantine_size_mb=16:${ASAN_OPTIONS:-}"
status=0
targets="pipeline raw voc au aiff 8svx hcom sf sndt wav ub sb uw sw ul"
running=0
for t in $targets; do
  if [ "$t" = pipeline ]; then exe="$build/fuzz/fuzz_pipeline"; seeds="$corpus/seeds/pipeline";
  else exe="$build/fuzz/fuzz_read_$t"; seeds="$corpus/seeds/$t"; fi
  mkdir -p "$corpus/$t" "$corpus/crashes-$t"
  (
    "$exe" "$corpus/$t" "$seeds" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=256 -malloc_limit_mb=256 \
      -max_len=65536 -close_fd_mask=3 -artifact_prefix="$corpus/crashes-$t/" -print_final_stats=1 \
      >"$corpus/log-$t.txt" 2>&1 || { echo "fuzz: $t FAILED, see $corpus/log-$t.txt" >&2; exit 1; }
    execs=$(grep -a -o 'stat::number_of_executed_units: *[0-9]*' "$corpus/log-$t.txt" | grep -o '[0-9]*$' | tail -n 1 || echo '?')
    echo "fuzz: $t ok, $execs executions in ${seconds}s"
  ) &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then wait -n 2>/dev/null || wait; running=$((running - 1)); fi
done
for job in $(jobs -p); do wait "$job" || status=1; done
wait || status=1
exit $status

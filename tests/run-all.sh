#!/bin/sh
# The whole test suite: the release build, then the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer. Set BW_CROSS=1 to add the big-endian (s390x) run as well.
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBW_SANITIZE=ON >/dev/null
cmake --build build-sanitize -j "$jobs"
ctest --test-dir build-sanitize -j "$jobs" --output-on-failure

# Big-endian host: cross-built for s390x and run under qemu-user, when both are installed.
if command -v s390x-linux-gnu-g++ >/dev/null 2>&1 && command -v qemu-s390x >/dev/null 2>&1; then
  cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/s390x.cmake -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build-s390x -j "$jobs"
  ctest --test-dir build-s390x -j "$jobs" --output-on-failure
else
  echo "run-all: s390x cross toolchain or qemu-s390x missing; big-endian run skipped" >&2
fi

# Fuzzing smoke check: every reader and the pipeline for BW_FUZZ_SECONDS (30) each, when
# clang and its sanitizer runtime are installed.
if command -v clang++ >/dev/null 2>&1; then
  ./fuzz/run.sh "${BW_FUZZ_SECONDS:-30}"
else
  echo "run-all: clang++ missing; fuzzing smoke check skipped" >&2
fi

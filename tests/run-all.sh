#!/bin/sh
# The whole test suite, in four stages: the release build and its tests; the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer; a big-endian (s390x) build run under qemu;
# a fuzzing smoke check. On Debian it first installs what the stages need (as root, or
# through sudo), or prints the command that does and stops.
#
#   BW_FUZZ_SECONDS  seconds of fuzzing per target (default: scaled to the cores, 10 to 60)
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

# Everything the stages use, Debian package names; README.md gives the same list.
packages="cmake g++ googletest libgtest-dev pkg-config libsndfile1-dev sndfile-programs ffmpeg g++-s390x-linux-gnu qemu-user clang libclang-rt-dev python3"

start=$(date +%s)
say() { echo "run-all: $*"; }
took() { echo "$(( $(date +%s) - start ))s"; }

if command -v dpkg-query >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1; then
  missing=""
  for p in $packages; do
    dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed || missing="$missing $p"
  done
  if [ -n "$missing" ]; then
    if [ "$(id -u)" -eq 0 ]; then
      sudo=""
    elif command -v sudo >/dev/null 2>&1 && { sudo -n true 2>/dev/null || [ -t 0 ]; }; then
      sudo="sudo"
    else
      say "missing Debian packages:$missing; install them with" >&2
      echo "sudo apt-get install $packages" >&2
      exit 2
    fi
    say "installing the missing Debian packages:$missing"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq || say "apt-get update failed; installing from the package lists at hand" >&2
    # shellcheck disable=SC2086
    $sudo apt-get install -y -qq $missing >/dev/null || {
      say "apt-get install failed; the command is" >&2
      echo "sudo apt-get install $packages" >&2
      exit 2
    }
  fi
else
  say "not a Debian system: nothing installed; the stages need: $packages"
fi

# Every stage must run tests: a build that found no GoogleTest fails here instead of passing.
runtests() { ctest --test-dir "$1" -j "$jobs" --output-on-failure --no-tests=error; }

say "stage 1 of 4: release build and tests in build/"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs"
runtests build

say "stage 2 of 4 (at $(took)): the same tests under AddressSanitizer and UndefinedBehaviorSanitizer in build-sanitize/"
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBW_SANITIZE=ON >/dev/null
cmake --build build-sanitize -j "$jobs"
runtests build-sanitize

if command -v s390x-linux-gnu-g++ >/dev/null 2>&1 && command -v qemu-s390x >/dev/null 2>&1; then
  say "stage 3 of 4 (at $(took)): big-endian host, cross-built for s390x and run under qemu-s390x in build-s390x/"
  cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/s390x.cmake -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build-s390x -j "$jobs"
  runtests build-s390x
else
  say "stage 3 of 4 skipped (at $(took)): s390x-linux-gnu-g++ or qemu-s390x missing (packages g++-s390x-linux-gnu, qemu-user)" >&2
fi

if command -v clang++ >/dev/null 2>&1; then
  # Fifteen targets share the cores: about four minutes of fuzzing whatever their number.
  seconds=${BW_FUZZ_SECONDS:-$((jobs * 240 / 15))}
  [ -n "${BW_FUZZ_SECONDS:-}" ] || { [ "$seconds" -ge 10 ] || seconds=10; [ "$seconds" -le 60 ] || seconds=60; }
  say "stage 4 of 4 (at $(took)): fuzzing smoke check, every reader and the pipeline for ${seconds}s each, ${BW_FUZZ_JOBS:-$jobs} at a time, in build-fuzz/"
  BW_FUZZ_JOBS=${BW_FUZZ_JOBS:-$jobs} ./fuzz/run.sh "$seconds"
else
  say "stage 4 of 4 skipped (at $(took)): clang++ missing (packages clang, libclang-rt-dev)" >&2
fi
say "all stages passed in $(took)"

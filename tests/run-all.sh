#!/bin/sh
# The whole test suite, stage by stage: the release build and its tests; the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer; the Python module, installed by the README's
# step, and its tests; a big-endian (s390x) build run under qemu;
# a fuzzing smoke check; the WebAssembly build, its node command line and the page in
# Chromium. On Debian it first installs what the stages need (as root, or through sudo), or
# prints the command that does and stops.
#
#   ./tests/run-all.sh [STAGE ...]   only the stages named (release, sanitize, python, s390x, fuzz, wasm)
#   BW_JOBS                          parallel jobs of the builds and tests (default: the cores)
#   BW_FUZZ_SECONDS                  seconds of fuzzing per target (default: scaled to the cores, 10 to 60)
#
# Each stage prints one line: what it runs, its result and how long it took, and below it the
# tests it skipped with their reasons. Its whole output goes to build/logs/STAGE.log, named
# when it fails. Every build folder is under build/. Exit status: 0 when no stage failed,
# 1 when one did, 2 when packages are missing.
#
# A stage is a function stage_NAME named in $stages. It first calls `about` with one line
# saying what it runs and where, then either `skip REASON` or its commands, whose output goes
# to the log; a failing command fails the stage. `runtests DIR` runs a build folder's tests
# and notes their count and the skipped ones; `note TEXT` adds to the stage's result.
set -eu
cd "$(dirname "$0")/.."
jobs=${BW_JOBS:-$(nproc 2>/dev/null || echo 2)}
# Every stage runs the large tests too, which a plain ctest leaves out (tests/CMakeLists.txt).
export BW_LARGE_TESTS=1
stages="release sanitize python s390x fuzz wasm"

# Everything the stages use, Debian package names; doc/DEVELOPING.md gives the same list.
packages="cmake g++ googletest libgtest-dev pkg-config libsndfile1-dev sndfile-programs ffmpeg g++-s390x-linux-gnu qemu-user clang libclang-rt-dev clang-format man-db python3 python3-scipy python3-dev python3-numpy python3-pytest pybind11-dev python3-soundfile python3-distributed parallel emscripten binaryen chromium nodejs"

say() { echo "run-all: $*"; }

for s in "$@"; do
  case " $stages " in
    *" $s "*) ;;
    *) say "no stage '$s'; the stages are: $stages" >&2; exit 2 ;;
  esac
done
[ $# -eq 0 ] || stages="$*"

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

logs=build/logs
mkdir -p "$logs"

# Durations as 41s or 3m05s.
span() {
  if [ "$1" -ge 60 ]; then printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); else printf '%ds' "$1"; fi
}

# Inside a stage: fd 3 is the terminal line, the log is standard output.
about() { printf '%s ... ' "$*" >&3; }
skip() { echo "$*" >"$logs/$name.skip"; exit 77; }
note() { printf '%s\n' "$*" >>"$logs/$name.note"; }

# Configures (with the options given) and builds one folder under build/.
build() {
  dir=$1
  shift
  cmake -S . -B "$dir" "$@"
  cmake --build "$dir" -j "$jobs"
}

# Runs a build folder's tests (further words go to ctest). Every stage must run tests: a build
# that found no GoogleTest fails here instead of passing. Notes the count and each skipped
# test with the reason it gave: a GoogleTest skip's message, or another test's last line of output.
runtests() {
  status=0
  dir=$1
  shift
  # Only this run's part of the stage's log: a stage may run tests twice (sanitize).
  from=$(($(wc -l <"$logs/$name.log") + 1))
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error "$@" || status=$?
  total=$(tail -n +"$from" "$logs/$name.log" | sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' | tail -n 1)
  tail -n +"$from" "$logs/$name.log" |
    sed -n '/^The following tests did not run:/,/^$/s/^[[:space:]]*[0-9]* - \([^ ]*\) (Skipped)$/\1/p' \
    >"$logs/$name.skipped.names"
  skipped=$(wc -l <"$logs/$name.skipped.names")
  note "${total:-no} tests, $((skipped)) skipped"
  while read -r t; do
    reason=$(awk -v t="$t" '
      $0 ~ "^[0-9]+/[0-9]+ Testing: " && $3 == t { on = 1; out = 0; next }
      !on { next }
      /^Output:$/ { out = 1; getline; next }
      /^<end of output>$/ { exit }
      out && skipline { print; exit }
      out && /: Skipped$/ { skipline = 1; next }
      out && NF { last = $0 }
      END { if (!skipline && last != "") print last }' "$dir/Testing/Temporary/LastTest.log")
    echo "$t: ${reason:-no reason given}" >>"$logs/$name.skipped"
  done <"$logs/$name.skipped.names"
  rm -f "$logs/$name.skipped.names"
  return "$status"
}

stage_release() {
  about "release build and tests in build/"
  build build -DCMAKE_BUILD_TYPE=Release
  runtests build
}

stage_sanitize() {
  about "the same tests under AddressSanitizer and UndefinedBehaviorSanitizer in build/sanitize/, and the runs in threads under ThreadSanitizer in build/tsan/"
  build build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBW_SANITIZE=ON
  runtests build/sanitize
  # clang's: GCC's ThreadSanitizer runs the resolvers of target_clones before it has started.
  CC=clang CXX=clang++ build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBW_SANITIZE_THREAD=ON -DBW_PEER_TESTS=OFF
  TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" runtests build/tsan -R '^(RunObject|CApiThreads|BatchThreads)\.'
}

# The module as the README installs it (its target python-install), into build/python-site,
# then its tests against the program built beside it. Debian's interpreter, where there is
# one: a python3 found first on the path may lack Debian's numpy and pytest.
stage_python() {
  about "the Python module: built in build/python/, installed into build/python-site/ by its README step, python/tests/ under pytest"
  py=/usr/bin/python3
  [ -x "$py" ] || py=$(command -v python3 || true)
  [ -n "$py" ] && "$py" -c 'import numpy, pytest' 2>/dev/null ||
    skip "python3 with numpy and pytest missing (packages python3-numpy python3-pytest)"
  rm -rf build/python-site
  build build/python -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBW_PYTHON=ON "-DPython3_EXECUTABLE=$py" \
    "-DBW_PYTHON_SITE=$PWD/build/python-site"
  cmake --build build/python -j "$jobs" --target python-install
  BW_PROGRAM=$PWD/build/python/brindlewhistle PYTHONPATH=$PWD/build/python-site PYTHONDONTWRITEBYTECODE=1 \
    "$py" -m pytest -p no:cacheprovider -q -rs python/tests
  note "$(sed -n 's/^=* *\([0-9][0-9]* passed.*\) in .*/\1/p' "$logs/$name.log" | tail -n 1 | sed 's/ *=*$//')"
}

stage_s390x() {
  about "big-endian host: cross-built for s390x, run under qemu-s390x in build/s390x/"
  command -v s390x-linux-gnu-g++ >/dev/null 2>&1 && command -v qemu-s390x >/dev/null 2>&1 ||
    skip "s390x-linux-gnu-g++ or qemu-s390x missing (packages g++-s390x-linux-gnu, qemu-user)"
  build build/s390x -DCMAKE_TOOLCHAIN_FILE=cmake/s390x.cmake -DCMAKE_BUILD_TYPE=Release
  # Under qemu-user a test process that forks was once seen to crash at its start (heap
  # corruption in the test, never again when run alone): a failed test runs once more, and
  # every test that needed it is named in the result.
  runtests build/s390x --repeat until-pass:2
  again=$(grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*[*]{3}(Failed|Exception)' "$logs/$name.log" |
    sed -E 's/^.*Test +#[0-9]+: ([^ ]+) .*/\1/' | sort -u | paste -s -d ' ' -)
  [ -z "$again" ] || note "passed when run again: $again"
}

stage_fuzz() {
  # Fifteen targets share the cores: about four minutes of fuzzing whatever their number.
  seconds=${BW_FUZZ_SECONDS:-$((jobs * 240 / 15))}
  [ -n "${BW_FUZZ_SECONDS:-}" ] || { [ "$seconds" -ge 10 ] || seconds=10; [ "$seconds" -le 60 ] || seconds=60; }
  about "fuzzing smoke check: building the targets with clang in build/fuzz/ (minutes), then every reader and the pipeline for ${seconds}s each, ${BW_FUZZ_JOBS:-$jobs} at a time"
  command -v clang++ >/dev/null 2>&1 || skip "clang++ missing (packages clang, libclang-rt-dev)"
  BW_FUZZ_JOBS=${BW_FUZZ_JOBS:-$jobs} ./fuzz/run.sh "$seconds"
  note "$(grep -c '^fuzz: .* ok,' "$logs/$name.log") targets"
}

# The CLI tests that cannot pass under node, with the reason: NODERAWFS takes file
# descriptors 0 to 2 for terminals, whatever they are, and a peak of memory is node's.
nodeskips="Failures.ADirectoryAsInputIsRefusedAtOpen: a directory as standard input is a terminal under NODERAWFS
Pipes.StandardStreamsThatAreRegularFilesAreSeekable: regular files as standard streams are terminals under NODERAWFS
Pipes.NamedFifos: a FIFO as standard stream is a terminal under NODERAWFS
OutputOpening.TheInputByAnyNameIsRefusedBeforeAnythingIsOpened: the input's own file as standard input and output is a terminal under NODERAWFS
HeaderRewrites.StandardOutputAtAnyOffset: a file as standard output, at an offset, is a terminal under NODERAWFS
HeaderRewrites.StandardInputPastItsStart: a file as standard input, past its start, is a terminal under NODERAWFS
CliMemory.ResampleTablesStaySmall: under node the peak is the engine's, and the module's heap grows in steps of megabytes
CliMemory.PeakDoesNotGrowWithTheInput: under node the peak is the engine's: 31 MiB more input to HCOM costs node 8 MiB more, at the test's bound, where the native program stays at 1.5 MiB"

stage_wasm() {
  about "WebAssembly: web/build.sh into build/wasm/ and build/site/, the CLI tests against node build/wasm/brindlewhistle.js (build/wasm-cli/), the page in headless Chromium"
  command -v emcmake >/dev/null 2>&1 || skip "emcmake missing (packages emscripten binaryen)"
  chromium=${BW_CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}
  [ -n "$chromium" ] || skip "chromium missing (package chromium, or BW_CHROMIUM)"
  command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || skip "node or npm missing (packages nodejs npm)"
  sh web/build.sh
  cmake -S . -B build/wasm-cli -DCMAKE_BUILD_TYPE=Release -DBW_PEER_TESTS=OFF \
    "-DBW_TEST_PROGRAM=node $PWD/build/wasm/brindlewhistle.js"
  cmake --build build/wasm-cli -j "$jobs" --target brindlewhistle cli_tests
  echo "$nodeskips" | sed 's/: .*//' | paste -s -d '|' >build/wasm-cli/skips
  runtests build/wasm-cli -L cli -E "^($(cat build/wasm-cli/skips))\$"
  echo "$nodeskips" >>"$logs/$name.skipped"
  note "$(echo "$nodeskips" | wc -l) left out under node"
  (cd tests/web && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund)
  BW_CHROMIUM=$chromium BW_SITE=build/site BW_NATIVE=build/wasm-cli/brindlewhistle node --test tests/web/page.test.mjs
  note "page: $(sed -n 's/^# pass //p' "$logs/$name.log" | tail -n 1) browser cases"
}

start=$(date +%s)
count=$(echo $stages | wc -w)
n=0 passed="" failed="" skippedstages=""
for name in $stages; do
  n=$((n + 1))
  log=$logs/$name.log
  rm -f "$log" "$logs/$name.note" "$logs/$name.skip" "$logs/$name.skipped"
  printf 'run-all: %d/%d %s: ' "$n" "$count" "$name"
  t0=$(date +%s)
  set +e
  ( set -e; "stage_$name" ) 3>&1 >"$log" 2>&1
  status=$?
  set -e
  took=$(span $(($(date +%s) - t0)))
  details=""
  [ ! -f "$logs/$name.note" ] || details=": $(paste -s -d ';' "$logs/$name.note" | sed 's/;/, /g')"
  if [ "$status" -eq 77 ]; then
    echo "skipped: $(cat "$logs/$name.skip")"
    skippedstages="$skippedstages $name"
  elif [ "$status" -eq 0 ]; then
    echo "passed in $took$details"
    passed="$passed $name"
  else
    echo "FAILED in $took$details; the whole log is $log"
    failed="$failed $name"
    # The failing tests when there are any, else the end of the log.
    if grep -q '^The following tests FAILED:' "$log"; then
      sed -n '/^The following tests FAILED:/,/^$/s/^[[:space:]]*\([0-9][0-9]* - .*\)$/run-all:   failed \1/p' "$log"
    else
      tail -n 15 "$log" | sed 's/^/run-all:   /'
    fi
  fi
  [ ! -f "$logs/$name.skipped" ] || sed 's/^/run-all:   skipped /' "$logs/$name.skipped"
done

summary="$(echo $passed | wc -w) passed"
[ -z "$skippedstages" ] || summary="$summary, skipped:$skippedstages"
[ -z "$failed" ] || summary="$summary, FAILED:$failed"
say "done in $(span $(($(date +%s) - start))): $summary; logs in $logs/"
[ -z "$failed" ]

#!/bin/sh
# Runs one of the README's recipes for converting an archive on a few generated files, then
# checks that every WAV has its Sun audio file beside it, equal to a run of its own:
# xargs, or GNU parallel with this machine alone as its list of machines (-S :).
#   archive_recipe.sh README xargs|parallel PROGRAM [EMULATOR ...]
set -eu
readme=$1
recipe=$2
shift 2
if [ "$recipe" = parallel ] && ! command -v parallel >/dev/null 2>&1; then
  echo "GNU parallel is not installed (package parallel)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/archive"
# The recipe calls the program by name: a wrapper on the path runs the built one.
{
  echo '#!/bin/sh'
  printf 'exec'
  for word in "$@"; do printf " '%s'" "$word"; done
  echo ' "$@"'
} > "$work/bin/brindlewhistle"
chmod +x "$work/bin/brindlewhistle"
PATH="$work/bin:$PATH"
export PATH

# The indented block that starts with find and runs the recipe's program; parallel's list of
# machines becomes this one alone.
awk -v word="$recipe -0" '
     /^    / { block = block substr($0, 5) "\n"; next }
     { if (index(block, "find ") == 1 && index(block, word)) { printf "%s", block; exit } block = "" }
     END { if (index(block, "find ") == 1 && index(block, word)) printf "%s", block }' "$readme" |
  sed 's/--sshlogin [^ ]*/--sshlogin :/' > "$work/recipe.sh"
grep -q "$recipe -0" "$work/recipe.sh" || { echo "no $recipe recipe found in $readme" >&2; exit 1; }

# Files of several lengths, rates and channel counts, in nested folders, under awkward names.
cd "$work/archive"
mkdir -p "tape 1/side a" "tape 2"
i=0
for name in "tape 1/first.wav" "tape 1/side a/it's.wav" "tape 2/two  blanks.wav" "tape 2/last.wav" "top.wav"; do
  i=$((i + 1))
  head -c $((i * 7001)) /dev/urandom > "$work/noise.sw"
  brindlewhistle -r $((8000 * i)) -c $((i % 2 + 1)) "$work/noise.sw" "$name"
done
printf 'not a sound file' > "tape 2/readme.txt"
# A WAV that is refused: the recipe names it, and no Sun audio file is left beside it.
printf 'RIFF0000WAVEjunk' > "tape 2/broken.wav"

status=0
HOME=$work sh "$work/recipe.sh" 2> "$work/errors" || status=$?
# xargs exits 123 when a command failed, parallel with the number of the jobs that failed.
expected=123
[ "$recipe" = xargs ] || expected=1
[ "$status" -eq "$expected" ] || { echo "recipe exited $status, expected $expected for the refused file" >&2; cat "$work/errors" >&2; exit 1; }
# xargs's line after the program's, parallel's --tag before it.
named="^failed: ./tape 2/broken.wav\$"
[ "$recipe" = xargs ] || named="^./tape 2/broken.wav	"
grep -q "$named" "$work/errors" || { echo "the refused file is not named:" >&2; cat "$work/errors" >&2; exit 1; }
[ ! -e "tape 2/broken.au" ] || { echo "the refused file left an output" >&2; exit 1; }
rm "tape 2/broken.wav"

count=0
find . -type f -name '*.wav' > "$work/list"
while IFS= read -r wav; do
  au=${wav%.wav}.au
  [ -f "$au" ] || { echo "missing: $au" >&2; exit 1; }
  brindlewhistle "$wav" "$work/ref.au"
  cmp "$au" "$work/ref.au" || { echo "differs: $au" >&2; exit 1; }
  count=$((count + 1))
done < "$work/list"
[ "$count" -eq 5 ] || { echo "converted $count files, expected 5" >&2; exit 1; }
[ "$(find . -type f -name '*.au' | wc -l)" -eq 5 ] || { echo "stray outputs" >&2; exit 1; }
echo "archive recipe ($recipe): $count files converted"

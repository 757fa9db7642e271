#!/bin/sh
# Runs the README's one-machine recipe for converting an archive on a few generated files,
# then checks that every WAV has its Sun audio file beside it, equal to a run of its own.
#   archive_recipe.sh README PROGRAM [EMULATOR ...]
set -eu
readme=$1
shift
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

# The first indented block of the section is the recipe.
awk '/^## Converting a whole archive/ { on = 1; next }
     on && /^## / { exit }
     on && /^    / { print substr($0, 5); started = 1; next }
     on && started { exit }' "$readme" > "$work/recipe.sh"
grep -q 'xargs -0' "$work/recipe.sh" || { echo "no recipe found in $readme" >&2; exit 1; }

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
sh "$work/recipe.sh" 2> "$work/errors" || status=$?
[ "$status" -eq 123 ] || { echo "recipe exited $status, expected 123 for the refused file" >&2; exit 1; }
grep -qx "failed: ./tape 2/broken.wav" "$work/errors" || { echo "the refused file is not named:" >&2; cat "$work/errors" >&2; exit 1; }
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
echo "archive recipe: $count files converted"

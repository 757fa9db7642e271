#!/bin/sh
# The installed library: cmake --install into a temporary prefix, then examples/bwcopy.c built
# against that tree with pkg-config and with CMake's find_package (the shared library and the
# archive), each run on a file made by the program. Every build lists the same info and
# makes the same copy, which the program decodes to the original's samples. The shared
# library shows nothing but bw_* to the dynamic linker.
#   installed_library.sh SOURCE_DIR BUILD_DIR PROGRAM
set -eu
src=$1
build=$2
program=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
pcdir=$(dirname "$(find "$prefix" -name brindlewhistle.pc)")
for f in include/brindlewhistle.h; do
  test -f "$prefix/$f" || { echo "not installed: $f"; exit 1; }
done
export PKG_CONFIG_PATH="$pcdir"
libdir=$(pkg-config --variable=libdir brindlewhistle)
test -f "$libdir/libbrindlewhistle.a" || { echo "no archive in $libdir"; exit 1; }
others=$(nm -D --defined-only "$libdir/libbrindlewhistle.so" | awk '$3 !~ /^bw_/ {print $3}')
test -z "$others" || { echo "the shared library exports more than bw_*: $others"; exit 1; }

"$program" -r 11025 -c 2 "$src/examples/tone.sw" "$tmp/tone.aiff"
"$program" "$tmp/tone.aiff" -l -s "$tmp/tone.raw"

# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror "$src/examples/bwcopy.c" $(pkg-config --cflags --libs brindlewhistle) \
  -Wl,-rpath,"$libdir" -o "$tmp/bwcopy-pc"
for kind in shared static; do
  static=OFF
  [ $kind = static ] && static=ON
  cmake -S "$src/examples" -B "$tmp/cmake-$kind" -DCMAKE_PREFIX_PATH="$prefix" -DBWCOPY_STATIC=$static \
    -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >/dev/null
  cmake --build "$tmp/cmake-$kind" >/dev/null
  cp "$tmp/cmake-$kind/bwcopy" "$tmp/bwcopy-$kind"
done

for kind in pc shared static; do
  (cd "$tmp" && ./bwcopy-$kind tone.aiff copy-$kind.wav > info-$kind.txt)
  "$program" "$tmp/copy-$kind.wav" -l -s "$tmp/back-$kind.raw"
  cmp "$tmp/tone.raw" "$tmp/back-$kind.raw" || { echo "bwcopy-$kind: the copy holds other samples"; exit 1; }
  cmp "$tmp/info-pc.txt" "$tmp/info-$kind.txt"
done
# A C++ program whose own templates are those the archive uses links it and runs.
cat > "$tmp/user.cpp" <<'EOF'
#include <brindlewhistle.h>
#include <string>
#include <vector>
int main(int argc, char** argv)
{
    std::vector<std::string> words(argv, argv + argc);
    bw_file* f = nullptr;
    bw_status s = bw_open_read(&f, words.at(1).c_str(), nullptr);
    bw_close(f);
    return s == BW_OK ? 0 : 1;
}
EOF
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Wextra -Werror $(pkg-config --cflags brindlewhistle) "$tmp/user.cpp" "$libdir/libbrindlewhistle.a" \
  -o "$tmp/user-static"
"$tmp/user-static" "$tmp/tone.aiff" || { echo "a C++ program linked with the archive cannot read"; exit 1; }
expected="tone.aiff: aiff, 11025 Hz, 2 channels, $(($(wc -c < "$src/examples/tone.sw") / 4)) frames stated"
[ "$(cat "$tmp/info-pc.txt")" = "$expected" ] || { echo "listed: $(cat "$tmp/info-pc.txt"); expected: $expected"; exit 1; }
echo "installed library: built and run with pkg-config and CMake (shared and static), and linked into C++"

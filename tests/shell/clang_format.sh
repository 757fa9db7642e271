#!/bin/sh
# The C++ sources keep the style of .clang-format: clang-format would change nothing.
# The style is tuned to clang-format 14; another version lays some lines out otherwise, so
# the check is skipped (status 77) there and where clang-format is missing.
#   clang_format.sh SOURCE_DIR [CLANG_FORMAT]
set -eu
cd "$1"
program=${2:-clang-format}
if ! command -v "$program" >/dev/null 2>&1; then
  echo "clang-format is not installed (Debian package clang-format)"
  exit 77
fi
version=$("$program" --version | sed -n 's/.*clang-format version \([0-9]*\)\..*/\1/p')
if [ "$version" != 14 ]; then
  echo "clang-format ${version:-of unknown version} is not 14, the version the style is tuned to"
  exit 77
fi
find src tests fuzz python \( -name '*.cpp' -o -name '*.h' \) -print | sort |
  xargs "$program" --dry-run -Werror --style=file

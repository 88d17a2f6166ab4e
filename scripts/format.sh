#!/bin/sh
# Formats the C++ sources with the committed .clang-format. With --check it
# changes nothing and fails when any file would change.
set -eu
cd "$(dirname "$0")/.."
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    files=$(git ls-files '*.cpp' '*.h')
else
    files=$(find . \( -path './build*' -o -name node_modules \) -prune -o \( -name '*.cpp' -o -name '*.h' \) -print)
fi
# shellcheck disable=SC2086
if [ "${1:-}" = --check ]; then
    exec clang-format --dry-run --Werror $files
fi
exec clang-format -i $files

#!/bin/sh
# Runs clang-tidy (the committed .clang-tidy) over the program's own sources,
# with the compile commands of a configured build; fails on any finding.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${ZAFRELA_BUILD:-$root/build}}
exec run-clang-tidy -quiet -p "$build" -j"${ZAFRELA_JOBS:-$(nproc)}" \
    "$root/(platform|app|storage|vault|browser|desktop|sync)/[^/]*\.cpp"

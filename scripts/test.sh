#!/bin/sh
# Set-up and build as for running, then every test. Under CI=true the build
# treats warnings as errors and ctest also runs the tidy check (and the
# format check once ZAFRELA_FORMAT_CHECK=ON).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZAFRELA_BUILD:-$root/build}
if [ "${CI:-}" = true ]; then
    "$root/scripts/setup.sh" -DZAFRELA_WERROR=ON -DZAFRELA_TIDY_CHECK=ON \
        "-DZAFRELA_FORMAT_CHECK=${ZAFRELA_FORMAT_CHECK:-OFF}"
else
    "$root/scripts/setup.sh"
fi
cd "$build"
ctest --output-on-failure -j"${ZAFRELA_JOBS:-$(nproc)}"

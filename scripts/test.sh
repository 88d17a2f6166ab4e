#!/bin/sh
# Set-up and build as for running, then every test. Under CI=true the build
# treats warnings as errors, ctest also runs the tidy and format checks, and
# the core library's tests run once more on the sanitizer build.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZAFRELA_BUILD:-$root/build}
if [ "${CI:-}" = true ]; then
    "$root/scripts/setup.sh" -DZAFRELA_WERROR=ON -DZAFRELA_TIDY_CHECK=ON \
        "-DZAFRELA_FORMAT_CHECK=${ZAFRELA_FORMAT_CHECK:-ON}"
else
    "$root/scripts/setup.sh"
fi
cd "$build"
ctest --output-on-failure -j"${ZAFRELA_JOBS:-$(nproc)}"
if [ "${CI:-}" = true ]; then
    ZAFRELA_SANITIZE_SCOPE=core "$root/scripts/sanitize.sh"
fi

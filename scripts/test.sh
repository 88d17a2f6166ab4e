#!/bin/sh
# Set-up and build as for running, then every test.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZAFRELA_BUILD:-$root/build}
"$root/scripts/setup.sh"
cd "$build"
ctest --output-on-failure -j"$(nproc)"

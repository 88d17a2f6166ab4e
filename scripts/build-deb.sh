#!/bin/sh
# Builds the Debian package from a clean release build in build-deb/ (or
# $ZAFRELA_DEB_BUILD) and prints its path: zafrela_<version>_amd64.deb.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZAFRELA_DEB_BUILD:-$root/build-deb}

ZAFRELA_SETUP_ONLY=1 "$root/scripts/setup.sh"

# Debian's hardening and optimisation flags, as a distribution build has them.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
eval "$(dpkg-buildflags --export=sh)"
# CMake reads no CPPFLAGS (the fortify level is there).
export CXXFLAGS="$CPPFLAGS $CXXFLAGS"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DZAFRELA_TESTS=OFF -DZAFRELA_BENCH=OFF -DZAFRELA_FUZZ=OFF
cmake --build "$build" -j"${ZAFRELA_JOBS:-$(nproc)}"
(cd "$build" && cpack -G DEB)
ls "$build"/zafrela_*.deb

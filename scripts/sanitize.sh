#!/bin/sh
# The same set-up, then every test on a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/). CI runs it after the tests. The
# engine's, relay's and packaging tests run no program code and are left out.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZAFRELA_ASAN_BUILD:-$root/build-asan}
ZAFRELA_BUILD="$build" "$root/scripts/setup.sh" -DCMAKE_BUILD_TYPE=Debug -DZAFRELA_BENCH=OFF \
    "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-omit-frame-pointer" \
    "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined"
cd "$build"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    ctest --output-on-failure -j"${ZAFRELA_JOBS:-$(nproc)}" \
    -E '^(engine|relay|passkey_relying_party_node|package_deb|tidy|format)$'

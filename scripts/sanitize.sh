#!/bin/sh
# The same set-up, then every test on a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/). The engine's, relay's, browser's
# and packaging tests run no program code and are left out. With
# ZAFRELA_SANITIZE_SCOPE=core (as CI runs it, to stay short on two cores) only
# the core library's test programs are built and run.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZAFRELA_ASAN_BUILD:-$root/build-asan}
ui=ON
[ "${ZAFRELA_SANITIZE_SCOPE:-all}" = core ] && ui=OFF
ZAFRELA_BUILD="$build" "$root/scripts/setup.sh" -DCMAKE_BUILD_TYPE=Debug -DZAFRELA_BENCH=OFF \
    "-DZAFRELA_UI_TESTS=$ui" \
    "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-omit-frame-pointer" \
    "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined"
cd "$build"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    ctest --output-on-failure -j"${ZAFRELA_JOBS:-$(nproc)}" \
    -E '^(engine_.*|relay|passkey_relying_party_node|package_deb|tidy|format|browser_host|desktop_helpers|browser_extension_.*)$'

#!/bin/sh
# The same set-up, then every test on a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/). The engine's, relay's, browser's
# and packaging tests run no program code and are left out. With
# ZAFRELA_SANITIZE_SCOPE=core (as CI runs it, to stay short on two cores) only
# the core library's test programs and what they run are built, and run.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZAFRELA_ASAN_BUILD:-$root/build-asan}
jobs=${ZAFRELA_JOBS:-$(nproc)}
set -- -DCMAKE_BUILD_TYPE=Debug -DZAFRELA_BENCH=OFF \
    "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-omit-frame-pointer" \
    "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined"
# Left out: tests that run no program code of ours.
skip='engine_.*|phone_.*|python_lint|relay|passkey_relying_party_node|package_deb|tidy|format|browser_host|desktop_helpers|browser_extension_.*'
if [ "${ZAFRELA_SANITIZE_SCOPE:-all}" = core ]; then
    # The program itself is not built in this scope.
    skip="$skip|program_.*"
    ZAFRELA_SETUP_ONLY=1 "$root/scripts/setup.sh"
    cmake -S "$root" -B "$build" "$@" -DZAFRELA_UI_TESTS=OFF
    cmake --build "$build" -j"$jobs" --target zafrela_core_tests
else
    ZAFRELA_BUILD="$build" "$root/scripts/setup.sh" "$@" -DZAFRELA_UI_TESTS=ON
fi
cd "$build"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:max_free_fill_size=1048576} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    ctest --output-on-failure -j"$jobs" \
    -E "^($skip)\$"

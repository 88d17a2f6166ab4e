#!/bin/sh
# Set-up, build, then start Zafrela. Without a display it says so and makes
# a screenshot of the window under Xvfb instead.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZAFRELA_BUILD:-$root/build}
"$root/scripts/setup.sh"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    shot="$build/zafrela-smoke.png"
    echo "No display found: starting Zafrela once under Xvfb instead."
    xvfb-run -a -s "-screen 0 1600x1000x24" "$build/zafrela" --smoke-test --screenshot "$shot"
    echo "Screenshot of the window: $shot"
    exit 0
fi
exec "$build/zafrela" "$@"

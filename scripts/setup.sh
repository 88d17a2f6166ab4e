#!/bin/sh
# Installs from Debian 12 whatever Zafrela still needs (nothing when all is
# there), then configures and builds it in build/ (or $ZAFRELA_BUILD).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZAFRELA_BUILD:-$root/build}

packages="g++ cmake make pkg-config qt6-base-dev qt6-translations-l10n libgl-dev libsodium-dev zlib1g-dev libssl-dev
python3 python3-venv python3-nacl python3-cryptography python3-defusedxml python3-pykeepass
python3-argon2 python3-pycryptodome keepassxc
python3-pytest python3-hypothesis python3-fido2 publicsuffix xvfb xauth x11-utils xdotool trayer oathtool
libxcb1-dev python3-xlib python3-secretstorage python3-dbus python3-gi dbus gnome-keyring
chromium firefox-esr openssl
clang libclang-rt-14-dev clang-format clang-tidy
librsvg2-bin dpkg-dev lintian desktop-file-utils appstream shared-mime-info file"
# Node may already come from elsewhere (with its own npm): only add Debian's when missing.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    packages="$packages nodejs npm"
fi

missing=""
for package in $packages; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $package"
    fi
done
if [ -n "$missing" ]; then
    echo "Installing:$missing"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update
    # shellcheck disable=SC2086
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
fi

# The relay's and the tests' npm packages, exactly as locked; again only when the lock changed.
for lock in "$root"/relay/package-lock.json "$root"/tests/*/package-lock.json; do
    [ -f "$lock" ] || continue
    dir=$(dirname "$lock")
    if [ ! -f "$dir/node_modules/.package-lock.json" ] || [ "$lock" -nt "$dir/node_modules/.package-lock.json" ]; then
        (cd "$dir" && npm ci --no-audit --no-fund)
    fi
done

[ -z "${ZAFRELA_SETUP_ONLY:-}" ] || exit 0

# Extra arguments go to cmake (the sanitizer build passes its flags).
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$build" -j"${ZAFRELA_JOBS:-$(nproc)}"

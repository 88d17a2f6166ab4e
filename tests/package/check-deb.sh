#!/bin/sh
# check-deb.sh BUILD_DIR | PACKAGE.deb
# Checks the Debian package with Debian's own tools: lintian (no error, no
# warning that is not overridden), desktop-file-validate, appstreamcli and
# update-mime-database on its files, and what it holds and depends on.
# Given a build directory, packages it first (cpack, into a temporary folder).
set -eu
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zafrela-deb.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
fail() { echo "FAIL: $*" >&2; exit 1; }

if [ -d "$1" ]; then
    cpack --config "$1/CPackConfig.cmake" -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1 \
        || { cat "$tmp/cpack.log"; fail "cpack"; }
    deb=$(ls "$tmp"/out/zafrela_*.deb)
else
    deb=$1
fi
echo "Package: $deb"

lintian --pedantic --display-info --display-experimental --fail-on error,warning "$deb" >"$tmp/lintian.log" 2>&1 \
    || { cat "$tmp/lintian.log"; fail "lintian"; }
grep -v '^running with root privileges' "$tmp/lintian.log" || true

dpkg-deb -x "$deb" "$tmp/root"
dpkg-deb -f "$deb" Depends >"$tmp/depends"
share=$tmp/root/usr/share
desktop-file-validate "$share/applications/zafrela.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$share"/metainfo/*.metainfo.xml || fail "appstreamcli validate"

# The newest release named in the metainfo is this package's version.
version=$(dpkg-deb -f "$deb" Version)
grep -q "<release version=\"${version%-*}\"" "$share"/metainfo/*.metainfo.xml \
    || fail "the metainfo has no release $version"

# A file manager knows a vault by its name and by its first bytes.
cp -r "$share/mime" "$tmp/mime"
XDG_DATA_DIRS=$tmp update-mime-database "$tmp/mime" 2>"$tmp/mime.log"
[ ! -s "$tmp/mime.log" ] || { cat "$tmp/mime.log"; fail "update-mime-database"; }
grep -q '^50:application/x-kovault:\*\.kovault$' "$tmp/mime/globs2" || fail "no *.kovault glob"
/usr/bin/python3 -c 'import sys; sys.exit(b"KOVRA\r\n\x1a" not in open(sys.argv[1], "rb").read())' "$tmp/mime/magic" \
    || fail "no KOVRA magic"
grep -q 'MimeType=application/x-kovault;' "$share/applications/zafrela.desktop" || fail "no MimeType"

# What the package must hold, and the interpreter it must not: postinst
# makes that one on the machine.
for path in usr/bin/zafrela usr/lib/zafrela/zafrela usr/lib/zafrela/zafrela.ico \
            usr/lib/zafrela/bridge/native_crypto.py usr/lib/zafrela/bridge/organizer_tools.py \
            usr/share/icons/hicolor/scalable/apps/zafrela.svg usr/share/icons/hicolor/48x48/apps/zafrela.png \
            usr/share/icons/hicolor/256x256/apps/zafrela.png usr/share/mime/packages/zafrela.xml \
            usr/share/man/man1/zafrela.1.gz usr/share/doc/zafrela/copyright \
            usr/lib/zafrela/browser-extension/manifest.json etc/chromium/native-messaging-hosts/com.brandolix.zafrela.json \
            etc/opt/chrome/native-messaging-hosts/com.brandolix.zafrela.json \
            etc/opt/edge/native-messaging-hosts/com.brandolix.zafrela.json \
            usr/lib/mozilla/native-messaging-hosts/com.brandolix.zafrela.json; do
    [ -e "$tmp/root/$path" ] || fail "missing $path"
done
[ ! -e "$tmp/root/usr/lib/zafrela/python" ] || fail "the package ships an interpreter"
grep -q 'exec "/usr/lib/zafrela/zafrela"' "$tmp/root/usr/bin/zafrela" || fail "launcher does not start /usr/lib/zafrela/zafrela"
# The browsers exec the host's launcher: it must start the installed interpreter itself.
[ "$(head -n 1 "$tmp/root/usr/lib/zafrela/bridge/zafrela-browser-host")" = "#!/usr/lib/zafrela/python/bin/python3 -I" ] \
    || fail "the browser host does not start /usr/lib/zafrela/python/bin/python3"
grep -q '"path": "/usr/lib/zafrela/bridge/zafrela-browser-host"' \
    "$tmp/root/etc/chromium/native-messaging-hosts/com.brandolix.zafrela.json" || fail "the Chromium manifest names another host"
for size in 16 48 256; do
    file "$share/icons/hicolor/${size}x${size}/apps/zafrela.png" | grep -q "$size x $size" \
        || fail "icon ${size}x$size has the wrong size"
done

# Libraries found in the binaries, and the engine's Python packages.
for dependency in libqt6widgets6 libsodium23 libssl3 python3 python3-venv python3-nacl python3-defusedxml; do
    tr ',' '\n' <"$tmp/depends" | grep -q "^ *$dependency\( \|$\)" || fail "Depends lacks $dependency"
done
echo "The package passes lintian, desktop-file-validate, appstreamcli and update-mime-database."

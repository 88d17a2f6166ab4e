#!/bin/sh
# check-deb.sh --build DIR | PACKAGES.changes
# Checks the Debian packages with Debian's own tools: lintian on the source
# and every binary package (no error, no warning that is not overridden),
# desktop-file-validate, appstreamcli and update-mime-database on their
# files, and what each holds and depends on. With --build, builds them
# first into DIR (scripts/build-deb.sh: dpkg-buildpackage).
set -eu
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zafrela-deb.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
fail() { echo "FAIL: $*" >&2; exit 1; }
root=$(cd "$(dirname "$0")/../.." && pwd)

if [ "$1" = --build ]; then
    ZAFRELA_DEB_BUILD=$2 "$root/scripts/build-deb.sh" >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; fail "build-deb.sh"; }
    changes=$(ls "$2"/zafrela_*.changes)
else
    changes=$1
fi
dir=$(dirname "$changes")
deb=$(ls "$dir"/zafrela_*.deb)
chromium=$(ls "$dir"/webext-zafrela-chromium_*_all.deb)
firefox=$(ls "$dir"/webext-zafrela-firefox_*_all.deb)
echo "Packages: $changes"
for file in "$dir"/zafrela_*.dsc "$dir"/zafrela-dbgsym_*.deb; do
    [ -f "$file" ] || fail "no $file"
done

lintian --pedantic --display-info --display-experimental --fail-on error,warning "$changes" >"$tmp/lintian.log" 2>&1 \
    || { cat "$tmp/lintian.log"; fail "lintian"; }
grep -v '^running with root privileges' "$tmp/lintian.log" || true

dpkg-deb -x "$deb" "$tmp/root"
dpkg-deb -f "$deb" Depends >"$tmp/depends"
share=$tmp/root/usr/share
desktop-file-validate "$share/applications/com.brandolix.zafrela.desktop" || fail "desktop-file-validate"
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
grep -q 'MimeType=application/x-kovault;' "$share/applications/com.brandolix.zafrela.desktop" || fail "no MimeType"
grep -qx 'Exec=zafrela %f' "$share/applications/com.brandolix.zafrela.desktop" || fail "Exec is not zafrela %f"
grep -q '<launchable type="desktop-id">com.brandolix.zafrela.desktop</launchable>' "$share"/metainfo/*.metainfo.xml \
    || fail "the metainfo names another desktop entry"

# What the package must hold: the program in /usr/lib/zafrela, the files
# of every architecture in /usr/share/zafrela, and not the interpreter,
# which postinst makes on the machine.
for path in usr/bin/zafrela usr/lib/zafrela/zafrela usr/share/zafrela/zafrela.ico \
            usr/share/zafrela/bridge/native_crypto.py usr/share/zafrela/bridge/organizer_tools.py \
            usr/share/zafrela/bridge/browser_host.py usr/share/zafrela/browser-extension/manifest.json \
            usr/share/icons/hicolor/scalable/apps/zafrela.svg usr/share/icons/hicolor/48x48/apps/zafrela.png \
            usr/share/icons/hicolor/256x256/apps/zafrela.png usr/share/mime/packages/zafrela.xml \
            usr/share/man/man1/zafrela.1.gz usr/share/doc/zafrela/copyright usr/share/doc/zafrela/changelog.Debian.gz \
            etc/chromium/native-messaging-hosts/com.brandolix.zafrela.json \
            etc/opt/chrome/native-messaging-hosts/com.brandolix.zafrela.json \
            etc/opt/edge/native-messaging-hosts/com.brandolix.zafrela.json \
            usr/lib/mozilla/native-messaging-hosts/com.brandolix.zafrela.json; do
    [ -e "$tmp/root/$path" ] || fail "missing $path"
done
[ ! -e "$tmp/root/usr/lib/zafrela/python" ] || fail "the package ships an interpreter"
# Nothing but programs in /usr/lib/zafrela, and the engine's native library.
[ "$(ls "$tmp/root/usr/lib/zafrela")" = "$(printf 'libzafrela-engine.so\nzafrela\nzafrela-browser-host')" ] \
    || fail "/usr/lib/zafrela holds more than the program, the browser host and the engine's library: $(ls "$tmp/root/usr/lib/zafrela")"
grep -q 'exec "/usr/lib/zafrela/zafrela"' "$tmp/root/usr/bin/zafrela" || fail "launcher does not start /usr/lib/zafrela/zafrela"
# The browsers exec the host's launcher: it must start the installed
# interpreter itself, on the scripts in /usr/share/zafrela.
host=$tmp/root/usr/lib/zafrela/zafrela-browser-host
[ "$(head -n 1 "$host")" = "#!/usr/lib/zafrela/python/bin/python3 -I" ] \
    || fail "the browser host does not start /usr/lib/zafrela/python/bin/python3"
grep -q "sys.path.insert(0, '/usr/share/zafrela/bridge')" "$host" || fail "the browser host looks elsewhere for its script"
for manifest in etc/chromium etc/opt/chrome etc/opt/edge usr/lib/mozilla; do
    grep -q '"path": "/usr/lib/zafrela/zafrela-browser-host"' "$tmp/root/$manifest/native-messaging-hosts/com.brandolix.zafrela.json" \
        || fail "the $manifest manifest names another host"
done
# Only Debian's own conffiles mechanism: every file under /etc is one.
dpkg-deb -e "$deb" "$tmp/control"
[ "$(sort "$tmp/control/conffiles")" = "$(cd "$tmp/root" && find etc -type f | sed 's|^|/|' | sort)" ] \
    || fail "conffiles differ from the files under /etc"
for size in 16 48 256; do
    file "$share/icons/hicolor/${size}x${size}/apps/zafrela.png" | grep -q "$size x $size" \
        || fail "icon ${size}x$size has the wrong size"
done

# Libraries found in the binaries, and the engine's Python packages and libdeflate (which it loads).
for dependency in libqt6widgets6 libsodium23 libqrencode4 libssl3 libsimdjson14 libisal2 libdeflate0 python3 python3-venv \
                  python3-nacl python3-defusedxml; do
    tr ',' '\n' <"$tmp/depends" | grep -q "^ *$dependency\( \|$\)" || fail "Depends lacks $dependency"
done

# The extension packages: the extension of the main package, linked where
# each browser looks, under the id each browser gives it; nothing else but
# Chromium's join of the extension folders and Debian's documents.
extension_id() {
    python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["browser_specific_settings"]["gecko"]["id"])' "$1"
}
gecko=$(extension_id "$share/zafrela/browser-extension/manifest.json")
check_webext() {
    package=$1 link=$2 extra=$3 browser=$4
    # Unpacked over the main package, as dpkg installs them.
    cp -a "$tmp/root" "$tmp/$browser"
    dpkg-deb -x "$package" "$tmp/$browser"
    [ "$(readlink -m "$tmp/$browser/$link")" = "$tmp/$browser/usr/share/zafrela/browser-extension" ] \
        && [ -f "$tmp/$browser/$link/manifest.json" ] \
        || fail "$browser: $link does not lead to /usr/share/zafrela/browser-extension"
    expected=$(printf '%s\n' "/$link" ${extra:+"/$extra"} /usr/share/doc/webext-zafrela-$browser/copyright \
               /usr/share/doc/webext-zafrela-$browser/changelog.Debian.gz | sort)
    [ "$(dpkg-deb -c "$package" | grep -v '^d' | sed 's|.* \./|/|; s| -> .*||' | sort)" = "$expected" ] \
        || fail "webext-zafrela-$browser holds: $(dpkg-deb -c "$package")"
    depends=$(dpkg-deb -f "$package" Depends)
    echo "$depends" | grep -q "zafrela (>= $version)" || fail "webext-zafrela-$browser does not depend on zafrela $version"
    dpkg-deb -f "$package" Enhances | grep -q "$browser" || fail "webext-zafrela-$browser enhances no $browser"
}
check_webext "$chromium" usr/share/chromium/extensions/zafrela etc/chromium.d/webext-zafrela chromium
check_webext "$firefox" "usr/share/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}/$gecko" "" firefox
# The native-messaging manifests admit exactly these extensions.
grep -q "\"$gecko\"" "$tmp/root/usr/lib/mozilla/native-messaging-hosts/com.brandolix.zafrela.json" \
    || fail "the Firefox host manifest admits another extension"
echo "The packages pass lintian, desktop-file-validate, appstreamcli and update-mime-database."

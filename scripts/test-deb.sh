#!/bin/sh
# test-deb.sh [PACKAGES-FOLDER]
# The packages on a fresh Debian 12: a minimal system made with debootstrap
# (kept as a tarball in build-deb/test/ for the next run, with apt's
# downloads), where
#  - `apt-get install ./zafrela_*.deb` pulls every dependency and the
#    program starts with nothing else installed;
#  - under xvfb-run, `zafrela --smoke-test --screenshot` gives the window and
#    a vault made in the installed program's window opens again;
#  - the file manager's databases know .kovault files;
#  - an update of Debian's python3 remakes the engine interpreter;
#  - with Debian's chromium and firefox-esr and uBlock Origin's webext
#    packages beside ours, both browsers have the extension with brand-new
#    profiles and no flag naming it, a Firefox profile made before has it
#    too, and a fill on a page of the test's own on https://localhost
#    reaches Zafrela's confirmation and puts the password in the field;
#    `apt-get purge` of the extension packages takes it from both browsers;
#  - `apt-get remove` leaves nothing of ours but the package's conffiles
#    (dpkg keeps them until a purge), `apt-get purge` takes those too and
#    leaves the user's vault alone.
# Needs root, debootstrap and the Debian mirror; takes a few minutes.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
work=${ZAFRELA_DEB_TEST_DIR:-$root/build-deb/test}
mirror=${ZAFRELA_DEBIAN_MIRROR:-http://deb.debian.org/debian}
security=${ZAFRELA_DEBIAN_SECURITY:-http://deb.debian.org/debian-security}

if [ $# -gt 0 ]; then
    packages=$(cd "$1" && pwd)
else
    "$root/scripts/build-deb.sh"
    packages=${ZAFRELA_DEB_BUILD:-$root/build-deb}
fi
deb=$(ls "$packages"/zafrela_*_*.deb | tail -n1)
webext_chromium=$(ls "$packages"/webext-zafrela-chromium_*_all.deb | tail -n1)
webext_firefox=$(ls "$packages"/webext-zafrela-firefox_*_all.deb | tail -n1)
[ "$(id -u)" -eq 0 ] || { echo "test-deb.sh needs root (debootstrap, chroot)" >&2; exit 1; }
command -v debootstrap >/dev/null || env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends debootstrap

mkdir -p "$work"
base=$work/bookworm-minbase.tar
system=$work/system
fail() {
    echo "FAIL: $*" >&2
    # The browsers' user's logs and the site's requests, for a look after the run.
    if [ -d "${system:-}/home/navegante" ]; then
        rm -rf "$work/navegante"; mkdir -p "$work/navegante"
        cp -r "$system/home/navegante"/*.log "$system/home/navegante/sitio" "$work/navegante/" 2>/dev/null || true
        for profile in "$system/home/navegante/perfiles"/*; do
            mkdir -p "$work/navegante/$(basename "$profile")"
            cp "$profile/Default/Preferences" "$profile/Default/Secure Preferences" "$profile/extensions.json" \
               "$work/navegante/$(basename "$profile")/" 2>/dev/null || true
        done
    fi
    exit 1
}
cleanup() {
    for mount in proc dev/shm var/cache/apt/archives; do
        if mountpoint -q "$system/$mount"; then umount "$system/$mount"; fi
    done
    # Never remove a tree that still has something mounted in it.
    if ! grep -q " $system/" /proc/mounts; then rm -rf "$system"; fi
}
trap cleanup EXIT INT TERM

if [ ! -f "$base" ]; then
    echo "== Making a minimal Debian 12 with debootstrap"
    rm -rf "$work/debootstrap"
    debootstrap --variant=minbase bookworm "$work/debootstrap" "$mirror" >"$work/debootstrap.log" 2>&1 \
        || { tail -20 "$work/debootstrap.log"; fail "debootstrap"; }
    cat >"$work/debootstrap/etc/apt/sources.list" <<SOURCES
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
SOURCES
    tar -C "$work/debootstrap" -cf "$base" .
    rm -rf "$work/debootstrap"
fi

cleanup
mkdir -p "$system"
tar -C "$system" -xf "$base"
cp /etc/resolv.conf "$system/etc/resolv.conf"
printf '#!/bin/sh\nexit 101\n' >"$system/usr/sbin/policy-rc.d"
chmod 755 "$system/usr/sbin/policy-rc.d"
mount -t proc proc "$system/proc"
mkdir -p "$system/dev/shm" "$work/archives/partial"
mount -t tmpfs -o mode=1777 shm "$system/dev/shm"
# The downloads of one run serve the next.
mount --bind "$work/archives" "$system/var/cache/apt/archives"
cp "$deb" "$webext_chromium" "$webext_firefox" "$system/tmp/"
for file in drive-vault.sh drive-browsers.sh xdo.sh site.py; do cp "$root/tests/package/$file" "$system/tmp/"; done
package=/tmp/$(basename "$deb")
chromium_package=/tmp/$(basename "$webext_chromium")
firefox_package=/tmp/$(basename "$webext_firefox")

# in_system COMMAND: runs a shell command in the system as root;
# as_user COMMAND: as an ordinary user with a home of its own;
# as_named USER COMMAND: as that one.
in_system() {
    chroot "$system" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive HOME=/root /bin/sh -ec "$1"
}
as_user() { as_named tester "$1"; }
as_named() {
    chroot --userspec="$1:$1" "$system" /usr/bin/env -i PATH=/usr/bin:/bin LANG=C.UTF-8 \
        HOME="/home/$1" XDG_RUNTIME_DIR="/tmp/runtime-$1" /bin/sh -ec "$2"
}
# files: every path of the system but the volatile and personal ones.
files() {
    in_system "find / -xdev \\( -path /proc -o -path /tmp -o -path /home -o -path /root -o -path /var/log \\
                               -o -path /var/cache -o -path /var/lib/apt \\) -prune -o -print" | sort
}
ours() {
    in_system "find / -xdev \\( -path /proc -o -path /home \\) -prune -o \\
               \\( -iname '*zafrela*' -o -iname '*kovault*' \\) -print"
}

echo "== apt-get install ./$(basename "$deb") on a fresh system"
in_system "apt-get update -q >/dev/null && apt-get install -y -q $package" >"$work/install.log" 2>&1 \
    || { tail -30 "$work/install.log"; fail "apt-get install"; }
in_system "dpkg-query -W -f='\${Status}\n' zafrela" | grep -q "install ok installed" || fail "not installed"
in_system "dpkg --audit" | grep . && fail "dpkg --audit finds half-installed packages"
in_system "ldd /usr/lib/zafrela/zafrela" | grep 'not found' && fail "libraries missing"
in_system "test -f /usr/lib/zafrela/python/bin/python3 && test ! -L /usr/lib/zafrela/python/bin/python3" \
    || fail "the engine interpreter is not a copy"
# One copy: the venv's other names lead to it.
for name in python "$(in_system "basename \$(readlink -f /usr/bin/python3)")"; do
    [ "$(readlink "$system/usr/lib/zafrela/python/bin/$name")" = python3 ] || fail "python/bin/$name is not a link to python3"
done
[ "$(find "$system/usr/lib/zafrela/python" -type f -size +1M | wc -l)" -eq 1 ] || fail "more than one interpreter copy"
echo "On disk: $(in_system "du -sh /usr/lib/zafrela /usr/share/zafrela" | awk '{ printf "%s %s  ", $2, $1 }')" \
     "(dpkg's Installed-Size: $(in_system "dpkg-query -W -f='\${Installed-Size}' zafrela") KiB)"
in_system "zafrela --version" | grep -qx "zafrela $(dpkg-deb -f "$deb" Version | sed 's/-[^-]*$//')" || fail "zafrela --version"
in_system "zafrela --help" | grep -q "^Uso: zafrela" || fail "zafrela --help"
in_system "/usr/lib/zafrela/python/bin/python3 -c 'import nacl.bindings, defusedxml.ElementTree, cryptography'" \
    || fail "the engine's Python packages do not import"
in_system "useradd -m tester && mkdir -m 700 /tmp/runtime-tester && chown tester: /tmp/runtime-tester"
# With the package's dependencies alone (no X server yet): offscreen.
as_user "QT_QPA_PLATFORM=offscreen zafrela --smoke-test --screenshot /home/tester/offscreen.png" \
    >"$work/offscreen.log" 2>&1 || { cat "$work/offscreen.log"; fail "zafrela --smoke-test offscreen"; }
[ -s "$system/home/tester/offscreen.png" ] || fail "no offscreen screenshot"

echo "== The window under xvfb-run, and a vault made in it"
in_system "apt-get install -y -q --no-install-recommends xvfb xauth xdotool fonts-dejavu-core \\
           shared-mime-info desktop-file-utils" >"$work/tools.log" 2>&1 \
    || { tail -30 "$work/tools.log"; fail "installing the test tools"; }
as_user "xvfb-run -a -s '-screen 0 1600x1000x24' zafrela --smoke-test --screenshot /home/tester/window.png" \
    >"$work/smoke.log" 2>&1 || { cat "$work/smoke.log"; fail "zafrela --smoke-test under xvfb-run"; }
cp "$system/home/tester/window.png" "$work/window.png"
file "$work/window.png" | grep -q 'PNG image data, 1160 x 800' || fail "the screenshot is not the window: $(file "$work/window.png")"
as_user "timeout 300 xvfb-run -a -s '-screen 0 1600x1000x24' sh /tmp/drive-vault.sh /usr/bin/zafrela" \
    || fail "the vault made by the installed program did not open again"

echo "== The desktop knows .kovault files"
[ -f "$system/usr/share/mime/application/x-kovault.xml" ] || fail "no application/x-kovault in the MIME database"
grep -q '^application/x-kovault=com.brandolix.zafrela.desktop;' "$system/usr/share/applications/mimeinfo.cache" \
    || fail "vaults do not open with com.brandolix.zafrela.desktop"

echo "== An update of Debian's Python remakes the engine interpreter"
python=$(in_system "basename \$(readlink -f /usr/bin/python3)")
for updated in python3-minimal "$python-minimal"; do
    # A stale copy that no longer runs, then the update.
    in_system ": >/usr/lib/zafrela/python/bin/python3"
    in_system "apt-get install -y -q --reinstall $updated" >>"$work/tools.log" 2>&1 || fail "reinstalling $updated"
    in_system "cmp -s /usr/lib/zafrela/python/bin/python3 /usr/bin/$python \
               && /usr/lib/zafrela/python/bin/python3 -c 'import nacl.bindings, defusedxml'" \
        || fail "an update of $updated left the engine interpreter stale"
done

echo "== The extension packages beside uBlock Origin's, in Debian's Chromium and Firefox ESR"
in_system "apt-get install -y -q --no-install-recommends chromium firefox-esr libnss3-tools" >"$work/browsers.log" 2>&1 \
    || { tail -30 "$work/browsers.log"; fail "installing the browsers"; }
# firefox_once PROFILE: Firefox on that profile for a while, no window.
# In a session of its own: Firefox may restart itself on a new profile, and
# its whole group is ended.
firefox_once() {
    as_user "mkdir -p $1 && { setsid firefox-esr --headless -no-remote -profile $1 about:blank >/dev/null 2>&1 & } \
             && sleep 20 && kill -- -\$! && sleep 3"
}
# A Firefox profile that exists before any system add-on is installed.
firefox_once /home/tester/perfil-anterior
in_system "apt-get install -y -q --no-install-recommends webext-ublock-origin-chromium webext-ublock-origin-firefox" \
    >>"$work/browsers.log" 2>&1 || { tail -30 "$work/browsers.log"; fail "installing uBlock Origin"; }
in_system "apt-get install -y -q $chromium_package $firefox_package" >>"$work/browsers.log" 2>&1 \
    || { tail -30 "$work/browsers.log"; fail "apt-get install of the extension packages"; }
# What the host manifests name is there.
for manifest in /etc/chromium/native-messaging-hosts /usr/lib/mozilla/native-messaging-hosts; do
    host=$(in_system "python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[\"path\"])' \
                      $manifest/com.brandolix.zafrela.json")
    in_system "test -x $host" || fail "$manifest names $host, which is not there"
done
in_system "test -f /usr/share/chromium/extensions/zafrela/manifest.json \
           && test -f '/usr/share/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}/zafrela@brandolix.es/manifest.json'" \
    || fail "the extension is not where the browsers look"
# The flags /usr/bin/chromium gathers from /etc/chromium.d, as it does.
flags=$(in_system "CHROMIUM_FLAGS=; for file in /etc/chromium.d/*; do
                       [ \$file = /etc/chromium.d/README ] || . \$file; done; printf '%s' \"\$CHROMIUM_FLAGS\"")
echo "$flags" | grep -q -- '--load-extension=/usr/share/chromium/extensions/ublock-origin,/usr/share/chromium/extensions/zafrela\( \|$\)' \
    || fail "Chromium is not given both extensions: $flags"
# Debian's file joins the folders with ", " wherever `ls -m` does not wrap
# its line (short names); the package's file joins them with "," alone.
joined=$(in_system "CHROMIUM_FLAGS='--a --load-extension=/usr/share/chromium/extensions/b, /usr/share/chromium/extensions/c --d'
                    . /etc/chromium.d/webext-zafrela; printf '%s' \"\$CHROMIUM_FLAGS\"")
[ "$joined" = "--a --load-extension=/usr/share/chromium/extensions/b,/usr/share/chromium/extensions/c --d" ] \
    || fail "/etc/chromium.d/webext-zafrela leaves: $joined"
# Another user, with a home of its own that no vault was ever opened in.
in_system "useradd -m navegante && mkdir -m 700 /tmp/runtime-navegante && chown navegante: /tmp/runtime-navegante"
as_named navegante "timeout 600 xvfb-run -a -s '-screen 0 1600x1000x24' sh /tmp/drive-browsers.sh present chromium firefox" \
    || fail "the extension did not fill in the browsers"
# Beside it, uBlock Origin loads in Firefox; this Chromium no longer loads
# any Manifest V2 extension, uBlock Origin's among them, and loads ours all the same.
# (An unpacked extension without a key has the id Chromium derives from its path.)
ublock=$(python3 -c 'import hashlib, sys
print("".join(chr(97 + int(c, 16)) for c in hashlib.sha256(sys.argv[1].encode()).hexdigest()[:32]))' \
         /usr/share/chromium/extensions/ublock-origin)
grep -q "$ublock" "$system/home/navegante/perfiles/chromium-present/Default/Preferences" \
    || echo "Note: Chromium $(in_system "chromium --version" 2>/dev/null | awk '{ print $2 }') did not load uBlock Origin (Manifest V2)"
# active_in PROFILE ID: that add-on is active in that Firefox profile.
active_in() {
    in_system "python3 -c 'import json, sys
sys.exit(not any(a[\"id\"] == sys.argv[2] and a[\"active\"] for a in json.load(open(sys.argv[1]))[\"addons\"]))' \
               $1/extensions.json '$2'"
}
active_in /home/navegante/perfiles/firefox-present uBlock0@raymondhill.net || fail "Firefox does not load uBlock Origin beside ours"
# Debian sets extensions.startupScanScopes to 0, yet this Firefox finds a
# system add-on installed after the profile was made at its next start.
firefox_once /home/tester/perfil-anterior
active_in /home/tester/perfil-anterior zafrela@brandolix.es || fail "a Firefox profile made before the install lacks the extension"

in_system "apt-get purge -y -q webext-zafrela-chromium webext-zafrela-firefox" >>"$work/browsers.log" 2>&1 \
    || fail "apt-get purge of the extension packages"
left=$(in_system "ls -d /usr/share/chromium/extensions/zafrela /usr/share/mozilla/extensions/*/zafrela@* \
                  /etc/chromium.d/webext-zafrela 2>/dev/null || true")
[ -z "$left" ] || fail "left behind by the purge: $left"
as_named navegante "timeout 300 xvfb-run -a -s '-screen 0 1600x1000x24' sh /tmp/drive-browsers.sh absent chromium firefox" \
    || fail "the purged extension still works in a browser"
firefox_once /home/tester/perfil-anterior
active_in /home/tester/perfil-anterior zafrela@brandolix.es && fail "the purged extension is still active in Firefox"

echo "== apt-get remove, then install, use and remove again"
# dpkg keeps exactly the conffiles on a remove; a purge takes them.
in_system "dpkg-query -W -f='\${Conffiles}\n' zafrela" | awk 'NF { print $1 }' | sort >"$work/conffiles.txt"
in_system "apt-get remove -y -q zafrela" >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "apt-get remove"; }
while read -r conffile; do
    [ -f "$system$conffile" ] || fail "apt-get remove took the conffile $conffile"
done <"$work/conffiles.txt"
if [ -s "$work/conffiles.txt" ]; then
    in_system "dpkg-query -W -f='\${Status}' zafrela" | grep -qx "deinstall ok config-files" \
        || fail "after apt-get remove zafrela is not left with its conffiles alone"
fi
left=$(ours | grep -v '^/var/lib/dpkg/info/zafrela\.\|^/tmp/' | sort | comm -23 - "$work/conffiles.txt")
[ -z "$left" ] || fail "left behind after apt-get remove: $left"
grep -rq 'x-kovault' "$system/usr/share/mime" "$system/usr/share/applications" \
    && fail "the desktop databases still name application/x-kovault"
files >"$work/files-removed.txt"
in_system "apt-get install -y -q $package" >>"$work/install.log" 2>&1 || fail "apt-get install again"
in_system "/usr/lib/zafrela/python/bin/python3 /usr/share/zafrela/bridge/native_crypto.py </dev/null >/dev/null || true"
as_user "QT_QPA_PLATFORM=offscreen zafrela --smoke-test" >/dev/null 2>&1 || fail "second install does not start"
in_system "apt-get remove -y -q zafrela" >>"$work/remove.log" 2>&1 || fail "apt-get remove again"
files >"$work/files-removed-again.txt"
diff "$work/files-removed.txt" "$work/files-removed-again.txt" || fail "a second install and removal changed the system's files"

echo "== apt-get purge keeps the user's vault"
in_system "apt-get purge -y -q zafrela" >>"$work/remove.log" 2>&1 || fail "apt-get purge"
while read -r conffile; do
    [ ! -e "$system$conffile" ] || fail "apt-get purge left the conffile $conffile"
done <"$work/conffiles.txt"
left=$(ours | grep -v '^/tmp/' || true)
[ -z "$left" ] || fail "left behind after apt-get purge: $left"
[ -s "$system/home/tester/Mi zafrela.kovault" ] || fail "purging removed the user's vault"

# ZAFRELA_DEB_UPGRADE_FROM=OLD.deb: an upgrade from that earlier package
# (the CPack one kept everything in /usr/lib/zafrela) to these.
if [ -n "${ZAFRELA_DEB_UPGRADE_FROM:-}" ]; then
    echo "== An upgrade from $(basename "$ZAFRELA_DEB_UPGRADE_FROM")"
    cp "$ZAFRELA_DEB_UPGRADE_FROM" "$system/tmp/old.deb"
    in_system "apt-get install -y -q /tmp/old.deb" >"$work/upgrade.log" 2>&1 || fail "installing the earlier package"
    in_system "apt-get install -y -q $package $chromium_package $firefox_package" >>"$work/upgrade.log" 2>&1 \
        || { tail -20 "$work/upgrade.log"; fail "the upgrade"; }
    in_system "dpkg --audit" | grep . && fail "dpkg --audit finds half-installed packages after the upgrade"
    [ "$(ls "$system/usr/lib/zafrela")" = "$(printf 'python\nzafrela\nzafrela-browser-host')" ] \
        || fail "after the upgrade /usr/lib/zafrela holds: $(ls "$system/usr/lib/zafrela")"
    grep -q '"path": "/usr/lib/zafrela/zafrela-browser-host"' "$system/etc/chromium/native-messaging-hosts/com.brandolix.zafrela.json" \
        || fail "the upgrade kept the old host manifest"
    as_user "QT_QPA_PLATFORM=offscreen zafrela --smoke-test" >/dev/null 2>&1 || fail "the upgraded program does not start"
    in_system "apt-get purge -y -q zafrela webext-zafrela-chromium webext-zafrela-firefox" >>"$work/upgrade.log" 2>&1 \
        || fail "apt-get purge after the upgrade"
    left=$(ours | grep -v '^/tmp/' || true)
    [ -z "$left" ] || fail "left behind after the upgrade and a purge: $left"
fi

echo "The package installs, runs, opens its own vault and goes away cleanly on Debian 12."
echo "Window: $work/window.png"

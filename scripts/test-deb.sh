#!/bin/sh
# test-deb.sh [PACKAGE.deb]
# The package on a fresh Debian 12: a minimal system made with debootstrap
# (kept as a tarball in build-deb/test/ for the next run), where
#  - `apt-get install ./zafrela_*.deb` pulls every dependency and the
#    program starts with nothing else installed;
#  - under xvfb-run, `zafrela --smoke-test --screenshot` gives the window and
#    a vault made in the installed program's window opens again;
#  - the file manager's databases know .kovault files;
#  - an update of Debian's python3 remakes the engine interpreter;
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
    deb=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
else
    "$root/scripts/build-deb.sh"
    deb=$(ls "${ZAFRELA_DEB_BUILD:-$root/build-deb}"/zafrela_*.deb | tail -n1)
fi
[ "$(id -u)" -eq 0 ] || { echo "test-deb.sh needs root (debootstrap, chroot)" >&2; exit 1; }
command -v debootstrap >/dev/null || env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends debootstrap

mkdir -p "$work"
base=$work/bookworm-minbase.tar
system=$work/system
fail() { echo "FAIL: $*" >&2; exit 1; }
cleanup() {
    if mountpoint -q "$system/proc"; then umount "$system/proc"; fi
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
cp "$deb" "$system/tmp/"
cp "$root/tests/package/drive-vault.sh" "$system/tmp/"
package=/tmp/$(basename "$deb")

# in_system COMMAND: runs a shell command in the system as root;
# as_user COMMAND: as an ordinary user with a home of its own.
in_system() {
    chroot "$system" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive HOME=/root /bin/sh -ec "$1"
}
as_user() {
    chroot --userspec=tester:tester "$system" /usr/bin/env -i PATH=/usr/bin:/bin LANG=C.UTF-8 \
        HOME=/home/tester XDG_RUNTIME_DIR=/tmp/runtime-tester /bin/sh -ec "$1"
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
grep -q '^application/x-kovault=zafrela.desktop;' "$system/usr/share/applications/mimeinfo.cache" \
    || fail "vaults do not open with zafrela.desktop"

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
in_system "/usr/lib/zafrela/python/bin/python3 /usr/lib/zafrela/bridge/native_crypto.py </dev/null >/dev/null || true"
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

echo "The package installs, runs, opens its own vault and goes away cleanly on Debian 12."
echo "Window: $work/window.png"

#!/bin/sh
# Builds the Debian source and binary packages from debian/ with
# dpkg-buildpackage in build-deb/ (or $ZAFRELA_DEB_BUILD): the .dsc with its
# tarballs, zafrela, webext-zafrela-chromium, webext-zafrela-firefox and
# zafrela-dbgsym. Installs the missing Build-Depends first (as root; nothing
# else of the development set-up), then prints the binary packages' paths.
# Builds what the working tree holds, committed or not.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZAFRELA_DEB_BUILD:-$root/build-deb}
fail() { echo "FAIL: $*" >&2; exit 1; }

missing=$(cd "$root" && dpkg-checkbuilddeps 2>&1 >/dev/null | sed -n 's/.*Unmet build dependencies: //p')
if [ -n "$missing" ]; then
    [ "$(id -u)" -eq 0 ] || fail "install the build dependencies first: $missing"
    echo "== Installing the build dependencies: $missing"
    (cd "$root" && env DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -q ./) >/dev/null \
        || fail "apt-get build-dep"
fi

source=$(cd "$root" && dpkg-parsechangelog -S Source)
version=$(cd "$root" && dpkg-parsechangelog -S Version)
upstream=${version%-*}
# The upstream version is the project's: one changelog entry per version.
grep -q "^project(Zafrela VERSION $upstream " "$root/CMakeLists.txt" \
    || fail "debian/changelog names $upstream, CMakeLists.txt another version: add a changelog entry"

# A copy of the tree's files (never its build folders), and from it the
# upstream tarball without debian/, the same bytes for the same files.
rm -rf "$build/src"
tree=$build/src/$source-$upstream
mkdir -p "$tree"
(cd "$root" && git ls-files -z -c -o --exclude-standard) | (cd "$root" && xargs -0 sh -c '
    for file; do [ -e "$file" ] && printf "%s\0" "$file"; done' sh) \
    | (cd "$root" && tar --null -T - -cf -) | tar -C "$tree" -xf -
tar -C "$build/src" --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner --exclude="$source-$upstream/debian" \
    -cJf "$build/src/${source}_$upstream.orig.tar.xz" "$source-$upstream"

# Who hands the packages out: ZAFRELA_DEB_MAINTAINER ("Name <address>") and
# ZAFRELA_DEB_HOMEPAGE (the project's web page, when it has one).
if [ -n "${ZAFRELA_DEB_MAINTAINER:-}" ]; then
    sed -i "s|^Maintainer: .*|Maintainer: $ZAFRELA_DEB_MAINTAINER|" "$tree/debian/control"
fi
if [ -n "${ZAFRELA_DEB_HOMEPAGE:-}" ]; then
    sed -i "s|^Standards-Version: .*|&\nHomepage: $ZAFRELA_DEB_HOMEPAGE|" "$tree/debian/control"
fi

export DEB_BUILD_OPTIONS="parallel=${ZAFRELA_JOBS:-$(nproc)} ${DEB_BUILD_OPTIONS:-}"
# Rebuilds of the same sources take seconds with ccache.
if command -v ccache >/dev/null && [ "${ZAFRELA_CCACHE:-1}" != 0 ]; then
    export CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
(cd "$tree" && dpkg-buildpackage -us -uc) >"$build/dpkg-buildpackage.log" 2>&1 \
    || { tail -40 "$build/dpkg-buildpackage.log"; fail "dpkg-buildpackage (log: $build/dpkg-buildpackage.log)"; }
rm -f "$build"/*.deb "$build"/*.dsc "$build"/*.changes "$build"/*.buildinfo "$build"/*.tar.*
mv "$build/src"/*.deb "$build/src"/*.dsc "$build/src"/*.changes "$build/src"/*.buildinfo "$build/src"/*.tar.* "$build/"
rm -rf "$build/src"
ls "$build"/*.deb

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages libtarnlink0, libtarnlink-dev and tarnlinkd
# (and their -dbgsym packages) from debian/ with dpkg-buildpackage: for this
# machine's architecture (amd64) and as a cross build for 32-bit ARM
# (armhf, `dpkg-buildpackage -a armhf -Pcross,nocheck`, which runs nothing
# of the target). One command on Debian 12, as root or with sudo; it
# installs what is missing, all of it before the first build:
#
#   scripts/package.sh [amd64] [armhf]      (default: both)
#
# Each architecture builds in a fresh copy of the source tree,
# build-packages/src-ARCH/tarnlink-VERSION; the packages land in
# build-packages/ARCH/ (OUT_DIR overrides build-packages). The build fails
# when debian/libtarnlink0.symbols or daemon/tarnlinkd.8 no longer match
# the library or the daemon, and says which command rewrites them.
# Environment: JOBS (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
out=$(realpath -m "${OUT_DIR:-build-packages}")
jobs=${JOBS:-$(nproc)}
native=$(dpkg --print-architecture)
archs=("$@")
[ ${#archs[@]} -eq 0 ] && archs=("$native" armhf)
fail() { echo "package.sh: $*" >&2; exit 1; }

# Explains the two failures that a change elsewhere in the tree causes.
explain_failure() {
    local log=$1
    if grep -q 'dpkg-gensymbols: error' "$log"; then
        echo "package.sh: the library's symbols differ from debian/libtarnlink0.symbols (diff above);" >&2
        echo "package.sh: if the change of the ABI is meant, run scripts/symbols-update.sh and commit the file" >&2
    fi
    if grep -q 'tarnlinkd.8 differs from' "$log"; then
        echo "package.sh: daemon/tarnlinkd.8 is stale: cmake --build build --target tarnlinkd-manpage, then commit it" >&2
    fi
}

# Everything is installed before the first build: the armhf set-up may
# upgrade packages that a native build uses too (libc6-dev, to the version
# of libc6:armhf), and a build made before such an upgrade would differ from
# every later one.
sysroot=""
for arch in "${archs[@]}"; do
    if [ "$arch" = armhf ] && [ "$native" != armhf ]; then
        sysroot="$out/build-armhf/sysroot"
        scripts/armhf-setup.sh "$out/build-armhf"
        scripts/package-deps.sh armhf
    elif [ "$arch" != "$native" ]; then
        fail "cannot build for $arch on $native (only $native and armhf)"
    fi
done
scripts/package-deps.sh

version=$(dpkg-parsechangelog -S Version)
for arch in "${archs[@]}"; do
    src="$out/src-$arch/tarnlink-$version"
    flags=(-b -us -uc -j"$jobs")
    env=()
    if [ "$arch" = armhf ] && [ "$native" != armhf ]; then
        # log4cpp's armhf headers come from the sysroot of armhf-setup.sh,
        # since they cannot be installed beside the native ones; every
        # other build dependency must be installed for armhf.
        unmet=$(dpkg-checkbuilddeps -a armhf -Pcross,nocheck 2>&1 | sed -n 's/.*Unmet build dependencies: //p' |
            tr ' ' '\n' | grep -v '^liblog4cpp5-dev' | grep . || true)
        [ -z "$unmet" ] || fail "armhf build dependencies missing: $unmet"
        flags+=(-a armhf -Pcross,nocheck -d)
        # The debug information names the sysroot's headers where the
        # target keeps them (/usr/include/log4cpp), as if liblog4cpp5-dev
        # were installed, so that the output folder leaves no trace in the
        # packages. The source folder itself is mapped by dpkg-buildflags
        # (reproducible=+fixfilepath).
        map="-ffile-prefix-map=$sysroot/usr=/usr"
        env=(PKG_CONFIG_PATH="$sysroot/usr/lib/arm-linux-gnueabihf/pkgconfig"
             DEB_CFLAGS_APPEND="$map" DEB_CXXFLAGS_APPEND="$map")
    fi
    echo "=== packages for $arch in $src ==="
    scripts/copy-source.sh "$src"
    log="$out/src-$arch/build.log"
    # dpkg-architecture values of an earlier build must not leak in.
    if ! (cd "$src" && env -u DEB_HOST_ARCH -u DEB_HOST_MULTIARCH -u DEB_HOST_GNU_TYPE "${env[@]}" \
            dpkg-buildpackage "${flags[@]}") > "$log" 2>&1; then
        tail -n 60 "$log" >&2
        explain_failure "$log"
        fail "the $arch build failed; the whole log is $log"
    fi
    rm -rf "$out/$arch"
    mkdir -p "$out/$arch"
    mv "$out/src-$arch"/*.deb "$out/src-$arch"/*.buildinfo "$out/src-$arch"/*.changes "$out/$arch/"
    for deb in "$out/$arch"/*.deb; do
        echo "--- $(basename "$deb")"
        dpkg-deb --field "$deb" Package Version Architecture Multi-Arch Depends
    done
done

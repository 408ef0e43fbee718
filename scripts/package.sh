#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages libtarnlink0, libtarnlink-dev and tarnlinkd
# (and their -dbgsym packages) from debian/ with dpkg-buildpackage: for this
# machine's architecture (amd64) and as a cross build for 32-bit ARM
# (armhf, `dpkg-buildpackage -a armhf -Pcross,nocheck`, which runs nothing
# of the target). One command on Debian 12, as root or with sudo; it
# installs what is missing:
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

# The tree as git knows it (tracked files and new ones that are not
# ignored), or without build folders where there is no git.
copy_source() {
    local dest=$1
    rm -rf "$dest"
    mkdir -p "$dest"
    if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git -C "$top" ls-files -z --cached --others --exclude-standard |
            (cd "$top" && xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh) |
            tar -C "$top" --null -T - -cf - | tar -C "$dest" -xf -
    else
        tar -C "$top" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$dest" -xf -
    fi
}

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

version=$(dpkg-parsechangelog -S Version)
for arch in "${archs[@]}"; do
    src="$out/src-$arch/tarnlink-$version"
    flags=(-b -us -uc -j"$jobs")
    env=()
    if [ "$arch" = armhf ] && [ "$native" != armhf ]; then
        sysroot_build="$out/build-armhf"
        scripts/armhf-setup.sh "$sysroot_build"
        scripts/package-deps.sh armhf
        # log4cpp's armhf headers come from the sysroot of armhf-setup.sh,
        # since they cannot be installed beside the native ones; every
        # other build dependency must be installed for armhf.
        unmet=$(dpkg-checkbuilddeps -a armhf -Pcross,nocheck 2>&1 | sed -n 's/.*Unmet build dependencies: //p' |
            tr ' ' '\n' | grep -v '^liblog4cpp5-dev' | grep . || true)
        [ -z "$unmet" ] || fail "armhf build dependencies missing: $unmet"
        flags+=(-a armhf -Pcross,nocheck -d)
        env=(PKG_CONFIG_PATH="$sysroot_build/sysroot/usr/lib/arm-linux-gnueabihf/pkgconfig")
    elif [ "$arch" = "$native" ]; then
        scripts/package-deps.sh
    else
        fail "cannot build for $arch on $native (only $native and armhf)"
    fi
    echo "=== packages for $arch in $src ==="
    copy_source "$src"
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

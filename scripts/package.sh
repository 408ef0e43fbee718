#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages libtarnlink0, libtarnlink-dev and tarnlinkd
# with CPack: for this machine's architecture (amd64) and for 32-bit ARM
# (armhf, the cross build of scripts/armhf-test.sh). One command on Debian 12,
# as root or with sudo; it installs what is missing:
#
#   scripts/package.sh [amd64] [armhf]      (default: both)
#
# The packages land in build-packages/ARCH/ (OUT_DIR overrides the folder),
# the build trees in build-packages/build-ARCH/. The builds skip the tests
# and benchmarks (TARNLINK_TESTS=OFF, TARNLINK_BENCH=OFF), use Debian's
# hardening flags (dpkg-buildflags) and install to /usr with the multiarch
# library folder (/usr/lib/x86_64-linux-gnu, /usr/lib/arm-linux-gnueabihf).
# Environment: JOBS (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${OUT_DIR:-build-packages}")
jobs=${JOBS:-$(nproc)}
native=$(dpkg --print-architecture)
archs=("$@")
[ ${#archs[@]} -eq 0 ] && archs=("$native" armhf)

for arch in "${archs[@]}"; do
    build="$out/build-$arch"
    toolchain=()
    if [ "$arch" = armhf ] && [ "$native" != armhf ]; then
        scripts/armhf-setup.sh "$build"
        scripts/package-deps.sh armhf
        toolchain=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/armhf-toolchain.cmake")
    elif [ "$arch" = "$native" ]; then
        scripts/package-deps.sh
    else
        echo "package.sh: cannot build for $arch on $native (only $native and armhf)" >&2
        exit 2
    fi
    echo "=== packages for $arch ==="
    # dpkg-buildflags and, under cpack, dpkg-shlibdeps read the target from
    # DEB_HOST_*; -f replaces the values of the previous architecture, which
    # dpkg-architecture would otherwise keep. Its note about the C compiler
    # is harmless.
    eval "$(dpkg-architecture -f -a"$arch" -s 2>/dev/null)"
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all
    # GNUInstallDirs picks the multiarch folder only for native builds, so
    # it is named here for both.
    # CMake reads CXXFLAGS and LDFLAGS only when it first configures a tree.
    rm -f "$build/CMakeCache.txt"
    CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
    LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
    cmake -S . -B "$build" "${toolchain[@]}" \
        -DCMAKE_BUILD_TYPE=None \
        -DCMAKE_INSTALL_PREFIX=/usr \
        -DCMAKE_INSTALL_LIBDIR="lib/$DEB_HOST_MULTIARCH" \
        -DCMAKE_SKIP_INSTALL_RPATH=ON \
        -DTARNLINK_PACKAGING=ON \
        -DTARNLINK_TESTS=OFF \
        -DTARNLINK_BENCH=OFF >/dev/null
    cmake --build "$build" -j"$jobs"
    rm -rf "$out/$arch"
    mkdir -p "$out/$arch"
    (cd "$build" && cpack -G DEB -B "$out/$arch")
    rm -rf "$out/$arch/_CPack_Packages"
    for deb in "$out/$arch"/*.deb; do
        echo "--- $(basename "$deb")"
        dpkg-deb --field "$deb" Package Version Architecture Depends
    done
done

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what making and checking the Debian packages needs on Debian 12,
# beyond the build itself (scripts/install-deps.sh):
#   - debhelper (dh, dpkg-buildpackage's helpers) and dpkg-dev;
#   - lintian; autopkgtest, which runs debian/tests with the installed
#     packages; qemu-user for the armhf daemon's check; systemd for
#     systemd-analyze and systemd.pc (the units' folder); python3 for the
#     sd_notify and metrics checks.
# With the argument armhf, also the cross compiler (crossbuild-essential-armhf),
# the armhf pkg-config and the armhf libraries as multiarch packages:
# libsystemd-dev:armhf for the build, liblog4cpp5v5:armhf so that
# dpkg-shlibdeps knows which package provides the armhf log4cpp. log4cpp's
# headers for armhf cannot be installed beside the native ones
# (liblog4cpp5-dev is not Multi-Arch), so scripts/armhf-setup.sh unpacks
# them into a sysroot.
#
# Usage: scripts/package-deps.sh [armhf]
set -euo pipefail
cd "$(dirname "$0")/.."
packages=(debhelper dpkg-dev file binutils lintian autopkgtest help2man qemu-user systemd python3)
if [ "${1:-}" = armhf ]; then
    packages+=(crossbuild-essential-armhf pkg-config:armhf libsystemd-dev:armhf liblog4cpp5v5:armhf
               libc6:armhf libstdc++6:armhf libgcc-s1:armhf)
fi
scripts/install-deps.sh "${packages[@]}"

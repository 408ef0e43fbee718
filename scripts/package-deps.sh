#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what making and checking the Debian packages needs on Debian 12,
# beyond the build itself (scripts/install-deps.sh):
#   - dpkg-dev: dpkg-shlibdeps (Depends), dpkg-architecture, dpkg-buildflags;
#   - file and binutils: CPack finds and reads the ELF files with them;
#   - help2man: the man page; lintian: the check of the packages.
# With the argument armhf, also liblog4cpp5v5:armhf as a multiarch package
# (run scripts/armhf-setup.sh first): the cross build links the log4cpp of
# its sysroot, and dpkg-shlibdeps needs an installed package that owns the
# same library to write the Depends entry for it.
# CPack writes the archives with root as owner itself, so no fakeroot.
#
# Usage: scripts/package-deps.sh [armhf]
set -euo pipefail
cd "$(dirname "$0")/.."
packages=(dpkg-dev file binutils help2man lintian)
if [ "${1:-}" = armhf ]; then
    packages+=(liblog4cpp5v5:armhf)
fi
scripts/install-deps.sh "${packages[@]}"

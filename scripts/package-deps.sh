#!/usr/bin/env bash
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
scripts/install-deps.sh
packages=(dpkg-dev file binutils help2man lintian)
if [ "${1:-}" = armhf ]; then
    packages+=(liblog4cpp5v5:armhf)
fi
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what the 32-bit ARM (armhf) cross build and its emulated tests need
# on Debian 12, as root:
#   - the cross compiler g++-arm-linux-gnueabihf and qemu-user (qemu-arm);
#   - Debian's armhf run-time libraries (libc6, libstdc++6, libgcc-s1) as
#     multiarch packages: the programs run under qemu-arm with this C library
#     and its loader /lib/ld-linux-armhf.so.3;
#   - libsystemd-dev for armhf, also as a multiarch package, so that the
#     daemon reports readiness to systemd on the target as well (apt may
#     bring the native libraries it shares with it to the same version);
#   - log4cpp for armhf, unpacked into BUILD_DIR/sysroot: liblog4cpp5-dev
#     cannot be installed for two architectures at once, so it is taken apart
#     with dpkg -x instead of installed.
# GoogleTest is compiled from /usr/src/googletest (package googletest) by the
# build itself, so it needs no armhf package.
#
# Usage: scripts/armhf-setup.sh [BUILD_DIR]   (default: build-armhf)
# Safe to run again: it installs only what is missing.
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD_DIR=$(realpath -m "${1:-build-armhf}")
SYSROOT="$BUILD_DIR/sysroot"

NATIVE_PKGS=(g++-arm-linux-gnueabihf qemu-user cmake make pkg-config googletest binutils)
ARMHF_RUNTIME=(libc6:armhf libstdc++6:armhf libgcc-s1:armhf libsystemd-dev:armhf)
SYSROOT_PKGS=(liblog4cpp5-dev:armhf liblog4cpp5v5:armhf)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
# Waits up to 5 minutes for a dpkg lock that another apt holds.
apt_get=(apt-get -o DPkg::Lock::Timeout=300)

updated=0
update_once() {
  if [ "$updated" -eq 0 ]; then
    as_root "${apt_get[@]}" update -q
    updated=1
  fi
}

if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  as_root dpkg --add-architecture armhf
  update_once
fi

missing=()
for p in "${NATIVE_PKGS[@]}" "${ARMHF_RUNTIME[@]}"; do
  if ! dpkg-query -W -f='${db:Status-Status}\n' "$p" 2>/dev/null | grep -qx installed; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  # The armhf package lists may be missing or stale even if armhf was added.
  update_once
  as_root env DEBIAN_FRONTEND=noninteractive "${apt_get[@]}" install -y -q --no-install-recommends "${missing[@]}"
fi

# The sysroot is keyed by the package versions apt offers, so that an update
# of log4cpp on the machine refreshes it.
stamp=$(apt-cache policy "${SYSROOT_PKGS[@]}" | sed -n 's/^  Candidate: //p' | tr '\n' ' ')
if [ ! -f "$SYSROOT/.stamp" ] || [ "$(cat "$SYSROOT/.stamp")" != "$stamp" ]; then
  if ! apt-cache show "${SYSROOT_PKGS[0]}" >/dev/null 2>&1; then
    update_once
  fi
  rm -rf "$SYSROOT"
  mkdir -p "$SYSROOT/debs"
  # apt-get download as root warns that it cannot drop to its sandbox user
  # in a root-owned folder; the warning is harmless. A failed download shows
  # in the count of packages below.
  (
    cd "$SYSROOT/debs"
    apt-get download -q "${SYSROOT_PKGS[@]}" 2>&1 | grep -v '^W: Download is performed unsandboxed'
  ) || true
  shopt -s nullglob
  debs=("$SYSROOT"/debs/*.deb)
  if [ "${#debs[@]}" -ne "${#SYSROOT_PKGS[@]}" ]; then
    echo "armhf-setup: apt-get download gave ${#debs[@]} of ${#SYSROOT_PKGS[@]} packages" >&2
    exit 1
  fi
  for deb in "${debs[@]}"; do
    dpkg -x "$deb" "$SYSROOT"
  done
  # The development symlink is absolute in some packages; make it relative so
  # that it resolves inside the sysroot.
  for l in "$SYSROOT"/usr/lib/arm-linux-gnueabihf/*.so; do
    if [ -L "$l" ]; then
      ln -sfn "$(basename "$(readlink "$l")")" "$l"
    fi
  done
  # pkg-config finds these beside the multiarch packages' own .pc files, so
  # the sysroot's prefix is written into them instead of PKG_CONFIG_SYSROOT_DIR.
  for pc in "$SYSROOT"/usr/lib/arm-linux-gnueabihf/pkgconfig/*.pc; do
    sed -i "s|^prefix=/usr\$|prefix=$SYSROOT/usr|" "$pc"
  done
  echo "$stamp" > "$SYSROOT/.stamp"
fi

echo "armhf-setup: cross compiler $(arm-linux-gnueabihf-g++ -dumpversion), $(qemu-arm --version | head -n1), sysroot $SYSROOT"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what building and testing tarnlink needs on Debian 12, and the
# packages named as arguments, each only if it is missing. The fuzz targets
# (scripts/fuzz.sh) need clang and its libFuzzer run time, libclang-rt-14-dev.
# Usage: scripts/install-deps.sh [package ...]
set -euo pipefail
packages=(build-essential cmake pkg-config liblog4cpp5-dev googletest libgtest-dev libsystemd-dev python3
          python3-pymodbus python3-serial python3-serial-asyncio socat mbpoll clang libclang-rt-14-dev "$@")
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"

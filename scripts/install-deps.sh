#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what building and testing tarnlink needs on Debian 12, and the
# packages named as arguments, each only if it is missing: with everything
# there it asks apt nothing. apt waits up to 5 minutes for a dpkg lock that
# another apt holds (unattended-upgrades on a freshly booted board). The fuzz
# targets (scripts/fuzz.sh) need clang and its libFuzzer run time; the trace
# tests read captures back with tshark, and the per-unit metrics with
# node_exporter's textfile collector.
# Usage: scripts/install-deps.sh [package ...]
set -euo pipefail
packages=(build-essential cmake pkg-config liblog4cpp5-dev googletest libgtest-dev libsystemd-dev python3
          python3-pymodbus python3-serial python3-serial-asyncio socat mbpoll help2man
          clang libclang-rt-14-dev linux-perf strace tshark prometheus-node-exporter "$@")
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
apt_get=(apt-get -o DPkg::Lock::Timeout=300)
$sudo "${apt_get[@]}" update
# tshark's package asks whether users outside root may capture; nothing here
# captures live, so the answer is no, given before apt asks.
if printf '%s\n' "${missing[@]}" | grep -qx tshark; then
    echo "wireshark-common wireshark-common/install-setuid boolean false" | $sudo debconf-set-selections
fi
DEBIAN_FRONTEND=noninteractive $sudo "${apt_get[@]}" install -y --no-install-recommends "${missing[@]}"

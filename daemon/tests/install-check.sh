#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs a build tree into a scratch prefix and builds and runs a host
# program against it through find_package and pkg-config.
# Usage: install-check.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
scratch=$(mktemp -d /tmp/tarnlink-install-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
for f in lib/libtarnlink.so lib/libtarnlink.so.0 include/tarnlink/TcpConnectionListener.h \
         include/tarnlink/DaemonObj.h lib/pkgconfig/tarnlink.pc lib/cmake/tarnlink/tarnlinkConfig.cmake \
         sbin/tarnlinkd lib/systemd/system/tarnlinkd.service lib/systemd/system/tarnlinkd@.service; do
  [ -e "$scratch/prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done
for unit in tarnlinkd.service tarnlinkd@.service; do
  grep -q "ExecStart=$scratch/prefix/sbin/tarnlinkd " "$scratch/prefix/lib/systemd/system/$unit"
done
"$scratch/prefix/sbin/tarnlinkd" --version
PKG_CONFIG_PATH="$scratch/prefix/lib/pkgconfig" cmake -S "$source/daemon/tests/consumer" -B "$scratch/consumer" \
  -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/consumer" >/dev/null
LD_LIBRARY_PATH="$scratch/prefix/lib" "$scratch/consumer/consumer_cmake"
LD_LIBRARY_PATH="$scratch/prefix/lib" "$scratch/consumer/consumer_pkgconfig"
LD_LIBRARY_PATH="$scratch/prefix/lib" "$scratch/consumer/consumer_own_registry"

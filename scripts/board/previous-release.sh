#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The "previous release" that the board upgrades from: the given packages
# again, under the version before theirs (VERSION~prev1, which dpkg orders
# before VERSION), and their dependencies on each other lowered to match.
# Their maintainer scripts and units are this tree's, so the upgrade
# checks this tree's upgrade path: what the new package's scripts do to an
# enabled, running instance left by an older one.
#   scripts/board/previous-release.sh LIB_DEB DAEMON_DEB OUT_DIR
set -euo pipefail
out=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for deb in "$1" "$2"; do
    name=$(dpkg-deb -f "$deb" Package)
    version=$(dpkg-deb -f "$deb" Version)
    previous="$version~prev1"
    dpkg-deb -R "$deb" "$work/$name"
    sed -i -e "s/^Version: .*/Version: $previous/" \
        -e "/^Depends:/s/libtarnlink0 (>= [^)]*)/libtarnlink0 (>= $previous)/" "$work/$name/DEBIAN/control"
    dpkg-deb --root-owner-group -b "$work/$name" "$out/${name}_${previous}_armhf.deb" >/dev/null
done

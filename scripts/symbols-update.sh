#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Rewrites debian/libtarnlink0.symbols from a native build of
# libtarnlink.so.0, after a change of the library's ABI that is meant (the
# package build fails on any difference). The symbols are written
# demangled, as (c++) names: they are then the same for every
# architecture (scripts/abi-check.sh checks that the amd64 and armhf builds
# export the same ones). A symbol that the last released version did not
# have gets the version in debian/changelog.
#
# Usage: scripts/symbols-update.sh [BUILD_DIR]   (default: build-symbols)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-symbols}
version=$(dpkg-parsechangelog -S Version)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNLINK_TESTS=OFF -DTARNLINK_BENCH=OFF >/dev/null
cmake --build "$build" --target tarnlink -j"${JOBS:-$(nproc)}"
stage=$(mktemp -d /tmp/tarnlink-symbols-XXXXXX)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/root/usr/lib/$multiarch"
cp -a "$build"/libtarnlink.so.0* "$stage/root/usr/lib/$multiarch/"
# Starts from the current file, so the versions of the symbols that stay
# are kept; -q: the differences are the point here.
template=()
[ -f debian/libtarnlink0.symbols ] && template=(-Idebian/libtarnlink0.symbols)
dpkg-gensymbols -q -plibtarnlink0 -v"$version" -P"$stage/root" "${template[@]}" -O"$stage/mangled"
{
    echo "libtarnlink.so.0 libtarnlink0 #MINVER#"
    echo "* Build-Depends-Package: libtarnlink-dev"
    # A demangled name holds spaces; the minimal version is the last word.
    # Constructors and destructors demangle alike (complete and base
    # object), and one (c++) line stands for all of them.
    grep '^ ' "$stage/mangled" | sed 's/^ (c++)"\(.*\)" /\1 /; s/^ //' | while IFS= read -r line; do
        symbol=${line% *}
        name=${symbol%@*}
        [[ $name == _Z* ]] && name=$(echo "$name" | c++filt)
        printf ' (c++)"%s@%s" %s\n' "$name" "${symbol##*@}" "${line##* }"
    done | LC_ALL=C sort -u
} > debian/libtarnlink0.symbols
echo "symbols-update: wrote debian/libtarnlink0.symbols ($(grep -c '^ ' debian/libtarnlink0.symbols) symbols)"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Copies the source tree as git knows it (tracked files and new ones that
# are not ignored), or without build folders where there is no git, into a
# fresh DEST: the tree that the packages are built from and that their
# autopkgtest runs in.
# Usage: scripts/copy-source.sh DEST
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dest=$1
rm -rf "$dest"
mkdir -p "$dest"
if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$top" ls-files -z --cached --others --exclude-standard |
        (cd "$top" && xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh) |
        tar -C "$top" --null -T - -cf - | tar -C "$dest" -xf -
else
    tar -C "$top" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$dest" -xf -
fi

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that every C++ file of the project is formatted as .clang-format
# says: prints the diff for each one that is not, and fails then.
# Usage: scripts/format-check.sh       (clang-format -i FILE mends a file)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh clang-format
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.hpp' '*.cc')
[ ${#files[@]} -gt 0 ] || { echo "format-check: no C++ files found" >&2; exit 1; }
bad=0
for f in "${files[@]}"; do
    if ! clang-format --style=file "$f" | diff -u --label "$f" --label "$f (clang-format)" "$f" -; then
        bad=$((bad + 1))
    fi
done
if [ "$bad" -ne 0 ]; then
    echo "format-check: $bad of ${#files[@]} files differ from clang-format (clang-format -i FILE)" >&2
    exit 1
fi
echo "format-check: ${#files[@]} files as clang-format writes them ($(clang-format --version | sed 's/.*version //'))"

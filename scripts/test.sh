#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds tarnlink three times (plain, AddressSanitizer+UndefinedBehaviorSanitizer,
# ThreadSanitizer) with warnings as errors, and runs the whole test suite in each.
# Usage: scripts/test.sh [plain|address|thread ...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
configs=("$@")
[ ${#configs[@]} -eq 0 ] && configs=(plain address thread)
jobs=$(nproc)
for config in "${configs[@]}"; do
    sanitizer=""
    [ "$config" != plain ] && sanitizer="$config"
    dir="build-test-$config"
    echo "=== $config build ==="
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNLINK_WERROR=ON -DTARNLINK_SANITIZER="$sanitizer" >/dev/null
    cmake --build "$dir" -j"$jobs"
    (cd "$dir" && ctest --output-on-failure -j"$jobs")
done

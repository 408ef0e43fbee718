#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds tarnlink with warnings as errors and runs the tests with ctest, in
# up to three builds: plain, AddressSanitizer+UndefinedBehaviorSanitizer
# (address), ThreadSanitizer (thread). Every word after the build names goes
# to ctest as it is.
#
#   scripts/test.sh                     all three builds; the whole suite in
#                                       the plain one, all but the soak in the
#                                       sanitizer builds
#   scripts/test.sh plain               the whole suite, plain build only
#   scripts/test.sh plain -L unit       the fast loop: in-process tests only
#   scripts/test.sh plain -L 'unit|service'
#   scripts/test.sh address thread -R Listener
#
# Labels (cmake/TestLabels.cmake): unit, service, slow (soak, exhaustion,
# long stop cases, install checks). apt runs only when a package is missing.
# Environment: JOBS (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
configs=()
while [ $# -gt 0 ]; do
    case $1 in
        plain | address | thread) configs+=("$1"); shift ;;
        *) break ;;
    esac
done
ctest_args=("$@")
[ ${#configs[@]} -eq 0 ] && configs=(plain address thread)
jobs=${JOBS:-$(nproc)}
for config in "${configs[@]}"; do
    sanitizer=""
    [ "$config" != plain ] && sanitizer="$config"
    dir="build-test-$config"
    args=("${ctest_args[@]}")
    # The soak runs once, in the plain build, unless ctest is told otherwise.
    if [ ${#args[@]} -eq 0 ] && [ "$config" != plain ] && [ ${#configs[@]} -gt 1 ]; then
        args=(-LE soak)
    fi
    echo "=== $config build ==="
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNLINK_WERROR=ON -DTARNLINK_SANITIZER="$sanitizer" >/dev/null
    cmake --build "$dir" -j"$jobs"
    (cd "$dir" && ctest --output-on-failure -j"$jobs" "${args[@]}")
done

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the library and the daemon with clang and its thread-safety
# analysis as errors (-Wthread-safety -Werror) in build-thread-safety: every
# GUARDED_BY field read or written without its lock, every REQUIRES call
# made without it, every lock left held fails the build. The annotations and
# the annotated mutex are in src/common/; under GCC they are empty. The
# tests are not built here.
# Usage: scripts/thread-safety-check.sh     Environment: JOBS (default: nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=build-thread-safety
jobs=${JOBS:-$(nproc)}
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DTARNLINK_WERROR=ON \
    -DTARNLINK_TESTS=OFF -DTARNLINK_BENCH=OFF -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror" >/dev/null
cmake --build "$build" -j"$jobs" --target tarnlink tarnlinkd
echo "thread-safety-check: the library and the daemon build clean under $(clang++ --version | head -n 1)"

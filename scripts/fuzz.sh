#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets (fuzz/) with clang under ASan+UBSan in
# build-fuzz and runs them all at once, each for SECONDS (default 60),
# starting from its seeds in fuzz/corpus/<target>/. New inputs go to build-fuzz/corpus/<target>/,
# a crashing input to build-fuzz/crashes/. Fails if any target crashes,
# leaks, breaks a property or does not build.
# Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build-fuzz
targets=(rtu_request mbap_request answer conversion slave options config_file grant)

scripts/install-deps.sh
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNLINK_FUZZ=ON \
    -DTARNLINK_SANITIZER=address -DTARNLINK_TESTS=OFF -DTARNLINK_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzzers

# The targets run side by side, one core each, so the whole run takes about
# SECONDS whatever their number; their reports follow one after another.
mkdir -p "$build/crashes"
pids=()
for target in "${targets[@]}"; do
    corpus="$build/corpus/$target"
    mkdir -p "$corpus"
    echo "fuzz_$target: $seconds s"
    "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$build/crashes/$target-" "$corpus" "fuzz/corpus/$target" \
        >"$build/$target.log" 2>&1 &
    pids+=($!)
done
failed=()
for i in "${!targets[@]}"; do
    target=${targets[$i]}
    if ! wait "${pids[$i]}"; then
        failed+=("$target")
        tail -n 40 "$build/$target.log"
    fi
    echo "fuzz_$target:"
    grep -E '^stat::(number_of_executed_units|new_units_added)' "$build/$target.log" | tail -n 3 || true
done
echo "$(( ${#targets[@]} - ${#failed[@]} )) passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ] || { echo "fuzz targets that failed: ${failed[*]} (inputs in $build/crashes/)"; exit 1; }

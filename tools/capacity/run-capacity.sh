#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures how many clients one tarnlinkd process serves at once:
#   - the armhf daemon under qemu-arm, with 1 GiB of its address space held
#     back so that it has the 3 GiB of a process on a 32-bit ARM kernel
#     (qemu-arm itself gives a 32-bit guest almost 4 GiB), with the daemon's
#     default thread stack, with the C library's default (the stack rlimit,
#     8 MiB on Debian), and with --thread-stack-kib 256 and 64;
#   - the x86-64 daemon, for its resident memory per client.
# Each run opens clients until one is not served or MAX are open.
#
# Usage: tools/capacity/run-capacity.sh [ARMHF_BUILD_DIR] [X86_64_BUILD_DIR]
#        (defaults: build-armhf, built by scripts/armhf-test.sh, and build)
# Environment: MAX (default 4000), RESERVE_MIB (default 1024; 0 measures
# qemu's full 4 GiB), ARMHF_DAEMON and X86_64_DAEMON (the daemon programs).
# Takes several minutes: each armhf run emulates thousands of threads.
set -euo pipefail

cd "$(dirname "$0")/../.."
ARMHF_DIR=$(realpath -m "${1:-build-armhf}")
NATIVE_DIR=$(realpath -m "${2:-build}")
MAX=${MAX:-4000}
RESERVE_MIB=${RESERVE_MIB:-1024}
ARMHF_DAEMON=${ARMHF_DAEMON:-$ARMHF_DIR/daemon/tarnlinkd}
X86_64_DAEMON=${X86_64_DAEMON:-$NATIVE_DIR/daemon/tarnlinkd}
TOOL_DIR=$PWD/build-capacity

for f in "$ARMHF_DAEMON" "$X86_64_DAEMON"; do
  if [ ! -x "$f" ]; then
    echo "run-capacity: $f is missing: build it first (scripts/armhf-test.sh, and the x86-64 build)" >&2
    exit 1
  fi
done

cmake -S tools/capacity -B "$TOOL_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$TOOL_DIR" >/dev/null
arm-linux-gnueabihf-gcc -O2 -Wall -Wextra -Werror -shared -fPIC tools/capacity/reserve.c \
  -o "$TOOL_DIR/reserve-armhf.so"

# The measuring side and the daemon each need one descriptor per client.
ulimit -n "$(ulimit -Hn)"
unset QEMU_LD_PREFIX
libc_stack_kib=$(ulimit -s)
[ "$libc_stack_kib" = unlimited ] && libc_stack_kib=2048  # glibc's fallback

summary=()
# measure LABEL SHOW_RSS DAEMON [ARGS...]
measure() {
  local label=$1 show_rss=$2
  shift 2
  local log
  log=$(mktemp)
  echo "== $label"
  "$TOOL_DIR/tarnlink-capacity" --max "$MAX" -- "$@" --sim-delay-us 0 --log-level error 2>&1 | tee "$log"
  local line
  line=$(grep '^capacity ' "$log" || true)
  rm -f "$log"
  if [ -z "$line" ]; then
    summary+=("| $label | measurement failed | |")
    return
  fi
  local clients rss0 rss1 per=""
  clients=$(sed -E 's/.*clients=([0-9]+).*/\1/' <<< "$line")
  rss0=$(sed -E 's/.*rss_start_kib=(-?[0-9]+).*/\1/' <<< "$line")
  rss1=$(sed -E 's/.*rss_end_kib=(-?[0-9]+).*/\1/' <<< "$line")
  if [ "$show_rss" = rss ] && [ "$clients" -gt 0 ] && [ "$rss0" -gt 0 ]; then
    per=$(awk -v a="$rss0" -v b="$rss1" -v n="$clients" 'BEGIN { printf "%.0f", (b - a) / n }')
  fi
  local bound=""
  [ "$clients" -ge "$MAX" ] && bound=" (the bound)"
  summary+=("| $label | $clients$bound | ${per:+$per KiB} |")
}

qemu=(qemu-arm -E "LD_PRELOAD=$TOOL_DIR/reserve-armhf.so" -E "TARNLINK_RESERVE_MIB=$RESERVE_MIB" "$ARMHF_DAEMON")
space="$(( (4096 - RESERVE_MIB) / 1024 )) GiB"
# Under qemu-arm the resident memory is the emulator's, not the daemon's.
measure "armhf, $space, daemon default stack" - "${qemu[@]}"
measure "armhf, $space, --thread-stack-kib 0 (C library default, $libc_stack_kib KiB)" - "${qemu[@]}" --thread-stack-kib 0
measure "armhf, $space, --thread-stack-kib 256" - "${qemu[@]}" --thread-stack-kib 256
measure "armhf, $space, --thread-stack-kib 64" - "${qemu[@]}" --thread-stack-kib 64
measure "x86-64, daemon default stack" rss "$X86_64_DAEMON"

echo
echo "| daemon | clients served at once | resident memory per client |"
echo "| --- | --- | --- |"
printf '%s\n' "${summary[@]}"

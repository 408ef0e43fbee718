#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the ABI of libtarnlink.so.0 in an x86-64 and an armhf build:
#   - its SONAME is libtarnlink.so.0;
#   - it needs log4cpp and otherwise only the standard run-time libraries
#     (readelf -d NEEDED);
#   - it exports only the two classes, and the same members of them on both
#     architectures (demangled dynamic symbols, nm -DC --defined-only).
# Exits 1 on any difference, printing it.
#
# Usage: scripts/abi-check.sh [X86_64_BUILD_DIR] [ARMHF_BUILD_DIR]
#        (defaults: build and build-armhf)
set -euo pipefail

cd "$(dirname "$0")/.."
NATIVE_DIR=${1:-build}
ARMHF_DIR=${2:-build-armhf}
ALLOWED_NEEDED='^(liblog4cpp\.so\.5|ld-linux-armhf\.so\.3|libstdc\+\+\.so\.6|libgcc_s\.so\.1|libm\.so\.6|libc\.so\.6|libpthread\.so\.0)$'
EXPORTED_CLASSES='ConnectedClientObj|TcpConnectionListener'

failed=0
fail() {
  echo "abi-check: $*" >&2
  failed=1
}

# The symbol lists of both builds, one "kind name" a line: the symbol type
# letters differ between the targets for the same thing (x86-64 puts vtables
# into weak objects, V; ARM into plain data, D), so only code and data are
# told apart.
symbols() {
  local lib=$1 nm=nm
  if readelf -h "$lib" | grep -q 'Machine:.*ARM$'; then
    nm=arm-linux-gnueabihf-nm
  fi
  "$nm" -DC --defined-only "$lib" |
    sed -E 's/^[0-9a-f]+ //' |
    awk '{ kind = ($1 ~ /^[TtWwi]$/) ? "code" : "data"; $1 = ""; sub(/^ /, ""); print kind " " $0 }' |
    LC_ALL=C sort
}

declare -A lists
for dir in "$NATIVE_DIR" "$ARMHF_DIR"; do
  lib="$dir/libtarnlink.so.0"
  if [ ! -e "$lib" ]; then
    fail "$lib does not exist (build it first)"
    continue
  fi
  machine=$(readelf -h "$lib" | sed -n 's/^ *Machine: *//p')
  echo "== $lib ($machine)"

  soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = libtarnlink.so.0 ] || fail "$lib: SONAME is '$soname', not libtarnlink.so.0"

  needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  echo "NEEDED: $(echo "$needed" | tr '\n' ' ')"
  while IFS= read -r n; do
    [[ $n =~ $ALLOWED_NEEDED ]] || fail "$lib needs $n, which is neither log4cpp nor a standard run-time library"
  done <<< "$needed"
  grep -qx 'liblog4cpp.so.5' <<< "$needed" || fail "$lib does not link log4cpp (no NEEDED liblog4cpp.so.5)"

  list=$(symbols "$lib")
  count=$(echo "$list" | grep -c . || true)
  echo "exported symbols: $count"
  [ "$count" -gt 0 ] || fail "$lib exports nothing"
  stray=$(echo "$list" | grep -Ev "^(code|data) ((typeinfo|typeinfo name|vtable|VTT|construction vtable) for )?($EXPORTED_CLASSES)(::|\$)" || true)
  [ -z "$stray" ] || fail "$lib exports symbols outside $EXPORTED_CLASSES:"$'\n'"$stray"
  lists[$dir]=$list
done

if [ -n "${lists[$NATIVE_DIR]:-}" ] && [ -n "${lists[$ARMHF_DIR]:-}" ]; then
  if ! difference=$(diff <(echo "${lists[$NATIVE_DIR]}") <(echo "${lists[$ARMHF_DIR]}")); then
    fail "exported symbols differ (< $NATIVE_DIR, > $ARMHF_DIR):"$'\n'"$difference"
  else
    echo "== both builds export the same $(echo "${lists[$NATIVE_DIR]}" | wc -l) symbols"
  fi
fi

if [ "$failed" -ne 0 ]; then
  echo "abi-check: FAILED" >&2
  exit 1
fi
echo "abi-check: passed"

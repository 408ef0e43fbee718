#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross-builds the library, the daemon and the tests for 32-bit ARM (armhf)
# and runs the whole test suite under qemu-arm. One command on Debian 12, as
# root (it installs what is missing through scripts/armhf-setup.sh):
#
#   scripts/armhf-test.sh [BUILD_DIR]     (default: build-armhf)
#
# Environment: JOBS (default: nproc) for the build and for ctest; CTEST_ARGS
# (default empty) more ctest arguments, e.g. CTEST_ARGS="-LE soak".
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD_DIR=$(realpath -m "${1:-build-armhf}")
JOBS=${JOBS:-$(nproc)}
started=$(date +%s)

scripts/armhf-setup.sh "$BUILD_DIR"

cmake -S . -B "$BUILD_DIR" \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/armhf-toolchain.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNLINK_WERROR=ON
cmake --build "$BUILD_DIR" -j "$JOBS"
built=$(date +%s)

# The build must really be 32-bit ARM, load through the multiarch loader and
# never look for libraries in the cross toolchain's own glibc folder.
lib="$BUILD_DIR/libtarnlink.so.0"
if ! readelf -h "$lib" | grep -q 'Machine:.*ARM$' || ! readelf -h "$lib" | grep -q 'Class:.*ELF32'; then
  echo "armhf-test: $lib is not a 32-bit ARM library" >&2
  exit 1
fi
elf_files() {
  find "$BUILD_DIR" -path "$BUILD_DIR/sysroot" -prune -o -type f \( -name '*.so*' -o -perm -u+x \) -print |
    while IFS= read -r f; do
      if [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ]; then echo "$f"; fi
    done
}
while IFS= read -r f; do
  interp=$(readelf -l "$f" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
  if [ -n "$interp" ] && [ "$interp" != /lib/ld-linux-armhf.so.3 ]; then
    echo "armhf-test: $f loads through $interp, not /lib/ld-linux-armhf.so.3" >&2
    exit 1
  fi
  runpath=$(readelf -d "$f" | sed -n 's/.*R\(UN\)\{0,1\}PATH.*\[\(.*\)\]$/\2/p')
  if [[ $runpath == */usr/arm-linux-gnueabihf* ]]; then
    echo "armhf-test: the run path of $f points into /usr/arm-linux-gnueabihf: $runpath" >&2
    exit 1
  fi
done < <(elf_files)

# ctest runs every test program through CMAKE_CROSSCOMPILING_EMULATOR
# (qemu-arm); QEMU_LD_PREFIX would redirect the loader to another glibc.
unset QEMU_LD_PREFIX
# shellcheck disable=SC2086 # CTEST_ARGS is a list of words
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 600 ${CTEST_ARGS:-}
finished=$(date +%s)

echo "armhf-test: build $((built - started)) s, tests $((finished - built)) s, total $((finished - started)) s"

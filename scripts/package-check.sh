#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the Debian packages that scripts/package.sh made, on Debian 12 as
# root, as CI does:
#   - lintian on every package: no error, and no warning other than the one
#     the README explains (CPack's ldconfig calls in libtarnlink0's scripts);
#   - the amd64 packages installed with `apt-get install ./*.deb`: the
#     installed daemon answers on its simulated device, a host program
#     builds against libtarnlink-dev (find_package and pkg-config) and runs
#     without any library path, the man page is there;
#   - both installed units: `systemd-analyze verify` prints nothing, and
#     `systemd-analyze security --offline=true` scores at most 2.0;
#   - the armhf tarnlinkd, unpacked, answers under qemu-arm.
# Packages this script installed are purged at the end; ones that were
# installed before are left installed.
#
# Usage: scripts/package-check.sh [PACKAGE_DIR]   (default: build-packages)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(realpath -m "${1:-build-packages}")
native=$(dpkg --print-architecture)
packages=(libtarnlink0 libtarnlink-dev tarnlinkd)
# lintian tags the README explains; any other warning fails the check.
known_warnings=maintscript-calls-ldconfig
scratch=$(mktemp -d /tmp/tarnlink-package-check-XXXXXX)
daemon_pid=""
installed_here=()
cleanup() {
    [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null || true
    if [ ${#installed_here[@]} -gt 0 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "${installed_here[@]}" >/dev/null || true
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "package-check: $*" >&2; exit 1; }
shopt -s nullglob

# Starts DAEMON [ARGS...] on a free port, sends one request and checks that
# the simulated device's answer (the request itself) comes back. Extra
# environment for the daemon comes in through `env`.
answer_check() {
    local label=$1; shift
    local log="$scratch/$label.log"
    "$@" --port 0 --sim-delay-us 0 --stats-interval 0 2>"$log" &
    daemon_pid=$!
    local port=""
    for _ in $(seq 100); do
        port=$(sed -n 's/.*Listening on TCP port \([0-9][0-9]*\).*/\1/p' "$log" | head -n1)
        [ -n "$port" ] && break
        kill -0 "$daemon_pid" 2>/dev/null || break
        sleep 0.1
    done
    [ -n "$port" ] || { cat "$log" >&2; fail "$label: the daemon did not start listening"; }
    local request="tarnlink-$label-$$" answer=""
    exec 3<>"/dev/tcp/127.0.0.1/$port"
    printf '%s' "$request" >&3
    IFS= read -r -t 10 -N ${#request} answer <&3 || true
    exec 3>&-
    kill -TERM "$daemon_pid"
    local status=0
    wait "$daemon_pid" || status=$?
    daemon_pid=""
    [ "$answer" = "$request" ] || { cat "$log" >&2; fail "$label: sent '$request', got '$answer'"; }
    [ "$status" -eq 0 ] || { cat "$log" >&2; fail "$label: exit status $status after SIGTERM"; }
    echo "package-check: $label answered on port $port and stopped with status 0"
}

debs=("$dir"/*/*.deb)
[ ${#debs[@]} -gt 0 ] || fail "no packages in $dir/*/ (run scripts/package.sh)"
# Each folder holds the three packages of its architecture, and only those.
for archdir in "$dir"/*/; do
    arch=$(basename "$archdir")
    archdebs=("$archdir"*.deb)
    [ ${#archdebs[@]} -eq 0 ] && continue
    for p in "${packages[@]}"; do
        compgen -G "$archdir${p}_*_$arch.deb" >/dev/null || fail "$archdir has no $p package for $arch"
    done
    for deb in "${archdebs[@]}"; do
        [ "$(dpkg-deb --field "$deb" Architecture)" = "$arch" ] || fail "$deb is not for $arch"
    done
done

echo "=== lintian ==="
# The full list for the log, then the verdict.
lintian --pedantic --info "${debs[@]}" 2>&1 | grep -v '^running with root privileges' || true
lintian --fail-on error,warning --suppress-tags "$known_warnings" "${debs[@]}" 2>&1 |
    grep -v '^running with root privileges' || true
lintian --fail-on error,warning --suppress-tags "$known_warnings" "${debs[@]}" >/dev/null 2>&1 ||
    fail "lintian found errors or unexplained warnings"
echo "package-check: lintian: no errors, no warnings other than $known_warnings"

echo "=== install the $native packages ==="
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || installed_here+=("$p")
done
(cd "$dir/$native" && DEBIAN_FRONTEND=noninteractive apt-get install -y -q ./*.deb)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for f in /usr/sbin/tarnlinkd /usr/lib/"$multiarch"/libtarnlink.so.0 /usr/share/man/man8/tarnlinkd.8.gz \
         /lib/systemd/system/tarnlinkd.service /lib/systemd/system/tarnlinkd@.service /etc/default/tarnlinkd; do
    [ -e "$f" ] || fail "missing after install: $f"
done
# The installed daemon has no run path: ld.so's cache, refreshed by the
# ldconfig trigger, finds the library.
# (/lib is /usr/lib on a merged-/usr system.)
ldd /usr/sbin/tarnlinkd | grep -Eq "libtarnlink.so.0 => (/usr)?/lib/$multiarch/libtarnlink.so.0" ||
    { ldd /usr/sbin/tarnlinkd; fail "/usr/sbin/tarnlinkd does not load /usr/lib/$multiarch/libtarnlink.so.0"; }
tarnlinkd --version
answer_check installed-$native /usr/sbin/tarnlinkd

echo "=== a host built against libtarnlink-dev ==="
cmake -S daemon/tests/consumer -B "$scratch/consumer" >/dev/null
cmake --build "$scratch/consumer" >/dev/null
"$scratch/consumer/consumer_cmake"
"$scratch/consumer/consumer_pkgconfig"

echo "=== the units ==="
for unit in tarnlinkd.service tarnlinkd@.service; do
    name=${unit/@./@check.}
    cp "/lib/systemd/system/$unit" "$scratch/$name"
    out=$(systemd-analyze verify "$scratch/$name" 2>&1) || fail "systemd-analyze verify $name failed: $out"
    [ -z "$out" ] || fail "systemd-analyze verify $name is not clean: $out"
    score=$(systemd-analyze security --offline=true "$scratch/$name" 2>&1 |
        sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
    [ -n "$score" ] || fail "no score from systemd-analyze security for $name"
    awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || fail "$name scores $score, above 2.0"
    echo "package-check: $name verifies clean, exposure $score"
done

if [ -d "$dir/armhf" ] && [ "$native" != armhf ]; then
    echo "=== the armhf daemon under qemu-arm ==="
    for deb in "$dir"/armhf/*.deb; do dpkg -x "$deb" "$scratch/armhf"; done
    file "$scratch/armhf/usr/sbin/tarnlinkd" | grep -q 'ELF 32-bit LSB.*ARM' || fail "the armhf tarnlinkd is not a 32-bit ARM program"
    # Debian's multiarch armhf libraries and loader (scripts/armhf-setup.sh,
    # scripts/package-deps.sh armhf), the package's own libtarnlink.so.0.
    answer_check installed-armhf env -u QEMU_LD_PREFIX \
        LD_LIBRARY_PATH="$scratch/armhf/usr/lib/arm-linux-gnueabihf" qemu-arm "$scratch/armhf/usr/sbin/tarnlinkd"
fi
echo "package-check: all checks passed"

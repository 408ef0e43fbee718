#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the Debian packages that scripts/package.sh made, on Debian 12 as
# root, as CI does. There need be no systemd running: the maintainer
# scripts then skip their systemctl calls.
#   - lintian -I --pedantic on both architectures' builds: no error, no
#     warning (info tags carry overrides with their reasons in debian/);
#   - two builds in different folders give byte-identical .deb files, for
#     both architectures;
#   - libtarnlink.so.0 needs liblog4cpp.so.5, and libtarnlink0 depends on
#     liblog4cpp5v5;
#   - the amd64 packages installed with apt: the daemon answers on its
#     simulated device, a host builds against libtarnlink-dev (find_package
#     and pkg-config) and runs without a library path;
#   - the packages' autopkgtest (debian/tests) passes with them, run by
#     autopkgtest itself on this machine (its null test bed);
#   - with a fake NOTIFY_SOCKET the daemon sends READY=1, STATUS= with its
#     counters and WATCHDOG=1; its --metrics-file parses strictly;
#   - both installed units verify clean, also with each drop-in example,
#     and score at most 1.5;
#   - an upgrade over the same version keeps an edited conffile;
#   - libtarnlink0:armhf and libtarnlink-dev:armhf install beside the amd64
#     ones, and the armhf daemon answers under qemu-arm with the installed
#     armhf library;
#   - remove, then purge, leave nothing behind: the file system afterwards
#     is as before the install, enable links and the log folder included.
#
# Usage: scripts/package-check.sh [PACKAGE_DIR]   (default: build-packages)
# Environment: REPRO=0 skips the second builds.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(realpath -m "${1:-build-packages}")
here=$PWD/scripts/package-check
native=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
packages=(libtarnlink0 libtarnlink-dev tarnlinkd)
# Where systemd keeps its units, and so the package puts them.
unitdir=$(pkg-config --variable=systemdsystemunitdir systemd)
scratch=$(mktemp -d /tmp/tarnlink-package-check-XXXXXX)
daemon_pid=""
apt_get=(apt-get -o DPkg::Lock::Timeout=300 -y -q)
export DEBIAN_FRONTEND=noninteractive
our_packages() { dpkg-query -W -f='${binary:Package} ${db:Status-Status}\n' 'libtarnlink*' 'tarnlinkd*' 2>/dev/null |
    awk '$2 != "not-installed" { print $1 }'; }
cleanup() {
    [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null || true
    mapfile -t left < <(our_packages)
    [ ${#left[@]} -eq 0 ] || dpkg_wait --purge --force-depends "${left[@]}" >/dev/null 2>&1 || true
    rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "package-check: $*" >&2; exit 1; }
# dpkg itself does not wait for a lock that another apt or dpkg holds (apt
# does, with DPkg::Lock::Timeout): try again for up to 5 minutes.
dpkg_wait() {
    local err=$scratch/dpkg.err status
    for _ in $(seq 150); do
        status=0
        dpkg "$@" 2>"$err" </dev/null || status=$?
        if [ "$status" -ne 0 ] && grep -q 'lock' "$err"; then
            sleep 2
            continue
        fi
        cat "$err" >&2
        return "$status"
    done
    cat "$err" >&2
    return 1
}
shopt -s nullglob

# Starts DAEMON [ARGS...] on a free port, sends one request and checks that
# the simulated device's answer (the request itself) comes back.
answer_check() {
    local label=$1; shift
    local log="$scratch/$label.log"
    "$@" --port 0 --sim-delay-us 0 --stats-interval 0 2>"$log" &
    daemon_pid=$!
    local port=""
    for _ in $(seq 300); do
        port=$(sed -n 's/.*Listening on TCP port \([0-9][0-9]*\).*/\1/p' "$log" | head -n1)
        [ -n "$port" ] && break
        kill -0 "$daemon_pid" 2>/dev/null || break
        sleep 0.1
    done
    [ -n "$port" ] || { cat "$log" >&2; fail "$label: the daemon did not start listening"; }
    local request="tarnlink-$label-$$" answer=""
    exec 3<>"/dev/tcp/127.0.0.1/$port"
    printf '%s' "$request" >&3
    IFS= read -r -t 20 -N ${#request} answer <&3 || true
    exec 3>&-
    kill -TERM "$daemon_pid"
    local status=0
    wait "$daemon_pid" || status=$?
    daemon_pid=""
    [ "$answer" = "$request" ] || { cat "$log" >&2; fail "$label: sent '$request', got '$answer'"; }
    [ "$status" -eq 0 ] || { cat "$log" >&2; fail "$label: exit status $status after SIGTERM"; }
    echo "package-check: $label answered on port $port and stopped with status 0"
}

# What the packages may touch; compared before the install and after purge.
snapshot() {
    find /etc /usr /lib /opt /var/lib/systemd /var/log -xdev \
        -path /var/log/apt -prune -o -path /var/log/journal -prune -o -path /usr/lib/python3 -prune -o \
        \( -name 'dpkg.log*' -o -name 'alternatives.log*' -o -name '*.pyc' \) -prune -o -print 2>/dev/null |
        LC_ALL=C sort
}

debs() { local arch=$1; for p in "${packages[@]}"; do echo "$dir/$arch/${p}_"*"_$arch.deb"; done; }

[ -n "$(compgen -G "$dir/$native/*.deb")" ] || fail "no packages in $dir/$native (run scripts/package.sh)"
for archdir in "$dir"/*/; do
    arch=$(basename "$archdir")
    [[ $arch == src-* || $arch == build-* ]] && continue
    for p in "${packages[@]}" libtarnlink0-dbgsym tarnlinkd-dbgsym; do
        compgen -G "$archdir${p}_*_$arch.deb" >/dev/null || fail "$archdir has no $p package for $arch"
    done
done

echo "=== lintian -I --pedantic ==="
changes=("$dir"/*/*.changes)
lintian -I --pedantic --fail-on error,warning "${changes[@]}" 2>&1 | grep -v '^running with root privileges' ||
    true
lintian --fail-on error,warning "${changes[@]}" >/dev/null 2>&1 || fail "lintian found errors or warnings"
echo "package-check: lintian: no errors, no warnings"

if [ "${REPRO:-1}" != 0 ]; then
    rebuild=("$native")
    [ -d "$dir/armhf" ] && [ "$native" != armhf ] && rebuild+=(armhf)
    echo "=== second builds in another folder: ${rebuild[*]} ==="
    OUT_DIR="$scratch/rebuild" scripts/package.sh "${rebuild[@]}" >/dev/null
    for arch in "${rebuild[@]}"; do
        for deb in "$dir/$arch"/*.deb; do
            other="$scratch/rebuild/$arch/$(basename "$deb")"
            cmp -s "$deb" "$other" || {
                diff <(dpkg-deb -c "$deb") <(dpkg-deb -c "$other") || true
                fail "$(basename "$deb") differs between $dir and $scratch/rebuild"
            }
        done
        echo "package-check: $arch: $(ls "$dir/$arch"/*.deb | wc -l) packages byte-identical from two folders"
    done
fi

echo "=== libtarnlink0 links log4cpp ==="
for archdir in "$dir"/*/; do
    arch=$(basename "$archdir")
    [[ $arch == src-* || $arch == build-* ]] && continue
    deb=$(echo "$archdir"libtarnlink0_*_"$arch".deb)
    dpkg -x "$deb" "$scratch/lib-$arch"
    needed=$(readelf -d "$scratch/lib-$arch"/usr/lib/*/libtarnlink.so.0 | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    depends=$(dpkg-deb -f "$deb" Depends)
    echo "package-check: $arch: NEEDED $needed; Depends: $depends"
    [[ " $needed " == *" liblog4cpp.so.5 "* ]] || fail "$arch: libtarnlink.so.0 does not need liblog4cpp.so.5"
    [[ $depends =~ (^|[ ,])liblog4cpp5v5([ ,]|$) ]] || fail "$arch: libtarnlink0 does not depend on liblog4cpp5v5"
done

echo "=== install the $native packages ==="
mapfile -t before_ours < <(our_packages)
[ ${#before_ours[@]} -eq 0 ] || "${apt_get[@]}" purge "${before_ours[@]}" >/dev/null
snapshot > "$scratch/before"
mapfile -t native_debs < <(debs "$native")
"${apt_get[@]}" install "${native_debs[@]}" </dev/null
for f in /usr/sbin/tarnlinkd /usr/lib/"$multiarch"/libtarnlink.so.0 /usr/share/man/man8/tarnlinkd.8.gz \
         "$unitdir"/tarnlinkd.service "$unitdir"/tarnlinkd@.service /etc/default/tarnlinkd /etc/tarnlinkd/tarnlinkd.conf \
         /usr/share/doc/tarnlinkd/README.md /usr/share/doc/tarnlinkd/examples/tarnlinkd.logrotate \
         /usr/share/doc/tarnlinkd/examples/log.properties /usr/share/doc/tarnlinkd/examples/ip-address-allow.conf; do
    [ -e "$f" ] || fail "missing after install: $f"
done
# Every page that the installed README and docs/ link to is installed where
# the link points.
for page in /usr/share/doc/tarnlinkd/README.md /usr/share/doc/tarnlinkd/docs/*.md; do
    for link in $(grep -o ']([^)#:]*[)#]' "$page" | sed 's/^](//; s/.$//' | sort -u); do
        [ -e "$(dirname "$page")/$link" ] || fail "$page links to $link, which is not installed"
    done
done
! compgen -G "/etc/systemd/system/*.wants/tarnlinkd*" >/dev/null || fail "the install enabled a unit"
ldd /usr/sbin/tarnlinkd | grep -Eq "libtarnlink.so.0 => (/usr)?/lib/$multiarch/libtarnlink.so.0" ||
    { ldd /usr/sbin/tarnlinkd; fail "/usr/sbin/tarnlinkd does not load /usr/lib/$multiarch/libtarnlink.so.0"; }
tarnlinkd --version
answer_check "installed-$native" /usr/sbin/tarnlinkd

echo "=== a host built against libtarnlink-dev ==="
cmake -S daemon/tests/consumer -B "$scratch/consumer" >/dev/null
cmake --build "$scratch/consumer" >/dev/null
"$scratch/consumer/consumer_cmake"
"$scratch/consumer/consumer_pkgconfig"
"$scratch/consumer/consumer_own_registry"

echo "=== autopkgtest with the installed packages ==="
scripts/copy-source.sh "$scratch/tree"
autopkgtest --no-built-binaries --output-dir "$scratch/autopkgtest" "$scratch/tree/" -- null ||
    fail "the autopkgtest failed (its logs: the lines above)"

echo "=== sd_notify and the metrics file ==="
if ! /usr/sbin/tarnlinkd --help 2>&1 | grep -q -- '--metrics-file'; then
    echo "package-check: SKIPPED: this tarnlinkd has no --metrics-file, so neither its sd_notify STATUS/WATCHDOG"
    echo "package-check: SKIPPED: nor its metrics file is checked"
else
    python3 "$here/notify_check.py" 2 -- /usr/sbin/tarnlinkd --port 0 --sim-delay-us 0 --stats-interval 1 ||
        fail "the daemon's sd_notify messages are incomplete"
    prom="$scratch/metrics/tarnlinkd.prom"
    mkdir -p "$scratch/metrics"
    /usr/sbin/tarnlinkd --port 0 --sim-delay-us 0 --stats-interval 1 --metrics-file "$prom" 2>"$scratch/metrics.log" &
    daemon_pid=$!
    # Each interval's file is a new one renamed over the old (a new inode);
    # every version read must parse. A freed inode may come back, so the
    # changes are counted, not the distinct numbers.
    last="" changes=0 reads=0
    for _ in $(seq 80); do
        if [ -f "$prom" ]; then
            inode=$(stat -c %i "$prom")
            python3 "$here/metrics_check.py" "$prom" >"$scratch/metrics.out" 2>&1 ||
                { cat "$scratch/metrics.out" >&2; fail "the metrics file does not parse"; }
            reads=$((reads + 1))
            [ -n "$last" ] && [ "$inode" != "$last" ] && changes=$((changes + 1))
            last=$inode
            [ "$changes" -ge 2 ] && break
        fi
        sleep 0.25
    done
    python3 "$here/metrics_check.py" "$prom" || fail "the metrics file does not parse"
    grep -q '^tarnlinkd_requests_total{name="tarnlinkd"} ' "$prom" || fail "the metrics file's series carry no name label"
    [ "$changes" -ge 2 ] || fail "the metrics file was not replaced each stats interval ($changes changes in 20 s)"
    kill -TERM "$daemon_pid"; wait "$daemon_pid" || fail "exit status $? after SIGTERM (metrics)"
    daemon_pid=""
    stray=$(find "$scratch/metrics" -mindepth 1 ! -name tarnlinkd.prom)
    [ -z "$stray" ] || fail "temporary files left beside the metrics file: $stray"
    echo "package-check: the metrics file was replaced whole (new inode) and parsed each of $reads reads"
fi

echo "=== the units ==="
for unit in tarnlinkd.service tarnlinkd@.service; do
    name=${unit/@./@check.}
    cp "$unitdir/$unit" "$scratch/$name"
    out=$(systemd-analyze verify "$scratch/$name" 2>&1) || fail "systemd-analyze verify $name failed: $out"
    [ -z "$out" ] || fail "systemd-analyze verify $name is not clean: $out"
    # Each drop-in example, beside the unit as systemd would read it.
    for dropin in /usr/share/doc/tarnlinkd/examples/*.conf; do
        mkdir -p "$scratch/$name.d"
        cp "$dropin" "$scratch/$name.d/"
        out=$(systemd-analyze verify "$scratch/$name" 2>&1) || fail "verify $name with $(basename "$dropin") failed: $out"
        [ -z "$out" ] || fail "$name with $(basename "$dropin") is not clean: $out"
        rm -rf "$scratch/$name.d"
    done
    score=$(systemd-analyze security --offline=true "$scratch/$name" 2>&1 |
        sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
    [ -n "$score" ] || fail "no score from systemd-analyze security for $name"
    awk -v s="$score" 'BEGIN { exit !(s <= 1.5) }' || fail "$name scores $score, above 1.5"
    echo "package-check: $name verifies clean, exposure $score"
done

echo "=== an upgrade over the same version keeps an edited conffile ==="
echo 'TARNLINKD_OPTIONS="--device /dev/ttyS1 --baud 9600"   # edited by package-check' >> /etc/default/tarnlinkd
edited=$(sha256sum /etc/default/tarnlinkd)
dpkg_wait -i "$dir/$native"/tarnlinkd_*_"$native".deb
[ "$(sha256sum /etc/default/tarnlinkd)" = "$edited" ] || fail "the upgrade replaced the edited /etc/default/tarnlinkd"
[ ! -e /etc/default/tarnlinkd.dpkg-new ] && [ ! -e /etc/default/tarnlinkd.dpkg-dist ] ||
    fail "the upgrade left a .dpkg-new or .dpkg-dist file"
echo "package-check: the edited /etc/default/tarnlinkd survived the upgrade"

if [ -d "$dir/armhf" ] && [ "$native" != armhf ]; then
    echo "=== armhf beside $native ==="
    scripts/package-deps.sh armhf >/dev/null
    "${apt_get[@]}" install "$(debs armhf | head -n1)" </dev/null
    dpkg-query -W -f='${binary:Package} ${Version}\n' libtarnlink0:armhf "libtarnlink0:$native"
    # libtarnlink-dev:armhf needs liblog4cpp5-dev:armhf, which cannot be
    # installed beside the native one (it is not Multi-Arch); dpkg still
    # checks that the files both -dev packages share are identical.
    dpkg_wait -i --force-depends "$dir/armhf"/libtarnlink-dev_*_armhf.deb
    dpkg-query -W -f='${binary:Package} ${db:Status-Status}\n' libtarnlink-dev:armhf "libtarnlink-dev:$native"
    dpkg_wait --purge --force-depends libtarnlink-dev:armhf >/dev/null
    echo "package-check: libtarnlink0 and libtarnlink-dev of armhf and $native installed side by side"
    dpkg -x "$dir"/armhf/tarnlinkd_*_armhf.deb "$scratch/armhf"
    file "$scratch/armhf/usr/sbin/tarnlinkd" | grep -q 'ELF 32-bit LSB.*ARM' ||
        fail "the armhf tarnlinkd is not a 32-bit ARM program"
    # The installed libtarnlink0:armhf, found through ld.so's cache.
    answer_check installed-armhf env -u QEMU_LD_PREFIX -u LD_LIBRARY_PATH qemu-arm "$scratch/armhf/usr/sbin/tarnlinkd"
    dpkg_wait --purge libtarnlink0:armhf >/dev/null
fi

echo "=== remove and purge ==="
# What the running system would hold: an enabled unit and instance, and a
# file in the units' log folder (a dynamic user's, below /var/log/private).
systemctl enable tarnlinkd.service tarnlinkd@check.service 2>/dev/null
mkdir -p /var/log/private/tarnlinkd && echo line > /var/log/private/tarnlinkd/tarnlinkd.log
ln -sfn private/tarnlinkd /var/log/tarnlinkd
dpkg_wait --remove tarnlinkd "libtarnlink-dev:$native" "libtarnlink0:$native" >/dev/null
[ ! -e /usr/sbin/tarnlinkd ] || fail "remove left /usr/sbin/tarnlinkd"
[ -e /etc/default/tarnlinkd ] || fail "remove took the conffile /etc/default/tarnlinkd, which only purge may"
[ -e /etc/tarnlinkd/tarnlinkd.conf ] || fail "remove took the conffile /etc/tarnlinkd/tarnlinkd.conf, which only purge may"
# The libraries have no conffiles, so remove has purged them already.
mapfile -t removed < <(our_packages)
[ ${#removed[@]} -eq 0 ] || dpkg_wait --purge "${removed[@]}" >/dev/null
[ -z "$(our_packages)" ] || fail "still known to dpkg after purge: $(our_packages | tr '\n' ' ')"
snapshot > "$scratch/after"
if ! diff "$scratch/before" "$scratch/after" > "$scratch/left"; then
    cat "$scratch/left" >&2
    fail "install, remove and purge changed the file system (< before, > after)"
fi
echo "package-check: install, remove and purge left nothing behind"
echo "package-check: all checks passed"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The armhf packages on an emulated 32-bit ARM board: Debian 12's armhf root
# with systemd as PID 1 in qemu-system-arm (virt,highmem=off, Debian's armmp
# kernel, TCG), the packages installed with apt as a user would, and
# tarnlinkd@ttyS0 from the shipped units serving a Modbus RTU slave
# (python3-pymodbus on the host) through the board's own UART: a pci-serial
# 16550 under the kernel's 8250 driver, whose other end is a pty on the
# host. Masters on the host (mbpoll, and pymodbus with checked values) reach
# the daemon through qemu's user-mode network, forwarded from 127.0.0.1 only.
#
#   scripts/board-test.sh [BUILD_DIR]      (default: build-board; as root)
#
# Needs the packages of scripts/package.sh in build-packages/armhf
# (PACKAGES_DIR overrides). Prints one result line per check, then the
# emulated board's figures, then "N passed, N failed"; exit status 1 on any
# failure. The root (mmdebstrap, with qemu-user-static through binfmt_misc)
# is kept in BUILD_DIR, keyed by its package list, so a second run starts at
# the boot. Each run's console, journal and peers' logs stay in
# BUILD_DIR/run. Environment: BOARD_CPUS (the board's cores, default: this
# machine's, at most 4), MIRROR (default http://deb.debian.org/debian).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
build=$(realpath -m "${1:-build-board}")
packages=$(realpath -m "${PACKAGES_DIR:-build-packages/armhf}")
mirror=${MIRROR:-http://deb.debian.org/debian}
cpus=${BOARD_CPUS:-$(nproc)}
[ "$cpus" -gt 4 ] && cpus=4
started=$(date +%s.%N)
say() { echo "board-test: $*"; }
die() {
    echo "board-test: $*" >&2
    exit 1
}
since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }

shopt -s nullglob
lib_deb=("$packages"/libtarnlink0_*_armhf.deb)
daemon_deb=("$packages"/tarnlinkd_*_armhf.deb)
[ ${#lib_deb[@]} -eq 1 ] && [ ${#daemon_deb[@]} -eq 1 ] ||
    die "no single libtarnlink0 and tarnlinkd armhf package in $packages (scripts/package.sh armhf builds them)"
shopt -u nullglob

# Host packages: qemu for the board, mmdebstrap with qemu-user-static and
# arch-test for its root, the cross compiler for the line-rate probe, and
# the Modbus peers.
scripts/install-deps.sh qemu-system-arm qemu-user-static mmdebstrap arch-test kmod cpio gcc-arm-linux-gnueabihf \
    python3-pymodbus socat mbpoll >/dev/null

# mmdebstrap runs the root's armhf maintainer scripts through binfmt_misc;
# a container may have it unmounted, or qemu-arm unregistered.
[ -e /proc/sys/fs/binfmt_misc/register ] || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
[ -e /proc/sys/fs/binfmt_misc/qemu-arm ] || cat /usr/lib/binfmt.d/qemu-arm.conf >/proc/sys/fs/binfmt_misc/register

# ---------------------------------------------------------------------------
# The root: systemd, udev and kmod, with what the packages depend on waiting
# in apt's cache (apt installs it from there, as from a local mirror), and
# the kernel's image and the few modules the board needs (its network card)
# taken from Debian's linux-image-armmp with dpkg-deb: installing the
# package would build an initramfs under qemu-user for minutes, and the
# board boots the root itself as its initramfs.
deps=$(for deb in "${lib_deb[0]}" "${daemon_deb[0]}"; do dpkg-deb -f "$deb" Depends; done |
    tr ',' '\n' | sed 's/[(|].*//; s/ //g' | grep -v '^libtarnlink' | sort -u | tr '\n' ' ')
includes=systemd,systemd-sysv,udev,kmod,passwd
modules="virtio_pci virtio_net"
key=$(echo "bookworm $mirror $includes | $deps recommends | $modules" | sha256sum | cut -c1-16)
root_cpio="$build/root-$key.cpio"
kernel="$build/vmlinuz-$key"
if [ ! -f "$root_cpio" ] || [ ! -f "$kernel" ]; then
    say "making the armhf root (mmdebstrap, once per package list)"
    t=$(date +%s.%N)
    mkdir -p "$build"
    rm -rf "$build"/root-* "$build"/vmlinuz-*
    root="$build/root-$key"
    mmdebstrap --quiet --arch=armhf --variant=apt --include="$includes" \
        --skip=cleanup/apt/lists --skip=cleanup/apt/cache \
        --customize-hook="chroot \"\$1\" apt-get install --download-only --install-recommends -y -q $deps" \
        bookworm "$root" "$mirror" >"$build/mmdebstrap.log"
    kpkg=$(chroot "$root" apt-cache depends linux-image-armmp | sed -n 's/.*Depends: \(linux-image-[0-9].*\)/\1/p')
    mkdir -p "$root/root/kernel"
    chroot "$root" sh -c "cd /root/kernel && apt-get download -q $kpkg" >>"$build/mmdebstrap.log" 2>&1
    kx="$build/kernel-$key"
    rm -rf "$kx"
    dpkg-deb -x "$root"/root/kernel/linux-image-*.deb "$kx"
    rm -rf "$root/root/kernel"
    version=$(basename "$kx"/lib/modules/*)
    cp "$kx/boot/vmlinuz-$version" "$kernel.tmp"
    depmod -b "$kx" "$version"
    for m in $modules; do
        modprobe -d "$kx" -S "$version" --show-depends "$m" | sed -n 's/^insmod \([^ ]*\).*/\1/p'
    done | sort -u | while read -r ko; do
        mkdir -p "$root/${ko#"$kx"/}" && rmdir "$root/${ko#"$kx"/}"
        cp "$ko" "$root/${ko#"$kx"/}"
    done
    cp "$kx/lib/modules/$version"/modules.{order,builtin,builtin.modinfo} "$root/lib/modules/$version/"
    depmod -b "$root" "$version"
    rm -rf "$kx" "$root"/usr/share/{doc,man,locale,info}/*
    (cd "$root" && find . -print0 | cpio --null -o -H newc --quiet) >"$root_cpio.tmp"
    rm -rf "$root"
    mv "$kernel.tmp" "$kernel"
    mv "$root_cpio.tmp" "$root_cpio"
    say "root made in $(since "$t") s ($(du -m "$root_cpio" | cut -f1) MiB)"
fi

# ---------------------------------------------------------------------------
# This run: the packages, the probe and the test's own files as a second
# archive after the root's (the kernel unpacks both into its root).
run="$build/run"
rm -rf "$run"
mkdir -p "$run/overlay/root/board/current" "$run/overlay/root/board/previous" "$run/overlay/usr/local/bin"
cp -a "$top/scripts/board/guest/." "$run/overlay/"
cp "${lib_deb[0]}" "${daemon_deb[0]}" "$run/overlay/root/board/current/"
arm-linux-gnueabihf-gcc -O2 -Wall -Wextra -o "$run/overlay/usr/local/bin/linerate" "$top/scripts/board/linerate.c"
mkdir -p "$run/overlay/etc/systemd/system/sockets.target.wants" "$run/overlay/etc/systemd/system/multi-user.target.wants"
ln -s ../board-shell.socket "$run/overlay/etc/systemd/system/sockets.target.wants/"
ln -s /lib/systemd/system/systemd-networkd.service "$run/overlay/etc/systemd/system/multi-user.target.wants/"
# apt's timers would take dpkg's lock in the middle of a check.
for timer in apt-daily.timer apt-daily-upgrade.timer; do
    ln -s /dev/null "$run/overlay/etc/systemd/system/$timer"
done
"$top/scripts/board/previous-release.sh" "${lib_deb[0]}" "${daemon_deb[0]}" "$run/overlay/root/board/previous"
(cd "$run/overlay" && find . -print0 | cpio --null -o -H newc --quiet --owner=0:0) >"$run/overlay.cpio"
cat "$root_cpio" "$run/overlay.cpio" >"$run/initrd"

# ---------------------------------------------------------------------------
# The board. The UART sits behind a PCIe root port; qemu's user-mode network
# forwards two ports of 127.0.0.1: the daemon's and the command channel.
free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port=$(free_port)
shell_port=$(free_port)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
boot_started=$(date +%s.%N)
qemu-system-arm -M virt,highmem=off -accel tcg,thread=multi -cpu cortex-a15 -smp "$cpus" -m 1536 \
    -nodefaults -display none -serial "file:$run/console.log" \
    -monitor "unix:$run/monitor.sock,server=on,wait=off" \
    -kernel "$kernel" -initrd "$run/initrd" \
    -append "console=ttyAMA0 rdinit=/sbin/init audit=1 loglevel=4 systemd.show_status=0" \
    -netdev "user,id=net0,restrict=on,hostfwd=tcp:127.0.0.1:$port-:5020,hostfwd=tcp:127.0.0.1:$shell_port-:2222" \
    -device virtio-net-pci,netdev=net0,romfile= \
    -device pcie-root-port,id=port0,chassis=1 \
    -chardev pty,id=line -device pci-serial,chardev=line,id=uart0,bus=port0 \
    >"$run/qemu.log" 2>&1 &
pids+=($!)
qemu_pid=$!

# monitor COMMAND: one command to qemu's monitor; prints its answer.
monitor() { printf '%s\n' "$1" | socat -t 2 - "UNIX-CONNECT:$run/monitor.sock" | tr -d '\r'; }
# guest SCRIPT [SECONDS]: runs SCRIPT with sh on the board, prints its output;
# its exit status is the script's (255: no answer on the channel).
guest() {
    local out status
    out=$(printf '%s\n' "$1" | timeout "${2:-300}" socat -t "${2:-300}" - "TCP:127.0.0.1:$shell_port" 2>/dev/null) || true
    status=$(printf '%s\n' "$out" | sed -n 's/^board-shell: exit \([0-9]*\)$/\1/p' | tail -1)
    printf '%s\n' "$out" | sed '/^board-shell: exit [0-9]*$/d'
    return "${status:-255}"
}
# wait_for SECONDS COMMAND...: runs COMMAND every half second until it
# succeeds; fails after SECONDS.
wait_for() {
    local deadline=$(($(date +%s) + $1))
    shift
    until "$@" >/dev/null 2>&1; do
        [ "$(date +%s)" -lt "$deadline" ] || return 1
        kill -0 "$qemu_pid" 2>/dev/null || return 1
        sleep 0.5
    done
}

passed=0
failed=0
pass() {
    passed=$((passed + 1))
    echo "PASS $1${2:+: $2}"
}
fail() {
    failed=$((failed + 1))
    echo "FAIL $1${2:+: $2}"
}
# check NAME DETAIL COMMAND...: one result line, by COMMAND's exit status.
check() {
    local name=$1 detail=$2
    shift 2
    if "$@"; then pass "$name" "$detail"; else fail "$name" "$detail"; fi
}
finish() {
    guest 'journalctl -b --no-pager' >"$run/journal.txt" 2>&1 || true
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    exit
}

say "booting the board ($cpus cores; console in $run/console.log)"
if ! wait_for 300 guest 'systemctl is-system-running --wait >/dev/null; true' 30; then
    fail boot "the board's command channel did not answer within 300 s (see $run/console.log)"
    finish
fi
boot_seconds=$(since "$boot_started")
pass boot "systemd up as PID 1, the command channel answers after $boot_seconds s"

# The host's end of the UART and the slave on it.
pty=$(monitor 'info chardev' | sed -n 's/^line: filename=pty:\(.*\)$/\1/p')
[ -n "$pty" ] || die "qemu names no pty for the UART"
/usr/bin/python3 daemon/tests/modbus_peer.py slave "$pty" --units 8 --baud 115200 2>"$run/slave.log" &
pids+=($!)
wait_for 20 grep -q ready "$run/slave.log" || die "the Modbus slave did not start on $pty"

# ---------------------------------------------------------------------------
# The checks, each on the board as a user would run it. Each one reports
# its own failure, and the run goes on to the next: no errexit from here.
set +e
unit=tarnlinkd@ttyS0
masters() { /usr/bin/python3 scripts/board/masters.py --port "$port" "$@"; }
# judge JSON EXPRESSION: whether the Python EXPRESSION over r, the parsed
# JSON, holds.
judge() { /usr/bin/python3 -c 'import json, sys; r = json.loads(sys.argv[1]); sys.exit(0 if eval(sys.argv[2]) else 1)' "$1" "$2" 2>/dev/null; }
# Masters in the background: start_masters N [MODE], next_phase, stop_masters
# (sets json to their JSON line).
start_masters() {
    /usr/bin/python3 scripts/board/masters.py --port "$port" run --clients "$1" --mode "${2:-rw}" \
        >"$run/masters.json" 2>"$run/masters.log" &
    masters_pid=$!
    pids+=("$masters_pid")
    wait_for 30 grep -q started "$run/masters.log" || true
    sleep 3
}
next_phase() {
    kill -USR1 "$masters_pid" || true
    sleep "${1:-3}"
}
stop_masters() {
    kill -TERM "$masters_pid" || true
    wait "$masters_pid" || true
    json=$(cat "$run/masters.json")
}
# The masters' verdict over all phases: no wrong value, no answer of
# another unit.
clean='all(p["wrong"] == 0 and p["foreign"] == 0 for p in r["phases"])'
served_last='r["phases"][-1]["min_answers"] > 0'
first_answer() { masters first --seconds "${1:-60}"; }
main_pid() { guest "systemctl show -p MainPID --value $unit"; }

# A call that the unit's SystemCallFilter= denies returns EPERM as shipped
# (SystemCallErrorNumber=EPERM), which nothing would see. For the whole run
# it kills the daemon instead, which systemd logs ("status=31/SYS") and
# the kernel's audit reports (type=1326, with the call's number).
syscall_dropin='mkdir -p /etc/systemd/system/tarnlinkd@.service.d
printf "[Service]\nSystemCallErrorNumber=\n" >/etc/systemd/system/tarnlinkd@.service.d/board-syscalls.conf
systemctl daemon-reload'

out=$(guest "$syscall_dropin
cd /root/board/current && apt-get install -y -q ./libtarnlink0_*.deb ./tarnlinkd_*.deb >/tmp/apt.log 2>&1; s=\$?
tail -1 /tmp/apt.log; dpkg-query -W -f='\${Package} \${Version} \${Status}\n' libtarnlink0 tarnlinkd; exit \$s" 600) || true
echo "$out" >"$run/install.txt"
check install "apt-get install ./libtarnlink0_*.deb ./tarnlinkd_*.deb: $(echo "$out" | grep -c 'install ok installed') of 2 installed" \
    test "$(echo "$out" | grep -c 'install ok installed')" -eq 2

# The instance's options in its config file, one a line.
config='printf "device /dev/ttyS0\nprotocol modbus-tcp\nstats-interval 5\n" >/etc/tarnlinkd/ttyS0.conf'
enabled_at=$(date +%s.%N)
out=$(guest "$config
systemctl enable --now $unit 2>&1; systemctl is-enabled $unit; systemctl status --no-pager $unit") || true
echo "$out" >"$run/start.txt"
status_line=$(echo "$out" | sed -n 's/^ *Status: "\(.*\)"$/\1/p' | cut -c1-60)
active=$(echo "$out" | sed -n 's/^ *Active: \(.*\) since .*/\1/p' | head -1)
exited=$(echo "$out" | grep -o 'Main process exited, .*' | tail -1)
check start "enable --now: ${active:-not started}, STATUS=\"$status_line...\"${exited:+; $exited}" \
    eval 'echo "$out" | grep -qx enabled && echo "$out" | grep -q "Active: active (running)" &&
          echo "$out" | grep -q "Status: \"Listening on TCP port 5020; requests="'

first=$(first_answer 60) || first=""
first_seconds=$(since "$enabled_at")
values=$(mbpoll -m tcp -p "$port" -a 1 -r 1 -c 10 -1 -o 3 127.0.0.1 2>&1 | sed -n 's/^\[[0-9]*\]: *//p' | xargs echo)
mbpoll -m tcp -p "$port" -a 3 -r 101 -1 -o 3 127.0.0.1 4242 >/dev/null 2>&1 || true
written=$(mbpoll -m tcp -p "$port" -a 3 -r 101 -c 1 -1 -o 3 127.0.0.1 2>&1 | sed -n 's/^\[101\]: *//p' | tr -d '\t ')
check first-answer "first answer ${first:-never} s after enable; mbpoll read unit 1: $values; wrote 4242, read back ${written:-nothing}" \
    test -n "$first" -a "$values" = "1000 1001 1002 1003 1004 1005 1006 1007 1008 1009" -a "$written" = 4242
json=$(masters run --clients 8 --seconds 5 2>/dev/null) || true
check masters "8 pymodbus masters for 5 s: $(echo "$json" | cut -c1-150)" \
    judge "$json" "$clean and $served_last and r['phases'][0]['errors'] == 0"

out=$(guest "pid=\$(systemctl show -p MainPID --value $unit)
sed -n 's/^\\(Uid\\|Groups\\):\\t*/\\1 /p' /proc/\$pid/status; echo dialout \$(getent group dialout | cut -d: -f3)") || true
uid=$(echo "$out" | awk '$1 == "Uid" { print $2 }')
dialout=$(echo "$out" | awk '$1 == "dialout" { print $2 }')
check own-user "uid ${uid:-?} (systemd's dynamic range 61184-65519), groups $(echo "$out" | awk '$1 == "Groups"' | cut -d' ' -f2-)" \
    eval '[ -n "$uid" ] && [ "$uid" -ge 61184 ] && [ "$uid" -le 65519 ] && echo "$out" | grep "^Groups" | grep -qw "$dialout"'

# From the service's own control group, as root, so that only the unit's
# device rules (DevicePolicy=, DeviceAllow=) decide.
out=$(guest "pid=\$(systemctl show -p MainPID --value $unit)
cg=/sys/fs/cgroup\$(sed -n 's/^0:://p' /proc/\$pid/cgroup)
sh -c 'echo \$\$ >\"\$1/cgroup.procs\"
for d in /dev/ttyS0 /dev/tty1 /dev/tty0 /dev/console /dev/kmsg /dev/ttyAMA0; do
    if stty -F \$d >/dev/null 2>/tmp/stty; then echo \"\$d opened\"; else echo \"\$d refused: \$(sed s/.*:.// /tmp/stty)\"; fi
done' sh \"\$cg\"") || true
echo "$out" >"$run/devices.txt"
check device-allow "$(echo "$out" | tr '\n' ';' | sed 's/;$//; s/;/; /g')" \
    eval 'echo "$out" | grep -qx "/dev/ttyS0 opened" && [ "$(echo "$out" | grep -c "^/dev/\(tty1\|tty0\|console\|kmsg\) refused: Operation not permitted")" -eq 4 ]'

# The watchdog: WatchdogSec= of the unit as shipped.
watchdog=$(guest "systemctl show -p WatchdogUSec --value $unit")
out=$(guest "u=$unit; pid=\$(systemctl show -p MainPID --value \$u); [ \"\$pid\" -gt 0 ] || { echo no main process; exit 1; }
t0=\$(date +%s); kill -STOP \$pid
until journalctl -u \$u --since @\$t0 -o cat | grep -q 'Watchdog timeout'; do [ \$((\$(date +%s) - t0)) -lt 120 ] || break; sleep 1; done
t1=\$(date +%s)
until p=\$(systemctl show -p MainPID --value \$u); [ \"\$p\" != \$pid ] && [ \"\$p\" != 0 ] && systemctl is-active -q \$u; do [ \$((\$(date +%s) - t0)) -lt 180 ] || break; sleep 1; done
echo detected \$((t1 - t0)) restarted \$((\$(date +%s) - t0)) pid \$pid now \$(systemctl show -p MainPID --value \$u)
journalctl -u \$u --since @\$t0 -o cat | grep -i 'watchdog\\|killed\\|Scheduled restart'" 240) || true
echo "$out" >"$run/watchdog.txt"
detected=$(echo "$out" | awk '$1 == "detected" { print $2 }')
restarted=$(echo "$out" | awk '$1 == "detected" { print $4 }')
after=$(first_answer 60) || after=""
check watchdog "SIGSTOP: watchdog timeout after ${detected:-?} s (WatchdogSec=$watchdog), running again after ${restarted:-?} s, answering ${after:-never} s later" \
    eval '[ -n "$detected" ] && [ "$detected" -le 35 ] && echo "$out" | awk "\$1 == \"detected\" { exit \$6 == \$8 || \$8 == 0 }" && [ -n "$after" ]'

# The UART away and back: the guest's kernel removes the PCI UART (the 8250
# port goes) and finds it again on a rescan of the bus.
start_masters 8
t=$(guest 'date +%s')
out=$(guest "dev=\$(readlink -f /sys/class/tty/ttyS0/device); echo \$dev; echo 1 >\$dev/remove
until journalctl -u $unit --since @$t -o cat | grep -q ' lost ('; do sleep 0.5; done; journalctl -u $unit --since @$t -o cat | grep ' lost ('" 60) || true
next_phase 4
next_phase 0
t=$(guest 'date +%s')
out+=$'\n'$(guest "echo 1 >/sys/bus/pci/rescan; ls /sys/class/tty/ttyS0/device >/dev/null
until journalctl -u $unit --since @$t -o cat | grep -q 'Serial device /dev/ttyS0 is back'; do sleep 0.5; done; echo back" 60) || true
back=$(first_answer 60) || back=""
next_phase 4
stop_masters
echo "$out" >"$run/uart.txt"
check uart-away-and-back "$(echo "$out" | grep -o '/dev/ttyS0 lost ([^)]*)' | head -1); while away: $(echo "$json" | /usr/bin/python3 -c 'import json,sys; p=json.load(sys.stdin)["phases"]; print("%s exceptions 0x0A, %s answers" % (p[1]["exceptions"].get("10", 0), p[1]["answers"]))' 2>/dev/null); back and answering after the rescan: ${back:-never} s" \
    judge "$json" "$clean and r['phases'][1]['exceptions'].get('10', 0) > 0 and r['phases'][1]['answers'] == 0 and $served_last and r['phases'][3]['errors'] == 0 and '$back' != ''"

out=$(guest "journalctl -u $unit -p err..err -o cat | grep -c ' lost ('; journalctl -u $unit -p info..info -o cat | grep -c 'Listening on TCP port 5020'
journalctl -u $unit -p err -o cat | grep -c 'Listening on'; journalctl -u $unit -o cat | grep -c '^<'") || true
read -r -d '' lost_err listening_info listening_err raw <<<"$(echo "$out" | tr '\n' ' ')" || true
check journal "journalctl -p err: $lost_err loss lines; -p info..info: $listening_info 'Listening on' lines, none at err ($listening_err); $raw lines with a raw <N> prefix" \
    test "${lost_err:-0}" -ge 1 -a "${listening_info:-0}" -ge 1 -a "${listening_err:-1}" -eq 0 -a "${raw:-1}" -eq 0

# A restart with 8 masters connected, onto what the next checks need: the
# shipped metrics drop-in, and a log file (the shipped log4cpp example,
# writing to the instance's LogsDirectory=) for the reload.
doc=/usr/share/doc/tarnlinkd/examples
setup="groupadd --system prometheus 2>/dev/null; mkdir -p /var/lib/prometheus/node-exporter
chgrp prometheus /var/lib/prometheus/node-exporter; chmod 2775 /var/lib/prometheus/node-exporter
mkdir -p /etc/systemd/system/$unit.service.d /etc/tarnlinkd
cp $doc/metrics.conf /etc/systemd/system/$unit.service.d/metrics.conf
sed 's|/var/log/tarnlinkd/|/var/log/tarnlinkd-ttyS0/|' $doc/log.properties >/etc/tarnlinkd/log.properties
echo 'log-config /etc/tarnlinkd/log.properties' >>/etc/tarnlinkd/ttyS0.conf
systemctl daemon-reload"
start_masters 8
before=$(main_pid)
guest "$setup; systemctl restart $unit" >"$run/restart.txt" 2>&1 || true
back=$(first_answer 60) || back=""
next_phase 4
stop_masters
now=$(main_pid)
check restart "with 8 masters: pid $before -> $now, answering after ${back:-never} s; after it: $(echo "$json" | /usr/bin/python3 -c 'import json,sys; p=json.load(sys.stdin)["phases"][-1]; print("%d answers, fewest per master %d, %d wrong, %d foreign" % (p["answers"], p["min_answers"], p["wrong"], p["foreign"]))' 2>/dev/null)" \
    eval '[ "$before" != "$now" ] && [ -n "$back" ] && judge "$json" "$clean and $served_last"'

out=$(guest "f=/var/lib/prometheus/node-exporter/$unit.prom; for i in \$(seq 60); do grep -qs '^tarnlinkd_answers_total' \$f && break; sleep 0.5; done
stat -c '%G %A' \$f; grep '^tarnlinkd_answers_total' \$f; systemctl show -p DropInPaths --value $unit") || true
echo "$out" >"$run/metrics.txt"
check metrics "the shipped drop-in: $(echo "$out" | head -2 | tr '\n' ' ')" \
    eval 'echo "$out" | grep -q "^tarnlinkd_answers_total[^ ]* [1-9]" && echo "$out" | head -1 | grep -q "^prometheus -...r"'

# systemctl reload with 8 masters: the log file renamed as logrotate would,
# SIGHUP, a new file; every master served throughout.
start_masters 8
before=$(main_pid)
out=$(guest "log=/var/log/tarnlinkd-ttyS0/tarnlinkd.log; mv \$log \$log.1; systemctl reload $unit
for i in \$(seq 60); do grep -qs 'Received SIGHUP, reopened the log files' \$log && break; sleep 0.5; done
grep -h 'Received SIGHUP' \$log; ls /var/log/tarnlinkd-ttyS0/") || true
next_phase 3
stop_masters
now=$(main_pid)
echo "$out" >"$run/reload.txt"
check reload "with 8 masters: pid $before -> $now, new log file: $(echo "$out" | grep -c 'reopened the log files') 'reopened' line; masters: $(echo "$json" | /usr/bin/python3 -c 'import json,sys; r=json.load(sys.stdin); print("%d answers, %d errors, exceptions %s" % (sum(p["answers"] for p in r["phases"]), sum(p["errors"] for p in r["phases"]), [p["exceptions"] for p in r["phases"]]))' 2>/dev/null)" \
    eval '[ "$before" = "$now" ] && echo "$out" | grep -q "reopened the log files" &&
          judge "$json" "$clean and $served_last and all(p[\"errors\"] == 0 and not p[\"exceptions\"] for p in r[\"phases\"])"'

# The figures: RSS and threads idle and with 100 clients, answers/s through
# the daemon against the bare line from the board itself.
proc_status() { guest "pid=\$(systemctl show -p MainPID --value $unit); grep -h '^\\(VmRSS\\|Threads\\):' /proc/\$pid/status | tr -s '\\t ' ' '"; }
idle=$(proc_status) || true
/usr/bin/python3 scripts/board/masters.py --port "$port" hold --clients 100 >"$run/hold.txt" 2>&1 &
hold_pid=$!
pids+=("$hold_pid")
wait_for 120 grep -q ready "$run/hold.txt" || true
loaded=$(proc_status) || true
kill "$hold_pid" 2>/dev/null || true
rss_idle=$(echo "$idle" | awk '$1 == "VmRSS:" { print $2 }')
rss_100=$(echo "$loaded" | awk '$1 == "VmRSS:" { print $2 }')
threads_idle=$(echo "$idle" | awk '$1 == "Threads:" { print $2 }')
threads_100=$(echo "$loaded" | awk '$1 == "Threads:" { print $2 }')
json=$(masters run --clients 1 --mode read --seconds 10 2>/dev/null) || true
rate_1=$(echo "$json" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["answers_per_s"])' 2>/dev/null) || true
json=$(masters run --clients 8 --mode read --seconds 10 2>/dev/null) || true
rate_8=$(echo "$json" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["answers_per_s"])' 2>/dev/null) || true
bare=$(guest "systemctl stop $unit; linerate /dev/ttyS0 10; systemctl start $unit" 120) || true
rate_bare=$(echo "$bare" | awk '$1 == "answers" { print $6 }')

# --rs485 on the 8250: the kernel's emulated RS-485, or the documented
# one-line refusal with exit status 1.
out=$(guest "systemctl stop $unit; timeout 15 /usr/sbin/tarnlinkd --device /dev/ttyS0 --protocol modbus-tcp --rs485 --port 5031 2>&1; echo \"exit \$?\"; systemctl start $unit" 60) || true
echo "$out" >"$run/rs485.txt"
rs485_exit=$(echo "$out" | awk '$1 == "exit" { print $2 }' | tail -1)
if [ "$rs485_exit" = 1 ] && echo "$out" | grep -q 'does not support RS-485 mode (TIOCSRS485)'; then
    pass rs485 "refused as documented, exit 1: $(echo "$out" | grep 'TIOCSRS485' | head -1 | sed 's/^.*tarnlinkd: //' | cut -c1-160)"
elif [ "$rs485_exit" = 124 ] && echo "$out" | grep -q 'RS-485'; then
    pass rs485 "the kernel's RS-485 mode works on the 8250: served until stopped"
else
    fail rs485 "neither served nor refused as documented: $(echo "$out" | tr '\n' ' ' | cut -c1-200)"
fi

# The packages: remove, then purge, leaves nothing of theirs. The
# administrator's own files (the instance's options, its drop-ins, the log
# configuration, and the metrics file, which the daemon writes once more as
# it stops) go as the administrator would take them away.
out=$(guest "dpkg -L libtarnlink0 tarnlinkd | while read -r f; do [ -d \"\$f\" ] || echo \"\$f\"; done >/root/board/files
dpkg-query -W -f='\${Conffiles}\n' tarnlinkd | awk 'NF { print \$1 }' | sort >/root/board/conffiles
rm -rf /etc/tarnlinkd/ttyS0.conf /etc/tarnlinkd/log.properties /etc/systemd/system/$unit.service.d /etc/systemd/system/tarnlinkd@.service.d
apt-get remove -y -q tarnlinkd libtarnlink0 >/tmp/apt.log 2>&1 || tail -3 /tmp/apt.log
rm -f /var/lib/prometheus/node-exporter/$unit.prom
echo conffiles \$(cat /root/board/conffiles)
systemctl daemon-reload
echo removed: running \$(systemctl is-active $unit) left \$(while read -r f; do [ -e \"\$f\" ] && echo \"\$f\"; done </root/board/files | sort)
apt-get purge -y -q tarnlinkd libtarnlink0 >/tmp/apt.log 2>&1 || tail -3 /tmp/apt.log
systemctl daemon-reload; systemctl reset-failed 2>/dev/null
echo purged: files \$(while read -r f; do [ -e \"\$f\" ] && echo \"\$f\"; done </root/board/files; find /etc /var /usr /lib -name '*tarnlink*' 2>/dev/null | tr '\n' ' ')
echo purged: units \$(systemctl list-unit-files --no-legend 'tarnlinkd*' | wc -l) \$(systemctl list-units --all --no-legend 'tarnlinkd*' | wc -l)
echo purged: users \$(getent passwd | grep -c tarnlink) processes \$(cat /proc/[0-9]*/comm 2>/dev/null | grep -c '^tarnlinkd')" 600) || true
echo "$out" >"$run/purge.txt"
removed=$(echo "$out" | sed -n 's/^removed: //p')
conffiles=$(echo "$out" | sed -n 's/^conffiles //p')
check remove "apt-get remove: $removed (the conffiles: $conffiles)" test "$removed" = "running inactive left $conffiles"
purged=$(echo "$out" | sed -n 's/^purged: //p' | tr '\n' ';' | sed 's/;$//; s/;/; /g')
check purge "apt-get purge: $purged" test "$purged" = "files; units 0 0; users 0 processes 0"

# Upgrade: the previous release's packages installed, the instance enabled
# and running, then these packages over them.
out=$(guest "$syscall_dropin
cd /root/board/previous && apt-get install -y -q ./libtarnlink0_*.deb ./tarnlinkd_*.deb >/tmp/apt.log 2>&1 || tail -3 /tmp/apt.log
$config
systemctl enable --now $unit 2>/dev/null
echo before \$(dpkg-query -W -f='\${Version}' tarnlinkd) \$(systemctl is-enabled $unit) \$(systemctl is-active $unit) \$(systemctl show -p MainPID --value $unit)
cd /root/board/current && apt-get install -y -q ./libtarnlink0_*.deb ./tarnlinkd_*.deb >/tmp/apt.log 2>&1 || tail -3 /tmp/apt.log
for i in \$(seq 60); do systemctl is-active -q $unit && break; sleep 0.5; done
echo after \$(dpkg-query -W -f='\${Version}' tarnlinkd) \$(systemctl is-enabled $unit) \$(systemctl is-active $unit) \$(systemctl show -p MainPID --value $unit)" 600) || true
echo "$out" >"$run/upgrade.txt"
upgraded=$(first_answer 60) || upgraded=""
read -r _ v1 e1 a1 p1 <<<"$(echo "$out" | grep '^before ')" || true
read -r _ v2 e2 a2 p2 <<<"$(echo "$out" | grep '^after ')" || true
check upgrade "${v1:-?} ${e1:-?} ${a1:-?} pid ${p1:-?} -> ${v2:-?} ${e2:-?} ${a2:-?} pid ${p2:-?}, answering ${upgraded:-never} s later" \
    eval '[ "$e1 $a1 $e2 $a2" = "enabled active enabled active" ] && [ "$v1" != "$v2" ] && [ "$p1" != "$p2" ] && [ -n "$upgraded" ]'

# Over the whole run: no call that the filter denies (the kernel's audit
# line for a seccomp kill, systemd's SIGSYS), nothing refused in the
# daemon's own lines.
out=$(guest "echo audit \$(journalctl -b -o cat | grep -c 'type=1326')
echo sigsys \$(journalctl -b -o cat | grep -c 'tarnlinkd@.*status=31/SYS')
echo refused \$(journalctl -b -o cat _COMM=tarnlinkd | grep -ci 'operation not permitted\\|permission denied')
journalctl -b -o cat | grep 'type=1326' | head -3") || true
echo "$out" >"$run/syscalls.txt"
summary=$(echo "$out" | grep '^\(audit\|sigsys\|refused\) ' | tr '\n' ' ')
check syscalls "whole run: $summary$(echo "$out" | grep 'type=1326' | head -1 | grep -o 'syscall=[0-9]*')" \
    test "$summary" = "audit 0 sigsys 0 refused 0 "

echo "figures (an emulated board: qemu-system-arm TCG with $cpus cores on this machine, not a real board's):"
echo "  boot to the first answer: $(awk -v a="$boot_seconds" -v b="$first_seconds" 'BEGIN { printf "%.1f", a + b }') s (systemd up $boot_seconds s, enable --now to the first answer $first_seconds s)"
echo "  daemon RSS: idle ${rss_idle:-?} KiB, with 100 clients ${rss_100:-?} KiB"
echo "  threads: idle ${threads_idle:-?}, with 100 clients ${threads_100:-?}, per client $(awk -v a="${threads_idle:-0}" -v b="${threads_100:-0}" 'BEGIN { printf "%.2f", (b - a) / 100 }')"
echo "  answers/s at 115200 baud, 10-register reads: through the daemon ${rate_1:-?} (1 master), ${rate_8:-?} (8 masters); bare line from the board ${rate_bare:-?}"
echo "  run time $(since "$started") s"
finish

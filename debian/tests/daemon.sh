# SPDX-License-Identifier: MIT
# Sourced by the daemon's tests: start_daemon ARGS... starts the installed
# tarnlinkd on a free port with ARGS and sets `port`; it is stopped with
# SIGTERM when the test ends, and must then exit with status 0.
set -eu
tmp=${AUTOPKGTEST_TMP:-$(mktemp -d)}
daemon_pid=""
stop_daemon() {
    [ -n "$daemon_pid" ] || return 0
    kill -TERM "$daemon_pid"
    status=0
    wait "$daemon_pid" || status=$?
    daemon_pid=""
    [ "$status" -eq 0 ] || { cat "$tmp/daemon.log" >&2; echo "tarnlinkd exited with status $status" >&2; exit 1; }
}
trap 'stop_daemon' EXIT
start_daemon() {
    /usr/sbin/tarnlinkd --port 0 --stats-interval 0 "$@" 2>"$tmp/daemon.log" &
    daemon_pid=$!
    port=""
    for _ in $(seq 300); do
        port=$(sed -n 's/.*Listening on TCP port \([0-9][0-9]*\).*/\1/p' "$tmp/daemon.log" | head -n1)
        [ -n "$port" ] && return 0
        kill -0 "$daemon_pid" 2>/dev/null || break
        sleep 0.1
    done
    cat "$tmp/daemon.log" >&2
    echo "tarnlinkd did not start listening" >&2
    exit 1
}

#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs a daemon with a fake systemd notification socket and checks what it
sends: READY=1, a STATUS= with its counters, and WATCHDOG=1 within the
watchdog period (WATCHDOG_USEC, WATCHDOG_PID set to the daemon's pid).

Usage: notify_check.py WATCHDOG_SECONDS -- DAEMON [ARGS...]
Exit 0 when all three came within the deadline, 1 otherwise."""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time


def main():
    sep = sys.argv.index("--")
    watchdog_s = float(sys.argv[1])
    command = sys.argv[sep + 1:]
    folder = tempfile.mkdtemp(prefix="tarnlink-notify-")
    path = os.path.join(folder, "notify")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    env = dict(os.environ, NOTIFY_SOCKET=path, WATCHDOG_USEC=str(int(watchdog_s * 1e6)))
    # The shell's pid becomes the daemon's through exec, so WATCHDOG_PID
    # names the daemon, as systemd sets it.
    daemon = subprocess.Popen(["sh", "-c", 'WATCHDOG_PID=$$ exec "$@"', "sh"] + command, env=env,
                              stderr=subprocess.PIPE, text=True)
    seen = {"READY": None, "STATUS": None, "WATCHDOG": None}
    watchdogs = []
    deadline = time.monotonic() + max(10.0, 4 * watchdog_s)
    try:
        while time.monotonic() < deadline and (None in seen.values() or len(watchdogs) < 3):
            sock.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                message = sock.recv(4096).decode("utf-8", "replace")
            except socket.timeout:
                break
            for line in message.split("\n"):
                key, _, value = line.partition("=")
                if key == "READY" and value == "1":
                    seen["READY"] = value
                elif key == "STATUS" and re.search(r"\d", value):
                    seen["STATUS"] = value
                elif key == "WATCHDOG" and value == "1":
                    seen["WATCHDOG"] = value
                    watchdogs.append(time.monotonic())
    finally:
        daemon.send_signal(signal.SIGTERM)
        try:
            _, errors = daemon.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            daemon.kill()
            _, errors = daemon.communicate()
        sock.close()
        os.unlink(path)
        os.rmdir(folder)
    missing = [key for key, value in seen.items() if value is None]
    if missing or len(watchdogs) < 3:
        sys.stderr.write(errors)
        print(f"notify-check: missing {', '.join(missing) or 'repeated WATCHDOG=1'} "
              f"(got {len(watchdogs)} watchdog pings)", file=sys.stderr)
        return 1
    gaps = [b - a for a, b in zip(watchdogs, watchdogs[1:])]
    if max(gaps) > watchdog_s:
        print(f"notify-check: watchdog pings {max(gaps):.2f} s apart, period {watchdog_s} s", file=sys.stderr)
        return 1
    print(f"notify-check: READY=1, STATUS={seen['STATUS']!r}, WATCHDOG=1 every {max(gaps):.2f} s at most "
          f"(period {watchdog_s} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

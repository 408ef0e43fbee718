# SPDX-License-Identifier: MIT
"""Row 5, modbus: Debian's pymodbus as an RTU slave on one end of a socat
pty pair, tarnlinkd --protocol modbus-rtu/modbus-tcp on the other, pymodbus
masters over TCP against the same master alone directly on the line;
modbus-tcp against modbus-rtu; a broadcast; mbpoll; a slave whose every 10th
answer comes at 600 ms against -t 500, with 8 masters on one unit (wrong
answers at default settings, in both modes); the time from a request to
exception 0x0B with no slave on the line.
"""

import os
import re
import shutil
import socket
import statistics
import subprocess
import tempfile
import time

from .common import HOST, BenchError, Server


class ModbusRows:
    """Methods of Bench (common.Bench), for the rows modbus."""

    ROWS = {"modbus": "modbus"}

    def modbus_broadcast_hold(self, port, tries):
        """Broadcasts on one connection and reads on another at once: the
        read's round trip beyond a plain read's is the line held."""
        read = self.rtu_frame([1, 3, 0, 100, 0, 1])
        plain, held = [], []
        with socket.create_connection((HOST, port), 5) as caster, socket.create_connection((HOST, port), 5) as reader:
            for sock in (caster, reader):
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            reader.settimeout(5)
            for attempt in range(tries):
                value = 1000 + attempt
                start = time.monotonic()
                reader.sendall(read)
                answer = reader.recv(300)
                plain.append(time.monotonic() - start)
                time.sleep(0.05)
                start = time.monotonic()
                caster.sendall(self.rtu_frame([0, 6, 0, 100, value >> 8, value & 0xFF]))
                time.sleep(0.002)  # the broadcast is on the line first
                reader.sendall(read)
                answer = reader.recv(300)
                held.append(time.monotonic() - start)
                if answer != self.rtu_frame([1, 3, 2, value >> 8, value & 0xFF]):
                    self.failures.append("modbus broadcast: unit 1 answered %s after a broadcast of %d"
                                         % (answer.hex(), value))
                time.sleep(0.05)
        return 1e3 * (statistics.median(held) - statistics.median(plain))

    def mbpoll_check(self, port):
        """mbpoll, a second real Modbus TCP master: reads 10 registers of unit 3."""
        if shutil.which("mbpoll") is None:
            self.notes.append("modbus: mbpoll not installed, its check skipped")
            return
        done = subprocess.run(["mbpoll", "-m", "tcp", "-a", "3", "-r", "2", "-c", "9", "-t", "4", "-0", "-1",
                               "-p", str(port), HOST], capture_output=True, text=True, timeout=30)
        values = dict(re.findall(r"^\[(\d+)\]:\s+(-?\d+)", done.stdout, re.M))
        expected = {str(k): str(3000 + k) for k in range(2, 11)}
        ok = done.returncode == 0 and values == expected
        if not ok:
            self.failures.append("modbus: mbpoll read %s (exit %d): %s" % (values, done.returncode,
                                                                          (done.stdout + done.stderr).strip()[-300:]))
        self.add("5 modbus", "mbpoll, modbus-tcp, unit 3", "registers", "%d of 9" % len(values), "", "",
                 "all 9 right", ok)

    def modbus_dead_slave(self, workdir):
        """Modbus TCP before a line with no slave: the time from each request
        to its exception 0x0B, one master sending one request after another.
        The first meets an idle line; each later one waits for the late
        window that follows the timeout before it goes out."""
        ends = [os.path.join(workdir, "dead-%s" % end) for end in ("slave", "line")]
        pair = Server(["socat", "pty,raw,echo=0,link=" + ends[0], "pty,raw,echo=0,link=" + ends[1]], "socat")
        try:
            deadline = time.monotonic() + 10
            while not os.path.exists(ends[1]):
                if time.monotonic() > deadline:
                    raise BenchError("socat made no pty pair")
                time.sleep(0.02)
            timeout_ms = 500
            daemon, port = self.start_daemon("-d", ends[1], "--protocol", "modbus-tcp", "-t", str(timeout_ms))
            late_ms = 0
            for line in daemon.output():
                found = re.search(r"late window (\d+) ms", line)
                if found:
                    late_ms = int(found.group(1))
            times = []
            try:
                with socket.create_connection((HOST, port), 5) as sock:
                    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    sock.settimeout(10)
                    for transaction in range(1, 5):
                        start = time.monotonic()
                        sock.sendall(bytes([0, transaction, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1]))
                        try:
                            answer = sock.recv(64)
                        except socket.timeout:
                            answer = b""
                            sock.close()
                        times.append(1e3 * (time.monotonic() - start))
                        if answer != bytes([0, transaction, 0, 0, 0, 3, 1, 0x83, 0x0B]):
                            self.failures.append("modbus dead slave: got %s" % (answer.hex() or "nothing"))
                            break
            finally:
                self.stop_daemon(daemon)
        finally:
            pair.stop()
        case = "dead slave, modbus-tcp, -t %d" % timeout_ms
        if len(times) < 2 or self.failures and "dead slave" in self.failures[-1]:
            self.add("5 modbus", case, "0x0B", "none", "", "", "an exception at the timeout", False)
            return
        self.add("5 modbus", case, "first 0x0B ms", "%.0f" % times[0], "%d timeout" % timeout_ms,
                 "%+.0f ms" % (times[0] - timeout_ms), "<= timeout + 50", times[0] <= timeout_ms + 50)
        later = statistics.median(times[1:])
        self.add("5 modbus", case, "next 0x0B ms", "%.0f" % later, "%d late window" % late_ms,
                 "%+.0f ms" % (later - timeout_ms - late_ms), "timeout + late window")

    def modbus(self):
        if self.skipped_without_modbus_peers("modbus"):
            return
        quick = self.args.quick
        seconds = 1.0 if quick else 5.0
        slow_seconds = 5.0 if quick else 60.0
        protocol = self.args.modbus_protocol
        workdir = tempfile.mkdtemp(prefix="tarnbench-modbus-")
        try:
            line, pair, slave = self.modbus_line(workdir, "fast", ["--units", "8"])
            try:
                direct = self.modbus_sum(self.modbus_masters("modbus direct", "serial", line, [1], seconds))
                self.add("5 modbus", "direct on the line, 1 master", "exch/s", "%.0f" % direct["rps"], "", "")
                self.add("5 modbus", "direct on the line, 1 master", "p50 us", "%.0f" % direct["p50_us"], "", "")
                by_count = {}
                for masters in ([1, 4] if quick else [1, 4, 8]):
                    daemon, port = self.modbus_daemon(line, protocol)
                    try:
                        got = self.modbus_sum(self.modbus_masters(
                            "modbus %s %d" % (protocol, masters), "rtu-tcp", "%s:%d" % (HOST, port),
                            list(range(1, masters + 1)), seconds))
                    finally:
                        self.stop_daemon(daemon)
                    by_count[masters] = got
                    ratio = got["rps"] / direct["rps"] if direct["rps"] else 0
                    case = "%s, %d master%s" % (protocol, masters, "s" if masters > 1 else "")
                    self.add("5 modbus", case, "exch/s", "%.0f" % got["rps"], "%.0f direct" % direct["rps"],
                             "%.0f %%" % (100 * ratio), ">= 100 %" if masters >= 4 else "",
                             (ratio >= 1.0) if masters >= 4 else None)
                    if masters == 1:
                        added = got["p50_us"] - direct["p50_us"]
                        self.add("5 modbus", case, "p50 us", "%.0f" % got["p50_us"], "%.0f direct" % direct["p50_us"],
                                 "%+.0f us" % added, "<= +1000 us", added <= 1000)
                    if got["wrong"] or got["foreign"]:
                        self.failures.append("modbus %s: %d wrong values, %d foreign answers"
                                             % (case, got["wrong"], got["foreign"]))
                if protocol != "raw":
                    # Alternating runs of the two modes, since the slave's own pace drifts.
                    pairs = []
                    for run in range(1 if quick else 3):
                        rates = {}
                        for mode, kind in (("modbus-tcp", "tcp"), ("modbus-rtu", "rtu-tcp")):
                            daemon, port = self.modbus_daemon(line, mode)
                            try:
                                got = self.modbus_sum(self.modbus_masters(
                                    "modbus " + mode, kind, "%s:%d" % (HOST, port), [1, 2, 3, 4], seconds))
                                if mode == "modbus-tcp" and run == 0:
                                    self.mbpoll_check(port)
                            finally:
                                self.stop_daemon(daemon)
                            rates[mode] = got["rps"]
                            if got["wrong"] or got["foreign"]:
                                self.failures.append("%s: %d wrong values, %d foreign answers"
                                                     % (mode, got["wrong"], got["foreign"]))
                        pairs.append((rates["modbus-tcp"], rates["modbus-rtu"]))
                    tcp = statistics.median(p[0] for p in pairs)
                    rtu = statistics.median(p[1] for p in pairs)
                    ratio = statistics.median(p[0] / p[1] for p in pairs if p[1])
                    self.add("5 modbus", "modbus-tcp, 4 masters", "exch/s", "%.0f" % tcp,
                             "%.0f modbus-rtu" % rtu, "%.0f %%" % (100 * ratio), ">= 95 %", ratio >= 0.95)
                daemon, port = self.modbus_daemon(line, protocol)
                try:
                    hold = self.modbus_broadcast_hold(port, 3 if quick else 10)
                finally:
                    stats = self.stop_daemon(daemon)
                turnaround = 100 if protocol != "raw" else 0
                limit = (turnaround + 5) if protocol != "raw" else 5
                self.add("5 modbus", "broadcast, %s" % protocol, "line ms", "%.1f" % hold,
                         "%d turnaround" % turnaround, "%+.1f ms" % (hold - turnaround),
                         "<= turnaround + 5", hold <= limit)
            finally:
                slave.stop()
                pair.stop()
            # A slave slower than the timeout now and then: every 10th answer
            # at 600 ms against -t 500, 8 masters on registers of their own of
            # one unit, so a late answer meets another master's request to the
            # same unit and function. Default settings otherwise.
            line, pair, slave = self.modbus_line(workdir, "slow", ["--units", "8", "--delay-ms", "600",
                                                                   "--slow-every", "10"])
            try:
                for mode, kind in ((protocol, "rtu-tcp"), ("modbus-tcp", "tcp")):
                    if mode == "raw":
                        continue
                    daemon, port = self.modbus_daemon(line, mode, "-t", "500")
                    try:
                        got = self.modbus_sum(self.modbus_masters(
                            "modbus slow " + mode, kind, "%s:%d" % (HOST, port), [1] * 8, slow_seconds,
                            timeout=3.0, registers=[20 * k for k in range(8)]))
                    finally:
                        stats = self.stop_daemon(daemon)
                    case = "slow slave, %s, 8 masters, %.0f s" % (mode, slow_seconds)
                    self.add("5 modbus", case, "wrong", got["wrong"], "%d answered" % got["transactions"], "", "0",
                             got["wrong"] == 0)
                    self.add("5 modbus", case, "foreign", got["foreign"], "", "", "0", got["foreign"] == 0)
                    self.add("5 modbus", case, "mismatches", "%.0f" % stats.get("mismatches", 0),
                             "%.0f late bytes" % stats.get("late_bytes", 0), "", "dropped by tarnlinkd")
                    self.add("5 modbus", case, "no answer", got["errors"], "%d answered" % got["transactions"], "")
            finally:
                slave.stop()
                pair.stop()
            self.modbus_dead_slave(workdir)
        finally:
            shutil.rmtree(workdir, ignore_errors=True)
        self.notes.append("modbus: pymodbus %s masters write register 0 and read registers 0..9 of their own"
                          " unit and check every value; exch/s counts both exchanges, p50 is per exchange;"
                          " %.0f s per case, direct = one pymodbus serial master on the pty" % (protocol, seconds))

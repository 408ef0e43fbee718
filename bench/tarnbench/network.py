# SPDX-License-Identifier: MIT
"""Row 8, network: devices on the network through --device, beside one
master straight on the device in the same run: 8 pymodbus masters through
modbus-tcp:// to a Modbus TCP device that takes one connection (pymodbus
behind modbus_peer.py's wrapper), at 0 and 20 ms answer delay, and the same
through tcp:// to a serial device server (socat between a TCP port and a
pty, the pymodbus RTU slave on the pty); then a device restart: the device
goes away and is back 3 s later, while a client asks all along. Each case in
3 alternating runs on fresh devices, the medians. Without --quick, where the
serial device server's time at 0 ms goes: the share of the run the daemon
held the line, and its context switches (perf stat) and system calls
(strace -c -f) per exchange, 8 masters.
"""

import os
import shutil
import socket
import statistics
import tempfile
import threading
import time

from .common import HOST, MODBUS_PEER, MODBUS_PYTHON, Server, context_switches, system_calls


class NetworkRows:
    """Methods of Bench (common.Bench), for the rows network."""

    ROWS = {"network": "network"}

    def tcp_device(self, delay_ms, port=0):
        """The one-connection Modbus TCP device; returns it and its port."""
        device = Server([MODBUS_PYTHON, MODBUS_PEER, "tcp-slave", "--port", str(port), "--delay-ms",
                         str(delay_ms)], "pymodbus tcp device")
        return device, int(device.wait_for(r"^ready (\d+)", 20).group(1))

    def device_server(self, workdir, delay_ms):
        """socat between a TCP port and a pty with the pymodbus RTU slave on
        the pty; returns both and the TCP port. socat serves one connection."""
        pty = os.path.join(workdir, "server-%d" % len(os.listdir(workdir)))
        server = Server(["socat", "-d", "-d", "pty,raw,echo=0,link=" + pty, "tcp-listen:0,bind=127.0.0.1,reuseaddr"],
                        "socat server")
        port = int(server.wait_for(r"listening on .*:(\d+)", 10).group(1))
        slave = Server([MODBUS_PYTHON, MODBUS_PEER, "slave", pty, "--delay-ms", str(delay_ms)], "pymodbus slave")
        slave.wait_for(r"^ready", 20)
        return server, slave, port

    def network_run(self, kind, delay_ms, masters, seconds, workdir):
        """Masters on a fresh device: straight on it (masters 0: one master),
        or through tarnlinkd; their summed results, with the daemon's
        timeouts."""
        if kind == "modbus-tcp":
            device, port = self.tcp_device(delay_ms)
            procs = [device]
        else:
            server, slave, port = self.device_server(workdir, delay_ms)
            procs = [slave, server]
        try:
            where = "%s:%d" % (HOST, port)
            if not masters:
                got = self.modbus_sum(self.modbus_masters("network direct", "tcp" if kind == "modbus-tcp" else
                                                          "rtu-tcp", where, [1], seconds))
                got["timeouts"] = 0
                return got
            daemon, daemon_port = self.start_daemon("-d", "%s://%s" % (kind, where), "--protocol", "modbus-tcp")
            try:
                got = self.modbus_sum(self.modbus_masters("network %s %d" % (kind, masters), "tcp",
                                                          "%s:%d" % (HOST, daemon_port),
                                                          list(range(1, masters + 1)), seconds))
            finally:
                stats = self.stop_daemon(daemon)
            got["timeouts"] = stats.get("timeouts", 0)
            return got
        finally:
            for proc in procs:
                proc.stop()

    def network_case(self, kind, delay_ms, seconds, workdir):
        """One master straight on a fresh device, then 8 and 1 masters
        through tarnlinkd on fresh ones, in alternating runs, since the
        device's own pace drifts; each figure the median of its runs, each
        ratio the median of the runs' ratios."""
        runs = []
        for run in range(1 if self.args.quick else 3):
            order = [0, 8, 1] if run % 2 == 0 else [8, 1, 0]
            runs.append({masters: self.network_run(kind, delay_ms, masters, seconds, workdir) for masters in order})
        med = lambda masters, key: statistics.median(r[masters][key] for r in runs)
        total = lambda key: sum(r[m][key] for r in runs for m in (1, 8))
        case = "%s://, %d ms device" % (kind, delay_ms)
        direct_rps, direct_p50 = med(0, "rps"), med(0, "p50_us")
        self.add("8 network", case, "direct exch/s", "%.0f" % direct_rps, "1 master", "")
        goal = 0.9 if delay_ms == 0 else 0.97
        ratio = statistics.median(r[8]["rps"] / r[0]["rps"] if r[0]["rps"] else 0 for r in runs)
        self.add("8 network", case + ", 8 masters", "exch/s", "%.0f" % med(8, "rps"), "%.0f direct" % direct_rps,
                 "%.2f" % ratio, ">= %.2f" % goal, ratio >= goal)
        wrong = total("wrong") + total("foreign")
        self.add("8 network", case + ", 8 masters", "wrong answers", wrong, "", "", "0", wrong == 0)
        timeouts = total("errors") + total("timeouts")
        self.add("8 network", case + ", 8 masters", "timeouts", "%d" % timeouts, "", "", "0", timeouts == 0)
        added = statistics.median(r[1]["p50_us"] - r[0]["p50_us"] for r in runs)
        self.add("8 network", case + ", 1 master", "p50 us", "%.0f" % med(1, "p50_us"), "%.0f direct" % direct_p50,
                 "%+.0f us" % added, "<= +500 us", added <= 500)
        if wrong:
            self.failures.append("network %s: %d wrong or foreign answers" % (case, wrong))

    def network_hand_offs(self, seconds, workdir):
        """Where the serial device server's last tenth at 0 ms goes: 8
        masters through tcp:// as in network_case, once under perf stat and
        once under strace -c -f on the daemon; the share of the run the
        daemon held the line (busy_us_mean x the masters' exchanges/s), and
        its context switches and system calls per exchange."""
        case = "tcp://, 0 ms device, 8 masters"
        for counter in ("perf", "strace"):
            server, slave, device_port = self.device_server(workdir, 0)
            try:
                daemon, port = self.start_daemon("-d", "tcp://%s:%d" % (HOST, device_port), "--protocol",
                                                 "modbus-tcp")
                try:
                    def run():
                        return self.modbus_sum(self.modbus_masters("network hand-offs", "tcp", "%s:%d" % (HOST, port),
                                                                   list(range(1, 9)), seconds))
                    if counter == "perf":
                        switches, got, how = context_switches(daemon.pid, run)
                    else:
                        calls, got = system_calls(daemon.pid, run)
                finally:
                    stats = self.stop_daemon(daemon)
            finally:
                slave.stop()
                server.stop()
            exchanges = stats.get("requests", 0)
            if not exchanges or not got:
                continue
            if counter == "perf":
                held = stats.get("busy_us_mean", 0) * got["rps"] / 1e6
                self.add("8 network", case, "line held", "%.0f %%" % (100 * held), "%.0f exch/s" % got["rps"],
                         "busy x exch/s", "")
                self.add("8 network", case, "ctx switches/exch", "%.2f" % (switches / exchanges), "", how, "")
            elif calls is None:
                self.notes.append("network: strace not installed (scripts/install-deps.sh), its count skipped")
            else:
                self.add("8 network", case, "syscalls/exch", "%.1f" % (sum(calls.values()) / exchanges), "",
                         "strace -c -f", "")
                named = sorted(calls.items(), key=lambda item: -item[1])
                self.notes.append("network: tcp:// 0 ms, 8 masters, system calls per exchange, by name: " + ", ".join(
                    "%s %.2f" % (name, n / exchanges) for name, n in named if n / exchanges >= 0.01))

    def network_restart(self, outage_s=3.0, timeout_ms=1000):
        """A client asks every 10 ms while the Modbus TCP device goes away and
        comes back outage_s later on the same port."""
        device, device_port = self.tcp_device(0)
        daemon, port = self.start_daemon("-d", "modbus-tcp://%s:%d" % (HOST, device_port), "--protocol",
                                         "modbus-tcp", "-t", str(timeout_ms))
        log = []  # (sent, waited s, "answer" | "0x0A" | "0x0B" | "none"); probe thread only until joined
        stop = threading.Event()

        def probe():
            with socket.create_connection((HOST, port), 5) as sock:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                sock.settimeout(timeout_ms / 1000.0 + 2)
                transaction = 0
                while not stop.is_set():
                    transaction = (transaction + 1) % 65536
                    sent = time.monotonic()
                    sock.sendall(bytes([transaction >> 8, transaction & 255, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1]))
                    answer = b""
                    try:
                        while len(answer) < 9 or (answer[7] == 3 and len(answer) < 11):
                            chunk = sock.recv(64)
                            if not chunk:
                                break
                            answer += chunk
                    except socket.timeout:
                        pass
                    waited = time.monotonic() - sent
                    kind = "none"
                    if len(answer) >= 9 and answer[7] == 0x83:
                        kind = "0x%02X" % answer[8]
                    elif len(answer) >= 11:
                        kind = "answer"
                    log.append((sent, waited, kind))
                    time.sleep(0.01)

        thread = threading.Thread(target=probe, daemon=True)
        try:
            thread.start()
            time.sleep(1.0)
            gone = time.monotonic()
            device.stop()
            time.sleep(outage_s)
            device, _ = self.tcp_device(0, device_port)
            back = time.monotonic()
            time.sleep(2.0)
        finally:
            stop.set()
            thread.join(timeout_ms / 1000.0 + 5)
            stats = self.stop_daemon(daemon)
            device.stop()
        case = "modbus-tcp:// device away %.0f s" % outage_s
        during = [entry for entry in log if gone + 0.05 < entry[0] < back]
        unavailable = [entry for entry in during if entry[2] == "0x0A"]
        slowest = max((entry[1] for entry in unavailable), default=0)
        self.add("8 network", case, "0x0A answers", "%d of %d" % (len(unavailable), len(during)), "", "",
                 "all", bool(during) and len(unavailable) == len(during))
        self.add("8 network", case, "0x0A within ms", "%.1f" % (1000 * slowest), "", "", "<= 50", slowest <= 0.05)
        served = [entry for entry in log if entry[0] >= back - 0.05 and entry[2] == "answer"]
        first = (served[0][0] + served[0][1] - back) if served else float("inf")
        self.add("8 network", case, "first answer after back, s", "%.2f" % first, "", "", "<= 1.5", first <= 1.5)
        longest = max((entry[1] for entry in log), default=0)
        exchange = statistics.median(entry[1] for entry in log if entry[2] == "answer") if served else 0
        bound = timeout_ms / 1000.0 + exchange
        self.add("8 network", case, "longest wait, ms", "%.1f" % (1000 * longest),
                 "timeout + exchange %.1f" % (1000 * bound), "", "<= bound", longest <= bound)
        self.add("8 network", case, "device losses", "%.0f" % stats.get("device_losses", 0), "", "", "")

    def network(self):
        if self.skipped_without_modbus_peers("network"):
            return
        seconds = 1.0 if self.args.quick else 4.0
        workdir = tempfile.mkdtemp(prefix="tarnbench-network-")
        try:
            for kind in ("modbus-tcp", "tcp"):
                for delay_ms in (0, 20):
                    self.network_case(kind, delay_ms, seconds, workdir)
            if not self.args.quick:
                self.network_hand_offs(seconds, workdir)
            self.network_restart()
        finally:
            shutil.rmtree(workdir, ignore_errors=True)

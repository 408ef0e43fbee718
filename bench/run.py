#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Benchmark of tarnlinkd against its limits, as ratios from one run.

Rows (every figure beside its baseline from the same run, since absolute
figures on shared machines swing several-fold between runs):
  1. library cost: tarnlinkd --sim-delay-us 0 against a bare epoll echo
     server, 1/16/64/256 clients, 8 and 255 bytes; each ratio the median of
     alternating runs.
  2. line utilisation: the simulated device with a 1 ms answer delay, 1..64
     clients; exchanges/s times the device's mean busy time per exchange
     (the daemon's busy_us_mean) over the wall time.
  3. serial path: the daemon on a pseudo-terminal with an echo device on the
     master side (--gap-ms 1) against the same device reached directly, and
     ser2net as a peer when it is installed.
  4. footprint: resident memory and threads with 0/100/1000 idle clients, and
     the CPU that 1000 silent clients cost over 10 s.
  5. modbus: Debian's pymodbus as an RTU slave on one end of a socat pty
     pair, tarnlinkd --protocol modbus-rtu/modbus-tcp on the other, pymodbus
     masters over TCP against the same master alone directly on the line;
     modbus-tcp against modbus-rtu; a broadcast; mbpoll; a slave whose every
     10th answer comes at 600 ms against -t 500, with 8 masters on one unit
     (wrong answers at default settings, in both modes); the time from a
     request to exception 0x0B with no slave on the line.
  6. bounds: the time from SIGTERM to exit with 1/30/200 clients waiting on a
     500 ms exchange and 200 on a silent device, and the resident memory that
     a flooding client and never-reading clients add.
  7. fairness: raw mode on the simulated device, K=3 closed-loop clients
     beside one open-loop flooder (default device) and K=16 closed-loop
     clients on a 30 ms device: the polite clients' share of the exchanges
     against K/(K+1), their p99 against K x the mean exchange, the least
     served against the mean; and 16 pymodbus masters through modbus-tcp to
     a slave that answers in 25 ms, counting their timeouts.
  8. network: devices on the network through --device, beside one master
     straight on the device in the same run: 8 pymodbus masters through
     modbus-tcp:// to a Modbus TCP device that takes one connection (pymodbus
     behind modbus_peer.py's wrapper), at 0 and 20 ms answer delay, and the
     same through tcp:// to a serial device server (socat between a TCP port
     and a pty, the pymodbus RTU slave on the pty); then a device restart:
     the device goes away and is back 3 s later, while a client asks all
     along. Each case in 3 alternating runs on fresh devices, the medians.
  9. cache: the pymodbus RTU slave answering in 25 ms, modbus-rtu; 16
     pymodbus masters reading the same 10 holding registers in a closed loop
     without and with --cache-ms 1000: answers/s, the slave's answers per
     second, p50/p99, and the largest age of an answer by a register the
     slave fills with its own clock; 4 masters each writing a register of
     that range and reading the range back while 12 others read it: stale
     read-backs; and the memory a full cache of the longest answers takes.
  10. turns (heldback, waitcpu): a call of microseconds beside two clients
      that keep 100 ms calls queued, its p50/p90 against first-come order's
      bound of two long calls; and the daemon's CPU seconds while 16 clients
      wait for a 30 ms device, pinned to one core.

Everything runs on 127.0.0.1, is bounded in time, and stops by itself; only
processes started here are stopped, by their pid. Exit status 1 on any
error or mismatch seen by a load client, or a server that failed; a missed
goal only fails the run with --strict.
"""

import argparse
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HOST = "127.0.0.1"
MODBUS_PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "daemon", "tests", "modbus_peer.py")
# pymodbus comes from Debian's python3-pymodbus, for the system's python.
MODBUS_PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable


def modbus_peers_installed():
    """socat and Debian's python3-pymodbus, which the Modbus rows run against."""
    return shutil.which("socat") is not None and subprocess.run(
        [MODBUS_PYTHON, "-c", "import pymodbus, serial_asyncio"], capture_output=True).returncode == 0


class BenchError(Exception):
    pass


class Server:
    """A process started by the runner, with its stderr and stdout collected
    by threads so that a chatty log can never block it."""

    live = []  # every Server not yet stopped; main thread only

    def __init__(self, argv, name):
        self.name = name
        self.argv = argv
        self.lines = []  # appended by the reader threads, read by main
        self.lock = threading.Lock()
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, text=True, errors="replace")
        Server.live.append(self)
        self.readers = [threading.Thread(target=self._read, args=(stream,), daemon=True)
                        for stream in (self.proc.stdout, self.proc.stderr)]
        for reader in self.readers:
            reader.start()

    def _read(self, stream):
        for line in stream:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    @property
    def pid(self):
        return self.proc.pid

    def wait_for(self, pattern, timeout):
        """Returns the first match of pattern in the output, waiting up to
        timeout seconds; raises if the process ends or the time runs out."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                for line in self.lines:
                    match = regex.search(line)
                    if match:
                        return match
            if self.proc.poll() is not None:
                break
            time.sleep(0.01)
        raise BenchError("%s: no line matching %r within %.0f s (exit %s); output:\n  %s"
                         % (self.name, pattern, timeout, self.proc.poll(), "\n  ".join(self.output()[-20:])))

    def output(self):
        with self.lock:
            return list(self.lines)

    def stop(self, timeout=30):
        """SIGTERM, then SIGKILL after timeout; returns the exit status."""
        if self in Server.live:
            Server.live.remove(self)
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait(5)
                raise BenchError("%s did not stop within %d s of SIGTERM" % (self.name, timeout))
        for reader in self.readers:
            reader.join(5)
        return self.proc.returncode

    @staticmethod
    def stop_all():
        for server in list(Server.live):
            try:
                server.stop(10)
            except BenchError:
                pass


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build_dir)
        self.load = os.path.join(self.build, "bench", "tarnbench-load")
        self.echo = os.path.join(self.build, "bench", "tarnbench-echo")
        self.daemon = os.path.abspath(args.daemon) if args.daemon else os.path.join(self.build, "daemon", "tarnlinkd")
        self.handoff = os.path.join(self.build, "bench", "tarnbench-handoff")
        for path in (self.load, self.echo, self.daemon, self.handoff):
            if not os.access(path, os.X_OK):
                raise BenchError("missing %s (build with: cmake -S . -B %s && cmake --build %s)"
                                 % (path, args.build_dir, args.build_dir))
        self.rows = []       # (row, case, measure, figure, baseline, ratio, goal, verdict)
        self.failures = []   # load or server failures: these fail the run
        self.missed = []     # goals not met
        self.notes = []

    # ---- processes -------------------------------------------------------

    def start_daemon(self, *extra, prefix=()):
        """prefix: a command that runs the daemon, such as taskset."""
        argv = list(prefix) + [self.daemon, "-p", "0", "--stats-interval", "0", "--log-level", "info"] + list(extra)
        daemon = Server(argv, "tarnlinkd")
        port = int(daemon.wait_for(r"Listening on TCP port (\d+)", 10).group(1))
        return daemon, port

    def stop_daemon(self, daemon):
        """Stops it and returns its last statistics line as a dict."""
        status = daemon.stop()
        if status != 0:
            self.failures.append("tarnlinkd exited with %s" % status)
        stats = {}
        for line in daemon.output():
            if "busy_us_mean=" in line:
                stats = {key: float(value) for key, value in re.findall(r"(\w+)=([0-9.]+)", line)}
        return stats

    def start_echo(self, *extra):
        echo = Server([self.echo, "--max-seconds", "900"] + list(extra), "tarnbench-echo")
        match = echo.wait_for(r"^(port|device)=(\S+)", 10)
        return echo, match.group(2)

    def run_load(self, label, clients, size, seconds=None, count=None, port=None, device=None, extra=()):
        argv = [self.load, "-c", str(clients), "-s", str(size)] + list(extra)
        argv += ["-n", str(count)] if count else ["-d", "%.3f" % seconds]
        argv += ["--device", device] if device else ["-H", HOST, "-p", str(port)]
        limit = (seconds or 0) + 60 + clients * 0.05
        try:
            done = subprocess.run(argv, capture_output=True, text=True, timeout=limit)
        except subprocess.TimeoutExpired:
            self.failures.append("%s: load client did not finish within %.0f s" % (label, limit))
            return None
        result = {key: float(value) for key, value in re.findall(r"(\w+)=([0-9.]+)", done.stdout)}
        if done.returncode != 0 or "requests" not in result:
            self.failures.append("%s: load client failed (exit %d): %s %s"
                                 % (label, done.returncode, done.stdout.strip(), done.stderr.strip()))
            return None
        return result

    # ---- table -----------------------------------------------------------

    def add(self, row, case, measure, figure, baseline, ratio, goal="", met=None):
        verdict = "" if met is None else ("met" if met else "MISSED")
        if met is False:
            self.missed.append("%s %s: %s" % (row, case, goal))
        self.rows.append((row, case, measure, figure, baseline, ratio, goal, verdict))
        if self.args.verbose:
            print("  " + " | ".join(str(x) for x in self.rows[-1]), flush=True)

    def print_table(self):
        header = ("row", "case", "measure", "figure", "baseline", "ratio", "goal", "")
        table = [header] + self.rows
        widths = [max(len(str(line[i])) for line in table) for i in range(len(header))]
        for index, line in enumerate(table):
            print("  ".join(str(cell).ljust(width) for cell, width in zip(line, widths)).rstrip())
            if index == 0:
                print("  ".join("-" * width for width in widths).rstrip())

    # ---- 1. library cost -------------------------------------------------

    def library_cost(self):
        quick = self.args.quick
        clients_list = [1, 16] if quick else [1, 16, 64, 256]
        sizes = [8, 255]
        runs = 1 if quick else self.args.runs
        seconds = 0.25 if quick else self.args.seconds
        echo, echo_port = self.start_echo()
        daemon, daemon_port = self.start_daemon("--sim-delay-us", "0")
        try:
            for clients in clients_list:
                for size in sizes:
                    pairs = []
                    for run in range(runs):
                        # Alternate which goes first, so drift in the machine's
                        # load falls on both alike.
                        order = [("bare", echo_port), ("tarnlinkd", daemon_port)]
                        if run % 2:
                            order.reverse()
                        got = {}
                        for name, port in order:
                            got[name] = self.run_load("library %s c=%d s=%d" % (name, clients, size),
                                                      clients, size, seconds=seconds, port=port)
                        if got["bare"] and got["tarnlinkd"]:
                            pairs.append((got["tarnlinkd"], got["bare"]))
                    if not pairs:
                        continue
                    case = "%d cl, %d B" % (clients, size)
                    med = lambda key, side: statistics.median(p[side][key] for p in pairs)
                    p50 = statistics.median(p[0]["p50_us"] / p[1]["p50_us"] for p in pairs)
                    rps = statistics.median(p[0]["rps"] / p[1]["rps"] for p in pairs)
                    goal_p50 = clients == 1
                    goal_rps = clients == 64
                    self.add("1 library", case, "p50 us", "%.1f" % med("p50_us", 0), "%.1f" % med("p50_us", 1),
                             "%.2f" % p50, "<= 1.3" if goal_p50 else "", (p50 <= 1.3) if goal_p50 else None)
                    self.add("1 library", case, "req/s", "%.0f" % med("rps", 0), "%.0f" % med("rps", 1),
                             "%.2f" % rps, ">= 1.5" if goal_rps else "", (rps >= 1.5) if goal_rps else None)
                    self.add("1 library", case, "p99 us", "%.1f" % med("p99_us", 0), "%.1f" % med("p99_us", 1),
                             "%.2f" % statistics.median(p[0]["p99_us"] / p[1]["p99_us"] for p in pairs))
        finally:
            self.stop_daemon(daemon)
            echo.stop()
        self.hand_over_floor()
        self.notes.append("library cost: %d alternating run pair(s) of %.2f s per case; ratio = tarnlinkd / bare,"
                          " the median of the per-pair ratios" % (runs, seconds))

    def hand_over_floor(self):
        """The design spends two queue hand-overs per request beyond what the
        bare server does; this machine's price for them bounds the 1-client
        ratio from below, whatever the code around them does."""
        done = subprocess.run([self.handoff, "-n", "300" if self.args.quick else "2000"],
                              capture_output=True, text=True, timeout=120)
        got = {key: float(value) for key, value in re.findall(r"(\w+)=([0-9.]+)", done.stdout)}
        if done.returncode != 0 or "queue_us" not in got:
            self.failures.append("tarnbench-handoff failed: %s %s" % (done.stdout, done.stderr))
            return
        bare = [float(r[4]) for r in self.rows if r[0] == "1 library" and r[1].startswith("1 cl,") and r[2] == "p50 us"]
        if not bare:
            return
        bare_p50 = statistics.median(bare)
        floor = bare_p50 + 2 * got["queue_us"]
        self.add("1 library", "1 cl, design floor", "p50 us", "%.1f" % floor, "%.1f" % bare_p50,
                 "%.2f" % (floor / bare_p50), "bare + 2 hand-overs")
        self.notes.append("hand-over between two threads on this machine (median): queue push %.1f us"
                          " (notify under the lock), %.1f us (notify after it), daemon mutex %.1f us"
                          % (got["queue_us"], got["queue_unlocked_us"], got["mutex_us"]))

    # ---- 2. line utilisation ---------------------------------------------

    def line_utilisation(self):
        quick = self.args.quick
        clients_list = [1, 4] if quick else [1, 2, 4, 8, 16, 32, 64]
        seconds = 0.3 if quick else 2.0
        repeats = 1 if quick else 3
        for clients in clients_list:
            samples = []  # (exchanges/s, capacity, utilisation) per daemon run
            for _ in range(repeats):
                # A fresh daemon per run: its statistics at shutdown cover that run only.
                daemon, port = self.start_daemon("--sim-delay-us", "1000")
                try:
                    result = self.run_load("line c=%d" % clients, clients, 8, seconds=seconds, port=port)
                finally:
                    stats = self.stop_daemon(daemon)
                if not result:
                    continue
                busy = stats.get("busy_us_mean")
                if not busy:
                    self.failures.append("line c=%d: no busy_us_mean in the daemon's statistics" % clients)
                    continue
                samples.append((result["rps"], 1e6 / busy, result["rps"] * busy / 1e6))
            if not samples:
                continue
            rps, capacity, utilisation = sorted(samples, key=lambda sample: sample[2])[len(samples) // 2]
            goal = clients >= 4
            self.add("2 line", "%d cl, 1 ms" % clients, "exch/s", "%.0f" % rps,
                     "%.0f" % capacity, "%.1f %%" % (100 * utilisation),
                     ">= 97 %" if goal else "", (utilisation >= 0.97) if goal else None)
        self.notes.append("line utilisation: baseline = the device's capacity 1e6 / busy_us_mean (its own time per"
                          " exchange); ratio = exchanges/s x busy_us_mean; the median of %d run(s) of %.1f s"
                          % (repeats, seconds))

    # ---- 3. serial path --------------------------------------------------

    def ser2net_peer(self, device, chardelay, size, seconds, workdir):
        with socket.socket() as probe:
            probe.bind((HOST, 0))
            port = probe.getsockname()[1]
        config = os.path.join(workdir, "ser2net-%s.yaml" % ("default" if chardelay else "nodelay"))
        with open(config, "w") as out:
            out.write("%YAML 1.1\n---\n")
            out.write("connection: &bench\n")
            out.write("  accepter: tcp,%s,%d\n" % (HOST, port))
            out.write("  connector: serialdev,%s,115200n81,local\n" % device)
            out.write("  options:\n    kickolduser: true\n")
            if not chardelay:
                out.write("    chardelay: false\n")
        peer = Server(["ser2net", "-n", "-u", "-c", config, "-P", os.path.join(workdir, "ser2net.pid")], "ser2net")
        try:
            deadline = time.monotonic() + 10
            while True:
                try:
                    socket.create_connection((HOST, port), 0.5).close()
                    break
                except OSError:
                    if time.monotonic() > deadline or peer.proc.poll() is not None:
                        raise BenchError("ser2net did not listen: %s" % "\n".join(peer.output()[-10:]))
                    time.sleep(0.05)
            time.sleep(0.2)  # its device is closed after the probe disconnects
            return self.run_load("ser2net s=%d" % size, 1, size, seconds=seconds, port=port)
        finally:
            peer.stop()

    def serial_path(self):
        quick = self.args.quick
        runs = 1 if quick else 5
        seconds = 0.3 if quick else 1.0
        echo, device = self.start_echo("--pty")
        have_ser2net = shutil.which("ser2net") is not None and not quick
        workdir = tempfile.mkdtemp(prefix="tarnbench-")
        try:
            for size in [8, 255]:
                pairs = []
                for run in range(runs):
                    direct = self.run_load("pty direct s=%d" % size, 1, size, seconds=seconds, device=device)
                    daemon, port = self.start_daemon("-d", device, "--gap-ms", "1")
                    try:
                        via = self.run_load("pty tarnlinkd s=%d" % size, 1, size, seconds=seconds, port=port)
                    finally:
                        stats = self.stop_daemon(daemon)
                    if direct and via:
                        via["handler_us_p50"] = stats.get("handler_us_p50", 0)
                        pairs.append((via, direct))
                if not pairs:
                    continue
                via_p50 = statistics.median(p[0]["p50_us"] for p in pairs)
                direct_p50 = statistics.median(p[1]["p50_us"] for p in pairs)
                added = statistics.median(p[0]["p50_us"] - p[1]["p50_us"] for p in pairs)
                self.add("3 serial", "tarnlinkd, %d B" % size, "p50 us", "%.0f" % via_p50, "%.0f direct" % direct_p50,
                         "+%.0f us" % added, "<= +1300 us", added <= 1300)
                # Where the added time goes: inside the handler (flush, write,
                # the device, the gap) and outside it (TCP and the hand-overs).
                handler = statistics.median(p[0]["handler_us_p50"] for p in pairs)
                self.add("3 serial", "  of which handler", "p50 us", "%.0f" % handler, "1000 gap",
                         "+%.0f us" % (handler - 1000))
                if have_ser2net:
                    for chardelay in (True, False):
                        peer = self.ser2net_peer(device, chardelay, size, seconds, workdir)
                        if not peer:
                            continue
                        name = "ser2net%s, %d B" % ("" if chardelay else " chardelay:false", size)
                        ratio = peer["p50_us"] / via_p50
                        goal = chardelay and size == 8
                        self.add("3 serial", name, "p50 us", "%.0f" % peer["p50_us"], "%.0f tarnlinkd" % via_p50,
                                 "%.2f x" % ratio, ">= 2.5 x" if goal else "", (ratio >= 2.5) if goal else None)
        finally:
            echo.stop()
            shutil.rmtree(workdir, ignore_errors=True)
        if not have_ser2net:
            self.notes.append("serial path: ser2net %s, its rows skipped"
                              % ("skipped in --quick" if quick else "not installed"))
        self.notes.append("serial path: %d alternating run(s) of %.1f s per size; the daemon with --gap-ms 1,"
                          " so at least 1 ms of silence ends each answer" % (runs, seconds))

    # ---- 5. bounds: stopping time and memory under hostile clients -------

    def bounds(self):
        """Stopping waits for the one exchange under way, whatever the number
        of clients; a client that floods or never reads costs the daemon
        its bounded queues and no more memory."""
        quick = self.args.quick
        handler_ms = 500

        def connect_all(daemon, port, clients):
            socks = [socket.create_connection((HOST, port), 10) for _ in range(clients)]
            deadline = time.monotonic() + 60
            while sum("Received connection from" in line for line in daemon.output()) < clients:
                if time.monotonic() > deadline:
                    raise BenchError("bounds: tarnlinkd did not accept %d clients" % clients)
                time.sleep(0.02)
            return socks

        def timed_stop(daemon, socks, clients):
            for sock in socks:
                sock.sendall(b"request in flight\n")
            time.sleep(0.3)  # the requests reach their servicers
            start = time.monotonic()
            status = daemon.stop(timeout=clients * handler_ms / 1000.0 + 30)
            took = time.monotonic() - start
            for sock in socks:
                sock.close()
            if status != 0:
                self.failures.append("bounds: tarnlinkd exited with %s after SIGTERM" % status)
            return took

        for clients in [1, 30] if quick else [1, 30, 200]:
            daemon, port = self.start_daemon("--sim-delay-us", str(handler_ms * 1000))
            took = timed_stop(daemon, connect_all(daemon, port, clients), clients)
            bound = 1.0 + handler_ms / 1000.0 + 0.5
            self.add("6 bounds", "stop, %d cl, %d ms handler" % (clients, handler_ms), "s", "%.2f" % took,
                     "%.1f bound" % bound, "%.2f" % (took / bound), "<= 1 s + H + 0.5 s", took <= bound)

        # A pseudo-terminal whose far end never answers: a powered-off slave.
        master, slave = os.openpty()
        device = os.ttyname(slave)
        os.close(slave)
        try:
            clients, timeout_ms = 30 if quick else 200, 500
            daemon, port = self.start_daemon("-d", device, "--timeout-ms", str(timeout_ms))
            daemon.wait_for(r"Serial device .* open", 10)
            took = timed_stop(daemon, connect_all(daemon, port, clients), clients)
            bound = 1.0 + timeout_ms / 1000.0 + 1.0
            self.add("6 bounds", "stop, %d cl, silent device" % clients, "s", "%.2f" % took,
                     "%.1f bound" % bound, "%.2f" % (took / bound), "<= 1 s + timeout + 1 s", took <= bound)
        finally:
            os.close(master)

        def rss_growth(clients, seconds, read_answers):
            """Peak growth of tarnlinkd's resident size in KiB while `clients`
            send as fast as TCP lets them for `seconds`."""
            daemon, port = self.start_daemon("--sim-delay-us", "1000")
            socks = connect_all(daemon, port, clients)
            stop = threading.Event()
            sent = [0]
            try:
                for sock in socks:  # one answer each first: the threads' own first allocations
                    sock.sendall(b"warm")
                    sock.recv(16)
                time.sleep(0.3)
                base = self.proc_status(daemon.pid)[0]
                peak = [base]

                def sampler():
                    while not stop.is_set():
                        peak[0] = max(peak[0], self.proc_status(daemon.pid)[0])
                        time.sleep(0.05)

                def drain(sock):
                    sock.settimeout(0.2)
                    while not stop.is_set():
                        try:
                            if not sock.recv(1 << 16):
                                return
                        except (socket.timeout, OSError):
                            pass

                helpers = [threading.Thread(target=sampler, daemon=True)]
                if read_answers:
                    helpers += [threading.Thread(target=drain, args=(sock,), daemon=True) for sock in socks]
                for helper in helpers:
                    helper.start()
                for sock in socks:
                    sock.setblocking(False)
                chunk = b"f" * (65536 if read_answers else 100)
                end = time.monotonic() + seconds
                while time.monotonic() < end:
                    progress = False
                    for sock in socks:
                        try:
                            sent[0] += sock.send(chunk)
                            progress = True
                        except BlockingIOError:
                            pass
                    if not progress:
                        time.sleep(0.005)
                stop.set()
                for helper in helpers:
                    helper.join(2)
                return peak[0] - base, sent[0]
            finally:
                stop.set()
                for sock in socks:
                    sock.close()
                self.stop_daemon(daemon)

        seconds = 2.0 if quick else 10.0
        growth, sent = rss_growth(1, 2.0, True)
        self.add("6 bounds", "1 flooding cl, 1 ms, 2 s", "RSS +KiB", growth, "%d MiB sent" % (sent >> 20),
                 "", "<= 1024 KiB", growth <= 1024)
        growth, sent = rss_growth(4, seconds, False)
        self.add("6 bounds", "4 never-reading cl, %.0f s" % seconds, "RSS +KiB", growth,
                 "%d MiB sent" % (sent >> 20), "%.0f KiB/cl" % (growth / 4.0), "<= 1024 KiB/cl", growth <= 4 * 1024)
        self.notes.append("bounds: stop = SIGTERM to exit with every client's request in flight (the simulated"
                          " device's delay is the handler time H); RSS = peak VmRSS growth of tarnlinkd over its"
                          " size after one answer to each client")

    # ---- 4. footprint ----------------------------------------------------

    @staticmethod
    def proc_status(pid):
        fields = {}
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                key, _, value = line.partition(":")
                fields[key] = value.split()
        return int(fields["VmRSS"][0]), int(fields["Threads"][0])

    @staticmethod
    def cpu_seconds(pid):
        with open("/proc/%d/stat" % pid) as stat:
            # Fields after the command name, which is in parentheses.
            rest = stat.read().rpartition(")")[2].split()
        return (int(rest[11]) + int(rest[12])) / os.sysconf("SC_CLK_TCK")

    def wait_threads(self, server, want, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc_status(server.pid)[1] == want:
                return True
            time.sleep(0.05)
        return False

    def footprint(self):
        quick = self.args.quick
        steps = [0, 20] if quick else [0, 100, 1000]
        cpu_seconds = 1.0 if quick else 10.0
        daemon, daemon_port = self.start_daemon("--sim-delay-us", "0")
        echo, echo_port = self.start_echo()
        sockets = []
        try:
            time.sleep(0.3)
            base_rss, base_threads = self.proc_status(daemon.pid)
            bare_base, _ = self.proc_status(echo.pid)
            for clients in steps:
                while len(sockets) < 2 * clients:
                    sockets.append(socket.create_connection((HOST, daemon_port), 5))
                    sockets.append(socket.create_connection((HOST, echo_port), 5))
                want = base_threads + 3 * clients
                if not self.wait_threads(daemon, want):
                    self.failures.append("footprint: tarnlinkd has %d threads with %d clients, expected %d"
                                         % (self.proc_status(daemon.pid)[1], clients, want))
                time.sleep(0.5)
                rss, threads = self.proc_status(daemon.pid)
                bare_rss, _ = self.proc_status(echo.pid)
                self.add("4 footprint", "%d idle cl" % clients, "RSS KiB", rss, "%d bare" % bare_rss,
                         "%.1fx" % (rss / bare_rss))
                self.add("4 footprint", "%d idle cl" % clients, "threads", threads, "1 bare", "")
                if clients:
                    per_client = (rss - base_rss) / clients
                    per_bare = (bare_rss - bare_base) / clients
                    self.add("4 footprint", "%d idle cl" % clients, "KiB/client", "%.1f" % per_client,
                             "%.1f bare" % per_bare, "%.0f %% of goal" % (100 * per_client / 64),
                             "<= 64 KiB", per_client <= 64)
            clients = steps[-1]
            start_daemon_cpu, start_bare_cpu = self.cpu_seconds(daemon.pid), self.cpu_seconds(echo.pid)
            start = time.monotonic()
            time.sleep(cpu_seconds)
            wall = time.monotonic() - start
            daemon_cpu = (self.cpu_seconds(daemon.pid) - start_daemon_cpu) / wall
            bare_cpu = (self.cpu_seconds(echo.pid) - start_bare_cpu) / wall
            self.add("4 footprint", "%d silent cl, %.0f s" % (clients, cpu_seconds), "CPU % core",
                     "%.2f" % (100 * daemon_cpu), "%.2f bare" % (100 * bare_cpu),
                     "%.0f %% of goal" % (100 * daemon_cpu / 0.02), "< 2 %", daemon_cpu < 0.02)
        finally:
            for sock in sockets:
                sock.close()
            self.stop_daemon(daemon)
            echo.stop()
        self.notes.append("footprint: RSS from /proc/PID/status VmRSS, CPU from utime+stime in /proc/PID/stat"
                          " (%d Hz ticks)" % os.sysconf("SC_CLK_TCK"))


    # ---- 5. modbus -------------------------------------------------------

    # ---- 7. fairness -----------------------------------------------------

    def fairness(self):
        quick = self.args.quick
        seconds = 2.0 if quick else 10.0
        # The flooder's receives join into requests of up to 1024 bytes, which
        # the default device takes far longer to answer than 8 bytes: there
        # its p99 is shown without a goal, and the goal is met on a device
        # whose every exchange takes the same 2 ms.
        cases = ((3, 1, ["--sim-delay-us", "2000"], "2 ms device"), (3, 1, [], "default device"),
                 (16, 0, ["--sim-delay-us", "30000"], "30 ms device"))
        for clients, flood, extra, device in cases:
            daemon, port = self.start_daemon(*extra)
            argv = ["--flood", str(flood)] if flood else []
            try:
                result = self.run_load("fairness %d+%d" % (clients, flood), clients, 8, seconds=seconds, port=port,
                                       extra=argv)
            finally:
                stats = self.stop_daemon(daemon)
            if not result:
                continue
            busy = stats.get("busy_us_mean")
            exchanges = stats.get("requests")
            if not busy or not exchanges:
                self.failures.append("fairness: no busy_us_mean or requests in the daemon's statistics")
                continue
            case = "%d closed-loop%s, %s" % (clients, " + %d flooder" % flood if flood else "", device)
            timed = bool(extra)
            fair = clients / (clients + flood)
            share = min(result["requests"] / exchanges, 1.0)
            self.add("7 fairness", case, "share", "%.3f" % share, "%.3f fair" % fair, "%.2f" % (share / fair),
                     ">= 0.90", share >= 0.9 * fair)
            bound = (clients + 2) if flood else 1.2 * clients
            p99_ms = result["p99_us"] / 1e3
            mean_ms = busy / 1e3
            self.add("7 fairness", case, "p99 ms", "%.1f" % p99_ms, "%.1f = K x %.2f" % (clients * mean_ms, mean_ms),
                     "%.2f K" % (p99_ms / (clients * mean_ms)),
                     ("<= (%s) x mean" % ("K+2" if flood else "1.2 K")) if timed else "",
                     (p99_ms <= bound * mean_ms) if timed else None)
            mean_count = result["requests"] / clients
            least = result["min_requests"]
            self.add("7 fairness", case, "least served", "%.0f" % least, "%.1f mean" % mean_count,
                     "%.2f" % (least / mean_count if mean_count else 0), ">= 0.90", least >= 0.9 * mean_count)
        self.fairness_modbus(seconds)
        self.notes.append("fairness: %.0f s per case; share = the closed-loop clients' exchanges over the daemon's"
                          " (requests=), mean exchange = busy_us_mean; the flooder's connection is reset at the"
                          " deadline" % seconds)

    def fairness_modbus(self, seconds):
        if not modbus_peers_installed():
            self.notes.append("fairness: socat or python3-pymodbus missing, its Modbus TCP line skipped")
            return
        workdir = tempfile.mkdtemp(prefix="tarnbench-fair-")
        try:
            line, pair, slave = self.modbus_line(workdir, "fair", ["--units", "16", "--delay-ms", "25"])
            try:
                daemon, port = self.modbus_daemon(line, "modbus-tcp")
                try:
                    results = self.modbus_masters("fairness modbus-tcp", "tcp", "%s:%d" % (HOST, port),
                                                  list(range(1, 17)), seconds)
                finally:
                    self.stop_daemon(daemon)
            finally:
                slave.stop()
                pair.stop()
        finally:
            shutil.rmtree(workdir, ignore_errors=True)
        done = [r for r in results if r]
        if not done:
            return
        counts = [r["transactions"] for r in done]
        timeouts = sum(r["errors"] for r in done)
        case = "modbus-tcp, 16 masters, 25 ms slave"
        self.add("7 fairness", case, "timeouts", timeouts, "%d answered" % sum(counts), "", "0", timeouts == 0)
        self.add("7 fairness", case, "least served", min(counts), "%.1f mean" % statistics.mean(counts),
                 "%.2f" % (min(counts) / statistics.mean(counts)), "")

    # ---- turn order ------------------------------------------------------

    def held_back(self):
        """Short calls beside long ones: 2 Modbus TCP masters keep reads of
        88 coils queued, each 100 ms on the simulated line at 2400 baud, and
        a third sends every 0.35 s a write that --read-only refuses at once
        (exception 01, a call of microseconds). In first-come order the
        refusal waits for the read under way and the one queued before it:
        at most 2 long calls."""
        seconds = 5.0 if self.args.quick else 20.0
        daemon, port = self.start_daemon("--protocol", "modbus-tcp", "--read-only", "-b", "2400")
        stop = threading.Event()
        errors = []  # appended by the client threads
        long_ms = []
        short_ms = []

        def exchange(sock, transaction, pdu, answer_pdu_length):
            sock.sendall(bytes([transaction >> 8, transaction & 0xFF, 0, 0, 0, len(pdu) + 1, 1]) + pdu)
            want = 7 + answer_pdu_length
            got = b""
            while len(got) < want:
                chunk = sock.recv(want - len(got))
                if not chunk:
                    raise BenchError("connection closed")
                got += chunk
            if got[:2] != bytes([transaction >> 8, transaction & 0xFF]):
                raise BenchError("answer of transaction %d to %d" % (got[0] << 8 | got[1], transaction))
            return got[7:]

        def reader(times):
            try:
                with socket.create_connection((HOST, port), 5) as sock:
                    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    sock.settimeout(10)
                    transaction = 0
                    while not stop.is_set():
                        transaction = (transaction + 1) & 0xFFFF
                        start = time.monotonic()
                        answer = exchange(sock, transaction, bytes([1, 0, 0, 0, 88]), 2 + 11)
                        times.append(1e3 * (time.monotonic() - start))
                        if answer[:2] != bytes([1, 11]):
                            raise BenchError("read answered %s" % answer.hex())
            except (OSError, BenchError) as error:
                errors.append("reader: %s" % error)

        def refused():
            try:
                with socket.create_connection((HOST, port), 5) as sock:
                    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    sock.settimeout(10)
                    time.sleep(0.5)  # the readers' calls queued first
                    transaction = 0
                    while not stop.wait(0.35):
                        transaction += 1
                        start = time.monotonic()
                        answer = exchange(sock, transaction, bytes([6, 0, 1, 0, 1]), 2)
                        short_ms.append(1e3 * (time.monotonic() - start))
                        if answer != bytes([0x86, 0x01]):
                            raise BenchError("refused write answered %s" % answer.hex())
            except (OSError, BenchError) as error:
                errors.append("refused write: %s" % error)

        threads = [threading.Thread(target=reader, args=(long_ms,)), threading.Thread(target=reader, args=(long_ms,)),
                   threading.Thread(target=refused)]
        try:
            for thread in threads:
                thread.start()
            time.sleep(seconds)
        finally:
            stop.set()
            for thread in threads:
                thread.join(30)
            self.stop_daemon(daemon)
        self.failures.extend("held back: " + error for error in errors)
        if len(short_ms) < 5 or not long_ms:
            self.failures.append("held back: only %d short and %d long calls answered" % (len(short_ms), len(long_ms)))
            return
        case = "2 x 100 ms reads + 1 refusal / 0.35 s"
        # The two readers take turns, so each round trip is two long calls.
        two_long = statistics.median(long_ms)
        short_p50 = statistics.median(short_ms)
        short_p90 = statistics.quantiles(short_ms, n=10)[8]
        self.add("10 turns", case, "short p50 ms", "%.0f" % short_p50, "%.0f = 2 long" % two_long,
                 "%.2f" % (short_p50 / two_long))
        self.add("10 turns", case, "short p90 ms", "%.0f" % short_p90, "%.0f = 2 long" % two_long,
                 "%.2f" % (short_p90 / two_long), "<= 215", short_p90 <= 215)
        self.notes.append("turns: %.0f s, %d refusals; 2 long = the readers' median round trip, their two calls"
                          % (seconds, len(short_ms)))

    def wait_cpu(self):
        """What waiting for the turn costs: 16 closed-loop clients on a 30 ms
        device, the daemon pinned to one core, so that a waiter that spins
        takes the core from everyone else."""
        seconds = 3.0 if self.args.quick else 10.0
        daemon, port = self.start_daemon("--sim-delay-us", "30000", prefix=("taskset", "-c", "0"))
        try:
            before = self.cpu_seconds(daemon.pid)
            result = self.run_load("wait cpu", 16, 8, seconds=seconds, port=port)
            used = self.cpu_seconds(daemon.pid) - before
        finally:
            self.stop_daemon(daemon)
        if not result:
            return
        self.add("10 turns", "16 cl, 30 ms device, 1 core, %.0f s" % seconds, "CPU s", "%.2f" % used,
                 "%.0f exchanges" % result["requests"], "", "<= 0.2", used <= 0.2)

    def modbus_line(self, workdir, name, slave_args):
        """A socat pty pair with the pymodbus slave on one end; returns the
        other end's path and the two processes."""
        ends = [os.path.join(workdir, "%s-%s" % (name, end)) for end in ("slave", "line")]
        pair = Server(["socat", "pty,raw,echo=0,link=" + ends[0], "pty,raw,echo=0,link=" + ends[1]], "socat")
        deadline = time.monotonic() + 10
        while not all(os.path.exists(end) for end in ends):
            if time.monotonic() > deadline or pair.proc.poll() is not None:
                raise BenchError("socat made no pty pair: %s" % "\n".join(pair.output()[-5:]))
            time.sleep(0.02)
        slave = Server([MODBUS_PYTHON, MODBUS_PEER, "slave", ends[0]] + list(slave_args), "pymodbus slave")
        slave.wait_for(r"^ready", 20)
        return ends[1], pair, slave

    def modbus_masters(self, label, kind, where, units, seconds, timeout=2.0, registers=None):
        """pymodbus masters in processes of their own, one per unit (or per
        register block of a shared unit), all at once; returns their JSON
        results (None for a failed one)."""
        argv = [MODBUS_PYTHON, MODBUS_PEER, "master", kind, where, "--seconds", str(seconds), "--timeout",
                str(timeout)]
        registers = registers or [0] * len(units)
        procs = [subprocess.Popen(argv + ["--unit", str(unit), "--register", str(register)], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True) for unit, register in zip(units, registers)]
        results = []
        for unit, proc in zip(units, procs):
            try:
                out, err = proc.communicate(timeout=seconds + 10 * timeout + 30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.communicate()
                self.failures.append("%s: master of unit %d did not finish" % (label, unit))
                results.append(None)
                continue
            try:
                result = json.loads(out.strip().splitlines()[-1])
            except (ValueError, IndexError):
                self.failures.append("%s: master of unit %d: %s" % (label, unit, (out + err).strip()[-300:]))
                results.append(None)
                continue
            if "error" in result:
                self.failures.append("%s: master of unit %d: %s" % (label, unit, result["error"]))
                results.append(None)
                continue
            results.append(result)
        return results

    @staticmethod
    def modbus_sum(results):
        done = [r for r in results if r]
        total = {key: sum(r[key] for r in done) for key in ("transactions", "errors", "wrong", "foreign")}
        total["rps"] = sum(r["rps"] for r in done)
        total["p50_us"] = statistics.median(r["p50_us"] for r in done) if done else 0
        return total

    def modbus_daemon(self, line, protocol, *extra):
        argv = ["-d", line] + list(extra)
        if protocol != "raw":
            argv += ["--protocol", protocol]
        elif self.args.modbus_raw_gap_ms:
            argv += ["-g", str(self.args.modbus_raw_gap_ms)]
        return self.start_daemon(*argv)

    @staticmethod
    def rtu_frame(body):
        crc = 0xFFFF
        for byte in body:
            crc ^= byte
            for _ in range(8):
                crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
        return bytes(body) + bytes([crc & 0xFF, crc >> 8])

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
        if not modbus_peers_installed():
            self.notes.append("modbus: socat or python3-pymodbus missing (scripts/install-deps.sh), row skipped")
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

    # ---- 8. network devices ---------------------------------------------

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
        if not modbus_peers_installed():
            self.notes.append("network: socat or python3-pymodbus missing (scripts/install-deps.sh), row skipped")
            return
        seconds = 1.0 if self.args.quick else 4.0
        workdir = tempfile.mkdtemp(prefix="tarnbench-network-")
        try:
            for kind in ("modbus-tcp", "tcp"):
                for delay_ms in (0, 20):
                    self.network_case(kind, delay_ms, seconds, workdir)
            self.network_restart()
        finally:
            shutil.rmtree(workdir, ignore_errors=True)

    # ---- 9. cache --------------------------------------------------------

    def pollers(self, label, where, count, extra=(), seconds=None, reads=None):
        """`count` pymodbus pollers of unit 1's registers 0..9, all at once;
        each runs for `seconds`, or for `reads` reads, or until SIGTERM (the
        caller's stop())."""
        argv = [MODBUS_PYTHON, MODBUS_PEER, "poll", "rtu-tcp", where, "--unit", "1", "--first", "0",
                "--quantity", "10", "--clock-register", "0"] + list(extra)
        if seconds:
            argv += ["--seconds", str(seconds)]
        if reads:
            argv += ["--count", str(reads)]
        return [Server(argv, "%s poller %d" % (label, k)) for k in range(count)]

    def poller_results(self, label, pollers, timeout):
        results = []
        for poller in pollers:
            try:
                poller.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.failures.append("%s: a poller did not finish within %.0f s" % (label, timeout))
            poller.stop()
            found = [line for line in poller.output() if line.startswith("{")]
            result = json.loads(found[-1]) if found else {"error": "no result: %s" % poller.output()[-3:]}
            if "error" in result:
                self.failures.append("%s: %s" % (label, result["error"]))
                continue
            results.append(result)
        return results

    def cache_run(self, workdir, name, cache_args, writers=0, readers=16, seconds=20.0, writes=0):
        """One daemon before a fresh 25 ms slave; returns the pollers'
        results (readers first) and the slave's answer count."""
        line, pair, slave = self.modbus_line(workdir, name, ["--units", "1", "--delay-ms", "25",
                                                             "--clock-register", "0"])
        try:
            daemon, port = self.modbus_daemon(line, "modbus-rtu", *cache_args)
            try:
                where = "%s:%d" % (HOST, port)
                if writers:
                    reading = self.pollers(name, where, readers)
                    writing = [self.pollers(name + " writer", where, 1, ["--write-register", str(4 + k)],
                                            reads=writes // writers)[0] for k in range(writers)]
                    # 25 ms exchanges, two per try and a read's refill after each write.
                    results = self.poller_results(name, writing, writes * 0.2 + 60)
                    for poller in reading:
                        os.kill(poller.pid, signal.SIGTERM)
                    results = self.poller_results(name, reading, 30) + results
                else:
                    results = self.poller_results(name, self.pollers(name, where, readers, seconds=seconds),
                                                  seconds + 60)
            finally:
                self.stop_daemon(daemon)
        finally:
            slave.stop()
            pair.stop()
        served = [int(m.group(1)) for m in (re.search(r"^served (\d+)", l) for l in slave.output()) if m]
        if not served:
            self.failures.append("%s: the slave reported no answer count" % name)
        return results, served[-1] if served else 0

    def cache_memory(self):
        """Resident memory of the daemon (simulated slave at 921600 baud)
        before and after its cache holds --cache-entries answers of 125
        registers, and after as many again, which must each evict one."""
        entries = 256 if self.args.quick else 1024
        daemon, port = self.start_daemon("--protocol", "modbus-tcp", "--sim-units", "1", "--baud", "921600",
                                         "--cache-ms", "3600000", "--cache-entries", str(entries))
        try:
            with socket.create_connection((HOST, port), 5) as sock:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                sock.settimeout(10)

                def read(first):
                    sock.sendall(bytes([0, 1, 0, 0, 0, 6, 1, 3, first >> 8, first & 0xFF, 0, 125]))
                    got = b""
                    while len(got) < 9 + 250:
                        chunk = sock.recv(512)
                        if not chunk:
                            raise BenchError("cache memory: the daemon closed the connection")
                        got += chunk

                read(60000)  # the client's threads and first allocations
                base = self.proc_status(daemon.pid)[0]
                for first in range(entries):
                    read(first)
                full = self.proc_status(daemon.pid)[0]
                for first in range(entries, 2 * entries):
                    read(first)
                after = self.proc_status(daemon.pid)[0]
        finally:
            stats = self.stop_daemon(daemon)
        per_entry = 1024.0 * (full - base) / entries
        self.add("9 cache", "%d entries of 125 registers" % entries, "RSS +KiB", full - base,
                 "%d B/entry" % per_entry, "", "<= 400 B/entry", per_entry <= 400)
        self.add("9 cache", "%d more, each evicting one" % entries, "RSS +KiB", after - full,
                 "%.0f dropped" % stats.get("cache_dropped", 0), "", "~0: bounded", None)

    def cache(self):
        if not modbus_peers_installed():
            self.notes.append("cache: socat or python3-pymodbus missing (scripts/install-deps.sh), row skipped")
            return
        quick = self.args.quick
        seconds = 3.0 if quick else 20.0
        writes = 100 if quick else 1000
        workdir = tempfile.mkdtemp(prefix="tarnbench-cache-")
        try:
            runs = {}
            for name, args in (("without", []), ("cache 1000", ["--cache-ms", "1000"])):
                results, served = self.cache_run(workdir, name.replace(" ", "-"), args, seconds=seconds)
                if not results:
                    return
                runs[name] = {"rps": sum(r["rps"] for r in results),
                              "p50_us": statistics.median(r["p50_us"] for r in results),
                              "p99_us": max(r["p99_us"] for r in results),
                              "errors": sum(r["errors"] for r in results),
                              "age": max(r["max_age_ms"] for r in results),
                              "served": served, "seconds": statistics.mean(r["seconds"] for r in results)}
            off, on = runs["without"], runs["cache 1000"]
            case = "16 masters, same 10 registers, %.0f s" % seconds
            ratio = on["rps"] / off["rps"] if off["rps"] else 0
            self.add("9 cache", case, "answers/s", "%.0f" % on["rps"], "%.0f without" % off["rps"], "%.1f x" % ratio,
                     ">= 20 x", ratio >= 20)
            slave_rate = on["served"] / on["seconds"]
            self.add("9 cache", case, "slave answers", on["served"], "%d without" % off["served"],
                     "%.2f /s" % slave_rate, "<= 1.2 /s per range", slave_rate <= 1.2)
            self.add("9 cache", case, "p50 us", "%.0f" % on["p50_us"], "%.0f without" % off["p50_us"],
                     "%.3f" % (on["p50_us"] / off["p50_us"] if off["p50_us"] else 0))
            self.add("9 cache", case, "p99 us", "%.0f" % on["p99_us"], "%.0f without" % off["p99_us"],
                     "%.3f" % (on["p99_us"] / off["p99_us"] if off["p99_us"] else 0))
            self.add("9 cache", case, "largest age ms", on["age"], "%d without" % off["age"], "",
                     "<= 1000", on["age"] <= 1000)
            for run in (off, on):
                if run["errors"]:
                    self.failures.append("cache: %d reads without an answer" % run["errors"])
            results, served = self.cache_run(workdir, "after-write", ["--cache-ms", "1000"], writers=4, readers=12,
                                             writes=writes)
            stale = sum(r["stale"] for r in results)
            tries = sum(r["reads"] for r in results[12:])
            self.add("9 cache", "4 write and read back, 12 read", "stale", stale, "%d tries" % tries, "", "0",
                     stale == 0 and tries >= writes)
            self.add("9 cache", "4 write and read back, 12 read", "largest age ms",
                     max(r["max_age_ms"] for r in results), "%d slave answers" % served, "", "<= 1000",
                     max(r["max_age_ms"] for r in results) <= 1000)
        finally:
            shutil.rmtree(workdir, ignore_errors=True)
        self.cache_memory()
        self.notes.append("cache: pymodbus pollers over modbus-rtu read holding registers 0..9 of unit 1, whose"
                          " registers 0-1 the slave fills with its monotonic clock (ms) as it serves each read; age ="
                          " the poller's clock at receipt minus that stamp; p50/p99: the median of the pollers' p50"
                          " and the largest p99; a fresh slave per run, its answers counted by itself")


def cpu_times():
    """The machine's CPU counters (user nice system idle iowait irq softirq steal)."""
    with open("/proc/stat") as stat:
        return [int(field) for field in stat.readline().split()[1:9]]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build"),
                        help="CMake build directory holding daemon/tarnlinkd and bench/ (default: build)")
    parser.add_argument("--quick", action="store_true",
                        help="a few seconds, for CI: fewer cases and shorter runs, still fails on any mismatch")
    parser.add_argument("--rows", default="library,line,serial,footprint,modbus,bounds,fairness,network,cache,heldback,"
                        "waitcpu",
                        help="comma-separated subset of library,line,serial,footprint,modbus,bounds,fairness,network,cache,"
                             "heldback,waitcpu")
    parser.add_argument("--daemon", help="the tarnlinkd to measure (default: the build directory's)")
    parser.add_argument("--modbus-protocol", default="modbus-rtu", choices=["modbus-rtu", "raw"],
                        help="the modbus row's protocol; raw measures a daemon without one (default modbus-rtu)")
    parser.add_argument("--modbus-raw-gap-ms", type=int, help="--gap-ms for the daemon in the raw modbus row")
    parser.add_argument("--runs", type=int, default=5, help="alternating run pairs per library case (default 5)")
    parser.add_argument("--seconds", type=float, default=1.0, help="seconds per library run (default 1)")
    parser.add_argument("--strict", action="store_true", help="exit 1 when a goal is missed as well")
    parser.add_argument("--max-minutes", type=float, default=20, help="abort the whole run after this (default 20)")
    parser.add_argument("-v", "--verbose", action="store_true", help="print each row as it is measured")
    args = parser.parse_args()
    if args.runs < 1 or args.seconds <= 0:
        parser.error("--runs and --seconds must be positive")

    # 1000 idle clients need more descriptors than the usual soft limit,
    # here and in the servers, which inherit it.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))

    def on_alarm(signum, frame):
        raise BenchError("the benchmark ran longer than --max-minutes")
    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(int(args.max_minutes * 60))

    started = time.monotonic()
    cpu_at_start = cpu_times()
    try:
        bench = Bench(args)
        print("tarnlink benchmark: %s, %d CPUs, %s%s" % (os.uname().machine, os.cpu_count(),
              time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), ", quick" if args.quick else ""), flush=True)
        rows = [row.strip() for row in args.rows.split(",") if row.strip()]
        for row in rows:
            step = {"library": bench.library_cost, "line": bench.line_utilisation,
                    "serial": bench.serial_path, "footprint": bench.footprint, "modbus": bench.modbus,
                    "bounds": bench.bounds, "fairness": bench.fairness, "network": bench.network, "cache": bench.cache,
                    "heldback": bench.held_back, "waitcpu": bench.wait_cpu}.get(row)
            if step is None:
                raise BenchError("unknown row %r" % row)
            step()
    except BenchError as error:
        Server.stop_all()
        print("tarnbench: %s" % error, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        Server.stop_all()
        return 130
    finally:
        signal.alarm(0)
        Server.stop_all()

    print()
    bench.print_table()
    print()
    for note in bench.notes:
        print("note: " + note)
    print("goals: %d missed%s" % (len(bench.missed), "".join("\n  missed: " + m for m in bench.missed)))
    for failure in bench.failures:
        print("FAILURE: " + failure, file=sys.stderr)
    # The machine's own noise during the run: other load and, in a virtual
    # machine, the time the host gave the CPUs to someone else.
    cpu_at_end = cpu_times()
    total = sum(cpu_at_end) - sum(cpu_at_start)
    steal = (cpu_at_end[7] - cpu_at_start[7]) if len(cpu_at_end) > 7 else 0
    idle = (cpu_at_end[3] - cpu_at_start[3])
    print("machine during the run: %.0f %% busy, %.1f %% stolen by the host, load average (5 min) %.1f"
          % (100.0 * (total - idle - steal) / max(total, 1), 100.0 * steal / max(total, 1), os.getloadavg()[1]))
    print("%s in %.0f s" % ("FAILED" if bench.failures else "done", time.monotonic() - started))
    if bench.failures or (args.strict and bench.missed):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

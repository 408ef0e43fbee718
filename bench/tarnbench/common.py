# SPDX-License-Identifier: MIT
"""What every row uses: the processes the runner starts (Server), and Bench,
which holds the run's options, the table of figures and the helpers that
start the daemon, the load client and the Modbus peers. Each row family's
module adds its methods to Bench (run.py puts them together).
"""

import json
import os
import re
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
MODBUS_PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "daemon", "tests", "modbus_peer.py")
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
        self.modbus_device = os.path.join(self.build, "bench", "tarnbench-modbus-device")
        for path in (self.load, self.echo, self.daemon, self.handoff, self.modbus_device):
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

    def start_modbus_device(self, *extra, port=0):
        """tarnbench-modbus-device: a Modbus TCP device that answers at once
        (or misbehaves as extra asks); returns it and its port."""
        device = Server([self.modbus_device, "-p", str(port), "--max-seconds", "900"] + list(extra),
                        "tarnbench-modbus-device")
        return device, int(device.wait_for(r"^port=(\d+)", 10).group(1))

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

    def skipped_without_modbus_peers(self, name):
        """Whether the Modbus peers are missing; if so, a note says that the
        row name is skipped."""
        if modbus_peers_installed():
            return False
        self.notes.append("%s: socat or python3-pymodbus missing (scripts/install-deps.sh), row skipped" % name)
        return True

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

    # ---- Modbus peers ----------------------------------------------------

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


def cpu_times():
    """The machine's CPU counters (user nice system idle iowait irq softirq steal)."""
    with open("/proc/stat") as stat:
        return [int(field) for field in stat.readline().split()[1:9]]


def free_port():
    """A port on 127.0.0.1 that nothing listens on now, for a device that
    must come back on the same port after it went away."""
    with socket.socket() as probe:
        probe.bind((HOST, 0))
        return probe.getsockname()[1]


def read_request(transaction, unit, first, quantity):
    """A Modbus TCP read of holding registers."""
    return bytes([transaction >> 8 & 0xFF, transaction & 0xFF, 0, 0, 0, 6, unit, 3, first >> 8, first & 0xFF,
                  quantity >> 8, quantity & 0xFF])


def read_answer(sock):
    """One whole Modbus TCP frame from sock (its MBAP length says how
    long), or what came before the connection closed or timed out."""
    got = b""
    try:
        while len(got) < 7 or len(got) < 6 + (got[4] << 8 | got[5]):
            chunk = sock.recv(512)
            if not chunk:
                break
            got += chunk
    except (socket.timeout, OSError):
        pass
    return got


def answer_kind(answer, transaction, values):
    """What a read's answer was: "right" (its transaction and the values
    expected), "0x0A" / "0x0B" / "0xNN" (an exception), "none" (nothing
    came) or "wrong"."""
    if not answer:
        return "none"
    if len(answer) >= 9 and answer[7] & 0x80:
        return "0x%02X" % answer[8]
    want = bytes([transaction >> 8 & 0xFF, transaction & 0xFF, 0, 0, 0, 3 + 2 * len(values), answer[6], 3,
                  2 * len(values)]) + b"".join(bytes([v >> 8 & 0xFF, v & 0xFF]) for v in values)
    return "right" if answer == want else "wrong"


def modbus_connection(port, timeout):
    sock = socket.create_connection((HOST, port), 5)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.settimeout(timeout)
    return sock


def perf_works():
    """Debian's linux-perf, allowed to count this machine's software events."""
    if shutil.which("perf") is None:
        return False
    done = subprocess.run(["perf", "stat", "-x,", "-e", "context-switches", "true"], capture_output=True, text=True)
    return done.returncode == 0 and "context-switches" in done.stderr and "<not" not in done.stderr


def thread_switches(pid):
    """Voluntary and involuntary context switches of all of pid's threads."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as status:
                for line in status:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        total += int(line.split()[1])
        except OSError:
            pass  # a thread that ended meanwhile
    return total


def while_attached(counter, attached, run):
    """run() while counter, a Server that counts what another process does
    (perf, strace), is attached to it: once attached() has returned. Then
    SIGINT ends the counter, which writes its counts as it ends. Returns
    what run returned."""
    try:
        attached()
        return run()
    finally:
        if counter.proc.poll() is None:
            os.kill(counter.pid, signal.SIGINT)
            try:
                counter.proc.wait(30)
            except subprocess.TimeoutExpired:
                pass
        counter.stop()


def context_switches(pid, run):
    """The context switches of process pid (its threads, and those started
    meanwhile) while run() runs; returns (switches, what run returned, how
    they were counted)."""
    if perf_works():
        out = tempfile.NamedTemporaryFile(prefix="tarnbench-perf-", suffix=".csv", delete=False)
        out.close()
        perf = Server(["perf", "stat", "-x,", "-e", "context-switches", "-p", str(pid), "-o", out.name], "perf")
        # perf prints nothing once it is attached
        result = while_attached(perf, lambda: time.sleep(0.3), run)
        with open(out.name) as counts:
            found = [line.split(",")[0] for line in counts if ",context-switches," in line]
        os.unlink(out.name)
        if not found or not found[0].isdigit():
            raise BenchError("perf stat counted no context switches: %s" % perf.output()[-3:])
        return int(found[0]), result, "perf stat"
    before = thread_switches(pid)
    result = run()
    return thread_switches(pid) - before, result, "/proc ctxt_switches"


def system_calls(pid, run):
    """The system calls of process pid and the threads it starts while
    run() runs, by strace -c -f; returns ({name: calls}, what run returned),
    or (None, None) without strace."""
    if shutil.which("strace") is None:
        return None, None
    out = tempfile.NamedTemporaryFile(prefix="tarnbench-strace-", suffix=".txt", delete=False)
    out.close()
    tracer = Server(["strace", "-c", "-f", "-p", str(pid), "-o", out.name], "strace")
    result = while_attached(tracer, lambda: tracer.wait_for(r"attached", 10), run)
    calls = {}
    with open(out.name) as summary:
        for line in summary:
            fields = line.split()
            # % time, seconds, usecs/call, calls, [errors,] syscall
            if len(fields) >= 5 and fields[-1] != "total" and fields[3].isdigit():
                calls[fields[-1]] = int(fields[3])
    os.unlink(out.name)
    if not calls:
        raise BenchError("strace counted no system calls: %s" % tracer.output()[-3:])
    return calls, result

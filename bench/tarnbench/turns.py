# SPDX-License-Identifier: MIT
"""Row 10, turns (heldback, waitcpu): a call of microseconds beside two
clients that keep 100 ms calls queued, its p50/p90 against first-come
order's bound of two long calls; and the daemon's CPU seconds while 16
clients wait for a 30 ms device, pinned to one core.
"""

import os
import shutil
import signal
import socket
import statistics
import struct
import tempfile
import threading
import time

from .common import HOST, BenchError, answer_kind, free_port, modbus_connection, read_answer, read_request


class TurnRows:
    """Methods of Bench (common.Bench), for the rows heldback, waitcpu."""

    ROWS = {"heldback": "held_back", "waitcpu": "wait_cpu", "pipeline": "pipeline", "probe": "turn_probe"}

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

    def pipeline(self):
        """Polite masters beside one that pipelines, on a real RTU line: the
        pymodbus slave on a socat pty pair, the daemon in modbus-tcp. Each
        polite master waits for its answer and thinks 10 ms before it asks
        again, longer than one exchange at 5 ms and shorter than one at 25
        ms; the pipelining one keeps 4 requests on its connection at all
        times, so in first-come order its next request is queued the moment
        its answer leaves, while the polite ones think. Turns by client
        give each of the K + 1 masters one exchange a round, since a polite
        master is back before the round comes to it again."""
        if self.skipped_without_modbus_peers("pipeline"):
            return
        seconds = 1.0 if self.args.quick else 10.0
        polite, think_s, window = 3, 0.010, 4
        workdir = tempfile.mkdtemp(prefix="tarnbench-pipeline-")
        try:
            for delay_ms in ([5] if self.args.quick else [5, 25]):
                line, pair, slave = self.modbus_line(workdir, "pipe%d" % delay_ms,
                                                     ["--units", str(polite + 1), "--delay-ms", str(delay_ms)])
                try:
                    daemon, port = self.modbus_daemon(line, "modbus-tcp")
                    try:
                        counts, problems = self.pipeline_run(port, polite, think_s, window, seconds)
                    finally:
                        self.stop_daemon(daemon)
                finally:
                    slave.stop()
                    pair.stop()
                self.failures.extend("pipeline: " + problem for problem in problems[:5])
                total = sum(counts)
                if not total:
                    self.failures.append("pipeline: no answer at %d ms" % delay_ms)
                    continue
                share = sum(counts[:polite]) / total
                fair = polite / (polite + 1.0)
                case = "%d polite + 1 pipelining, %d ms slave" % (polite, delay_ms)
                self.add("10 turns", case, "polite share", "%.3f" % share, "%.3f = K/(K+1)" % fair,
                         "%.2f" % (share / fair), ">= %.3f (0.9 x K/(K+1))" % (0.9 * fair), share >= 0.9 * fair)
                self.add("10 turns", case, "answers", "%d polite" % sum(counts[:polite]), "%d pipelining" % counts[-1],
                         "least polite %d" % min(counts[:polite]))
        finally:
            shutil.rmtree(workdir, ignore_errors=True)
        self.notes.append("pipeline: %.0f s a case; polite masters think %.0f ms after each answer, the pipelining one"
                          " keeps %d requests on its connection; share = the polite masters' answers over all answers"
                          " in the run" % (seconds, 1e3 * think_s, window))

    def pipeline_run(self, port, polite, think_s, window, seconds):
        """Returns each master's answers in the run (the pipelining one
        last) and the problems seen (wrong answers, timeouts)."""
        counts = [0] * (polite + 1)  # each slot written by its own thread only
        problems = []                # appended by the client threads
        start_line = threading.Barrier(polite + 1)
        deadline = [0.0]

        def values(unit):
            return [unit * 1000, unit * 1000 + 1]  # the pymodbus slave's registers 0 and 1

        def polite_master(index):
            unit = index + 1
            try:
                with modbus_connection(port, 5) as sock:
                    start_line.wait(10)
                    transaction = 0
                    while time.monotonic() < deadline[0]:
                        transaction = (transaction + 1) & 0xFFFF
                        sock.sendall(read_request(transaction, unit, 0, 2))
                        kind = answer_kind(read_answer(sock), transaction, values(unit))
                        if kind != "right":
                            problems.append("polite master %d: %s answer" % (unit, kind))
                            return
                        if time.monotonic() < deadline[0]:
                            counts[index] += 1
                        time.sleep(think_s)
            except (OSError, threading.BrokenBarrierError) as error:
                problems.append("polite master %d: %s" % (unit, error))

        def pipelining_master():
            unit = polite + 1
            try:
                with modbus_connection(port, 5) as sock:
                    start_line.wait(10)
                    sent = answered = 0
                    pending = b""
                    while time.monotonic() < deadline[0]:
                        while sent - answered < window:
                            sent += 1
                            sock.sendall(read_request(sent & 0xFFFF, unit, 0, 2))
                        chunk = sock.recv(4096)
                        if not chunk:
                            problems.append("pipelining master: connection closed")
                            return
                        pending += chunk
                        while len(pending) >= 7 and len(pending) >= 6 + (pending[4] << 8 | pending[5]):
                            length = 6 + (pending[4] << 8 | pending[5])
                            answered += 1
                            kind = answer_kind(pending[:length], answered & 0xFFFF, values(unit))
                            pending = pending[length:]
                            if kind != "right":
                                problems.append("pipelining master: %s answer" % kind)
                                return
                            if time.monotonic() < deadline[0]:
                                counts[polite] += 1
                    # A reset, so that the daemon drops what is still queued.
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except (OSError, threading.BrokenBarrierError) as error:
                problems.append("pipelining master: %s" % error)

        deadline[0] = time.monotonic() + seconds + 1.0  # the start line's wait, at most
        threads = [threading.Thread(target=polite_master, args=(k,)) for k in range(polite)]
        threads.append(threading.Thread(target=pipelining_master))
        for thread in threads:
            thread.start()
        deadline[0] = time.monotonic() + seconds
        for thread in threads:
            thread.join(seconds + 30)
        return counts, problems

    def turn_probe(self):
        """6 Modbus TCP masters in a closed loop on a modbus-tcp:// device,
        -t 300: the device goes away (every request answered 0x0A at once),
        comes back, then goes silent (every request waits for the timeout).
        A call waits behind at most K - 1 others, K the clients with a
        request waiting, so no request waits past (K + 1) x the timeout."""
        masters, timeout_ms = 6, 300
        runs = 1 if self.args.quick else 5
        bound_ms = (masters + 1) * timeout_ms
        longest = []
        for run in range(runs):
            waits, problems = self.turn_probe_run(masters, timeout_ms, 0.3 if self.args.quick else 2.0)
            self.failures.extend("turn probe: " + problem for problem in problems[:5])
            if waits:
                longest.append(max(waits))
        if not longest:
            return
        case = "%d masters, device away, back, silent, -t %d" % (masters, timeout_ms)
        self.add("10 turns", case, "longest wait ms", "%.0f" % max(longest), "%d = (K+1) x timeout" % bound_ms,
                 "%.2f" % (max(longest) / bound_ms), "<= (K+1) x timeout", max(longest) <= bound_ms)
        within = sum(1 for wait in longest if wait <= bound_ms)
        self.add("10 turns", case, "runs within", "%d of %d" % (within, len(longest)),
                 "longest " + " ".join("%.0f" % wait for wait in longest), "", "all", within == len(longest))

    def turn_probe_run(self, masters, timeout_ms, phase_s):
        """One run of the probe; returns every request's wait in ms and the
        problems seen."""
        device_port = free_port()
        device, _ = self.start_modbus_device(port=device_port)
        daemon, port = self.start_daemon("-d", "modbus-tcp://%s:%d" % (HOST, device_port), "--protocol", "modbus-tcp",
                                         "-t", str(timeout_ms))
        waits = []     # appended by the master threads
        problems = []  # appended by the master threads
        stop = threading.Event()

        def master(unit):
            try:
                with modbus_connection(port, 10) as sock:
                    transaction = 0
                    while not stop.is_set():
                        transaction = (transaction + 1) & 0xFFFF
                        first = (unit * 100 + transaction) % 1000
                        sent = time.monotonic()
                        sock.sendall(read_request(transaction, unit, first, 1))
                        kind = answer_kind(read_answer(sock), transaction, [first])
                        waits.append(1e3 * (time.monotonic() - sent))
                        if kind not in ("right", "0x0A", "0x0B"):
                            problems.append("master %d: %s answer" % (unit, kind))
                            return
            except OSError as error:
                problems.append("master %d: %s" % (unit, error))

        threads = [threading.Thread(target=master, args=(unit,)) for unit in range(1, masters + 1)]
        try:
            for thread in threads:
                thread.start()
            time.sleep(phase_s)
            device.stop()          # away: the daemon answers 0x0A at once
            time.sleep(phase_s)
            device, _ = self.start_modbus_device(port=device_port)
            time.sleep(phase_s + 1.0)  # back, once the reconnect thread has it (it tries once a second)
            os.kill(device.pid, signal.SIGUSR1)  # silent: every request waits for the timeout
            time.sleep(2 * phase_s + (masters + 1) * timeout_ms / 1000.0)
        finally:
            stop.set()
            for thread in threads:
                thread.join(30)
            self.stop_daemon(daemon)
            device.stop()
        return waits, problems

# SPDX-License-Identifier: MIT
"""Row 10, turns (heldback, waitcpu): a call of microseconds beside two
clients that keep 100 ms calls queued, its p50/p90 against first-come
order's bound of two long calls; and the daemon's CPU seconds while 16
clients wait for a 30 ms device, pinned to one core.
"""

import socket
import statistics
import threading
import time

from .common import HOST, BenchError


class TurnRows:
    """Methods of Bench (common.Bench), for the rows heldback, waitcpu."""

    ROWS = {"heldback": "held_back", "waitcpu": "wait_cpu"}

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

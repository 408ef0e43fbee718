# SPDX-License-Identifier: MIT
"""Row 6, bounds: the time from SIGTERM to exit with 1/30/200 clients
waiting on a 500 ms exchange and 200 on a silent device, and the resident
memory that a flooding client and never-reading clients add.
"""

import os
import socket
import threading
import time

from .common import HOST, BenchError


class BoundsRows:
    """Methods of Bench (common.Bench), for the rows bounds."""

    ROWS = {"bounds": "bounds"}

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

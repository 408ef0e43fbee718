# SPDX-License-Identifier: MIT
"""Row 4, footprint: resident memory and threads with 0/100/1000 idle
clients, and the CPU that 1000 silent clients cost over 10 s.
"""

import os
import socket
import time

from .common import HOST


class FootprintRows:
    """Methods of Bench (common.Bench), for the rows footprint."""

    ROWS = {"footprint": "footprint"}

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

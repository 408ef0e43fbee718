# SPDX-License-Identifier: MIT
"""Row 3, serial path: the daemon on a pseudo-terminal with an echo device on
the master side (--gap-ms 1) against the same device reached directly, and
ser2net as a peer when it is installed.
"""

import os
import shutil
import socket
import statistics
import tempfile
import time

from .common import HOST, BenchError, Server


class SerialRows:
    """Methods of Bench (common.Bench), for the rows serial."""

    ROWS = {"serial": "serial_path"}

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

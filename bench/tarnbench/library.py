# SPDX-License-Identifier: MIT
"""Rows 1 and 2: what the library costs beside a bare server, and how much
of the line a simulated device gets.

  1. library cost: tarnlinkd --sim-delay-us 0 against a bare epoll echo
     server, 1/16/64/256 clients, 8 and 255 bytes; each ratio the median of
     alternating runs.
  2. line utilisation: the simulated device with a 1 ms answer delay, 1..64
     clients; exchanges/s times the device's mean busy time per exchange
     (the daemon's busy_us_mean) over the wall time.
"""

import re
import statistics
import subprocess


class LibraryRows:
    """Methods of Bench (common.Bench), for the rows library, line."""

    ROWS = {"library": "library_cost", "line": "line_utilisation"}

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

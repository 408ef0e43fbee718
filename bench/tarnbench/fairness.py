# SPDX-License-Identifier: MIT
"""Row 7, fairness: raw mode on the simulated device, K=3 closed-loop
clients beside one open-loop flooder (default device) and K=16 closed-loop
clients on a 30 ms device: the polite clients' share of the exchanges
against K/(K+1), their p99 against K x the mean exchange, the least served
against the mean; and 16 pymodbus masters through modbus-tcp to a slave
that answers in 25 ms, counting their timeouts.
"""

import shutil
import statistics
import tempfile

from .common import HOST, modbus_peers_installed


class FairnessRows:
    """Methods of Bench (common.Bench), for the rows fairness."""

    ROWS = {"fairness": "fairness"}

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

# SPDX-License-Identifier: MIT
"""Row 11, hand-offs: what the daemon spends per answer on a Modbus TCP
device that answers at once (tarnbench-modbus-device, --device
modbus-tcp://, --protocol modbus-tcp), where the line costs nothing and
everything left is the daemon's own threads handing each request on.

  - 1 master (tarnbench-load --modbus): context switches per answer of all
    the daemon's threads (perf stat -e context-switches -p, or the threads'
    /proc ctxt_switches without perf) and system calls per answer (strace -c
    -f -p, each call by name in a note);
  - 8 and 32 masters: p50, p99 and their ratio, and the least served master
    against the mean.
"""

import statistics

from .common import HOST, context_switches, system_calls


class HandOffRows:
    """Methods of Bench (common.Bench), for the row handoffs."""

    ROWS = {"handoffs": "hand_offs"}

    def hand_offs(self):
        quick = self.args.quick
        device, device_port = self.start_modbus_device()
        daemon, port = self.start_daemon("-d", "modbus-tcp://%s:%d" % (HOST, device_port), "--protocol", "modbus-tcp")
        try:
            # The daemon's connection to the device is up once an answer came.
            self.run_load("hand-offs warm-up", 1, 8, count=20, port=port, extra=["--modbus"])
            self.hand_off_costs(daemon, port, 300 if quick else 5000)
            runs = 1 if quick else 3
            seconds = 0.3 if quick else 3.0
            for masters in (8, 32):
                results = [self.run_load("hand-offs %d masters" % masters, masters, 8, seconds=seconds, port=port,
                                         extra=["--modbus"]) for _ in range(runs)]
                results = [result for result in results if result]
                if not results:
                    continue
                case = "modbus-tcp://, 0 ms device, %d masters" % masters
                p50 = statistics.median(r["p50_us"] for r in results)
                p99 = statistics.median(r["p99_us"] for r in results)
                tail = statistics.median(r["p99_us"] / r["p50_us"] for r in results)
                self.add("11 hand-offs", case, "p99 us", "%.0f" % p99, "%.0f p50" % p50, "%.2f" % tail,
                         "p99 <= 2 x p50", tail <= 2.0)
                least = statistics.median(r["min_requests"] / (r["requests"] / masters) for r in results)
                self.add("11 hand-offs", case, "least served", "%.0f" % statistics.median(r["min_requests"]
                                                                                          for r in results),
                         "%.1f mean" % statistics.median(r["requests"] / masters for r in results), "%.2f" % least,
                         ">= 0.90", least >= 0.9)
                self.add("11 hand-offs", case, "exch/s", "%.0f" % statistics.median(r["rps"] for r in results), "",
                         "")
        finally:
            self.stop_daemon(daemon)
            device.stop()
        self.notes.append("hand-offs: tarnbench-load --modbus against tarnbench-modbus-device through the daemon; %d"
                          " run(s) of %.0f s at 8 and 32 masters, the medians" % (runs, seconds))

    def hand_off_costs(self, daemon, port, count):
        """Context switches and system calls per answer, 1 master, each
        counted over `count` requests while the counter is attached."""
        case = "modbus-tcp://, 0 ms device, 1 master"

        def run():
            return self.run_load("hand-offs 1 master", 1, 8, count=count, port=port, extra=["--modbus"])

        switches, result, how = context_switches(daemon.pid, run)
        if result:
            per = switches / result["requests"]
            self.add("11 hand-offs", case, "ctx switches/answer", "%.2f" % per, "%d answers" % result["requests"],
                     how, "<= 3", per <= 3)
        calls, result = system_calls(daemon.pid, run)
        if calls is None:
            self.notes.append("hand-offs: strace not installed (scripts/install-deps.sh), its count skipped")
            return
        if result:
            answers = result["requests"]
            per = sum(calls.values()) / answers
            self.add("11 hand-offs", case, "syscalls/answer", "%.2f" % per, "%d answers" % answers, "strace -c -f",
                     "<= 14", per <= 14)
            named = sorted(calls.items(), key=lambda item: -item[1])
            self.notes.append("hand-offs: system calls per answer, 1 master, by name: " + ", ".join(
                "%s %.2f" % (name, n / answers) for name, n in named if n / answers >= 0.01))

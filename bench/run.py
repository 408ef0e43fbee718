#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Benchmark of tarnlinkd against its limits, as ratios from one run.

Rows (every figure beside its baseline from the same run, since absolute
figures on shared machines swing several-fold between runs), one module of
tarnbench/ per family, whose docstring says what its rows measure:
  1, 2. library, line: tarnbench/library.py
  3. serial: tarnbench/serial.py
  4. footprint: tarnbench/footprint.py
  5. modbus: tarnbench/modbus.py
  6. bounds: tarnbench/bounds.py
  7. fairness: tarnbench/fairness.py
  8. network: tarnbench/network.py
  9. cache, cacheparts: tarnbench/cache.py
  10. turns (heldback, waitcpu, pipeline, probe): tarnbench/turns.py
  11. handoffs: tarnbench/handoffs.py
  12. line faults (idleclose, stuckframe): tarnbench/linefaults.py
  13. trace: tarnbench/trace.py
What every row shares (the processes, the table, the Modbus peers) is in
tarnbench/common.py.

Everything runs on 127.0.0.1, is bounded in time, and stops by itself; only
processes started here are stopped, by their pid. Exit status 1 on any
error or mismatch seen by a load client, or a server that failed; a missed
goal only fails the run with --strict.
"""

import argparse
import os
import resource
import signal
import sys
import time

from tarnbench import common
from tarnbench.bounds import BoundsRows
from tarnbench.cache import CacheRows
from tarnbench.common import BenchError, Server, cpu_times
from tarnbench.fairness import FairnessRows
from tarnbench.footprint import FootprintRows
from tarnbench.handoffs import HandOffRows
from tarnbench.library import LibraryRows
from tarnbench.linefaults import LineFaultRows
from tarnbench.modbus import ModbusRows
from tarnbench.network import NetworkRows
from tarnbench.serial import SerialRows
from tarnbench.trace import TraceRows
from tarnbench.turns import TurnRows

FAMILIES = (LibraryRows, SerialRows, FootprintRows, ModbusRows, BoundsRows, FairnessRows, NetworkRows, CacheRows,
            TurnRows, HandOffRows, LineFaultRows, TraceRows)


class Bench(common.Bench, *FAMILIES):
    pass


# Row name -> the Bench method that measures it, in the default order.
ROWS = {row: method for family in FAMILIES for row, method in family.ROWS.items()}
DEFAULT_ROWS = ("library,line,serial,footprint,modbus,bounds,fairness,network,cache,cacheparts,heldback,waitcpu,pipeline,probe,"
                "handoffs,idleclose,stuckframe,trace")


def cpus_described():
    """The CPUs this run may use, which under taskset or a cgroup's cpuset
    are fewer than the machine has: "15 CPUs", or "2 of 15 CPUs (0-1)"."""
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) == os.cpu_count():
        return "%d CPUs" % len(allowed)
    spans = []
    for cpu in allowed:
        if spans and spans[-1][1] == cpu - 1:
            spans[-1][1] = cpu
        else:
            spans.append([cpu, cpu])
    listed = ",".join("%d" % a if a == b else "%d-%d" % (a, b) for a, b in spans)
    return "%d of %d CPUs (%s)" % (len(allowed), os.cpu_count(), listed)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build"),
                        help="CMake build directory holding daemon/tarnlinkd and bench/ (default: build)")
    parser.add_argument("--quick", action="store_true",
                        help="a few seconds, for CI: fewer cases and shorter runs, still fails on any mismatch")
    parser.add_argument("--rows", default=DEFAULT_ROWS,
                        help="comma-separated subset of %s" % ",".join(ROWS))
    parser.add_argument("row_names", nargs="*", metavar="row",
                        help="rows to run, as with --rows (which they replace when given)")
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
        print("tarnlink benchmark: %s, %s, %s%s" % (os.uname().machine, cpus_described(),
              time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), ", quick" if args.quick else ""), flush=True)
        rows = args.row_names or [row.strip() for row in args.rows.split(",") if row.strip()]
        for row in rows:
            if row not in ROWS:
                raise BenchError("unknown row %r" % row)
            getattr(bench, ROWS[row])()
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

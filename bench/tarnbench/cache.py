# SPDX-License-Identifier: MIT
"""Row 9, cache: the pymodbus RTU slave answering in 25 ms, modbus-rtu; 16
pymodbus masters reading the same 10 holding registers in a closed loop
without and with --cache-ms 1000: answers/s, the slave's answers per second,
p50/p99, and the largest age of an answer by a register the slave fills with
its own clock; 4 masters each writing a register of that range and reading
the range back while 12 others read it: stale read-backs; and the memory a
full cache of the longest answers takes; and one master reading registers
0..99 whole while 16 others each read their own 10 of them: the slave's
answers per second, one read of the block per age.
"""

import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile

from .common import HOST, MODBUS_PEER, MODBUS_PYTHON, BenchError, Server


class CacheRows:
    """Methods of Bench (common.Bench), for the rows cache."""

    ROWS = {"cache": "cache", "cacheparts": "cache_parts"}

    def pollers(self, label, where, count, extra=(), seconds=None, reads=None, first=0, quantity=10):
        """`count` pymodbus pollers of unit 1's registers first..first +
        quantity - 1 (default 0..9), all at once; each runs for `seconds`,
        or for `reads` reads, or until SIGTERM (the caller's stop()). A
        range that holds register 0 gives the answers' age by the slave's
        clock."""
        argv = [MODBUS_PYTHON, MODBUS_PEER, "poll", "rtu-tcp", where, "--unit", "1", "--first", str(first),
                "--quantity", str(quantity)] + (["--clock-register", "0"] if first == 0 else []) + list(extra)
        if seconds:
            argv += ["--seconds", str(seconds)]
        if reads:
            argv += ["--count", str(reads)]
        return [Server(argv, "%s poller %d" % (label, k)) for k in range(count)]

    def poller_results(self, label, pollers, timeout):
        results = []
        for poller in pollers:
            try:
                poller.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.failures.append("%s: a poller did not finish within %.0f s" % (label, timeout))
            poller.stop()
            found = [line for line in poller.output() if line.startswith("{")]
            result = json.loads(found[-1]) if found else {"error": "no result: %s" % poller.output()[-3:]}
            if "error" in result:
                self.failures.append("%s: %s" % (label, result["error"]))
                continue
            results.append(result)
        return results

    def cache_run(self, workdir, name, cache_args, writers=0, readers=16, seconds=20.0, writes=0):
        """One daemon before a fresh 25 ms slave; returns the pollers'
        results (readers first) and the slave's answer count."""
        line, pair, slave = self.modbus_line(workdir, name, ["--units", "1", "--delay-ms", "25",
                                                             "--clock-register", "0"])
        try:
            daemon, port = self.modbus_daemon(line, "modbus-rtu", *cache_args)
            try:
                where = "%s:%d" % (HOST, port)
                if writers:
                    reading = self.pollers(name, where, readers)
                    writing = [self.pollers(name + " writer", where, 1, ["--write-register", str(4 + k)],
                                            reads=writes // writers)[0] for k in range(writers)]
                    # 25 ms exchanges, two per try and a read's refill after each write.
                    results = self.poller_results(name, writing, writes * 0.2 + 60)
                    for poller in reading:
                        os.kill(poller.pid, signal.SIGTERM)
                    results = self.poller_results(name, reading, 30) + results
                else:
                    results = self.poller_results(name, self.pollers(name, where, readers, seconds=seconds),
                                                  seconds + 60)
            finally:
                self.stop_daemon(daemon)
        finally:
            slave.stop()
            pair.stop()
        served = [int(m.group(1)) for m in (re.search(r"^served (\d+)", l) for l in slave.output()) if m]
        if not served:
            self.failures.append("%s: the slave reported no answer count" % name)
        return results, served[-1] if served else 0

    def cache_windows(self, workdir, seconds):
        """Row 9's parts of a block: one master reads registers 0..99 whole
        and 16 others each their own 10 of them (from 0, 6, 12 ... 90), in
        closed loops with --cache-ms 1000 before the 25 ms slave. The goal:
        the slave answers at most 1.2 times a second, one read of the block
        per age, however many parts the masters read."""
        name = "windows"
        line, pair, slave = self.modbus_line(workdir, name, ["--units", "1", "--delay-ms", "25",
                                                             "--clock-register", "0"])
        try:
            daemon, port = self.modbus_daemon(line, "modbus-rtu", "--cache-ms", "1000")
            try:
                where = "%s:%d" % (HOST, port)
                masters = self.pollers(name + " block", where, 1, seconds=seconds, first=0, quantity=100)
                masters += [self.pollers(name + " part", where, 1, seconds=seconds, first=6 * k, quantity=10)[0]
                            for k in range(16)]
                results = self.poller_results(name, masters, seconds + 60)
            finally:
                stats = self.stop_daemon(daemon)
        finally:
            slave.stop()
            pair.stop()
        served = [int(m.group(1)) for m in (re.search(r"^served (\d+)", l) for l in slave.output()) if m]
        if not served or len(results) != 17:
            self.failures.append("%s: the slave reported no answer count, or a master no result" % name)
            return
        span = statistics.mean(r["seconds"] for r in results)
        rate = served[-1] / span if span else 0
        case = "1 reads 0-99, 16 their own 10 of it, %.0f s" % seconds
        self.add("9 cache", case, "slave answers", served[-1], "%.0f answers/s" % sum(r["rps"] for r in results),
                 "%.2f /s" % rate, "<= 1.2 /s", rate <= 1.2)
        self.add("9 cache", case, "p99 us", "%.0f" % max(r["p99_us"] for r in results),
                 "%d hits, %d misses" % (stats.get("cache_hits", 0), stats.get("cache_misses", 0)), "")
        self.add("9 cache", case, "largest age ms", results[0]["max_age_ms"], "", "", "<= 1000",
                 results[0]["max_age_ms"] <= 1000)
        for result in results:
            if result["errors"]:
                self.failures.append("%s: %d reads without an answer" % (name, result["errors"]))

    def cache_parts(self):
        if self.skipped_without_modbus_peers("cacheparts"):
            return
        workdir = tempfile.mkdtemp(prefix="tarnbench-cacheparts-")
        try:
            self.cache_windows(workdir, 3.0 if self.args.quick else 20.0)
        finally:
            shutil.rmtree(workdir, ignore_errors=True)

    def cache_memory(self):
        """Resident memory of the daemon (simulated slave at 921600 baud)
        before and after its cache holds --cache-entries answers of 125
        registers, and after as many again, which must each evict one."""
        entries = 256 if self.args.quick else 1024
        daemon, port = self.start_daemon("--protocol", "modbus-tcp", "--sim-units", "1", "--baud", "921600",
                                         "--cache-ms", "3600000", "--cache-entries", str(entries))
        try:
            with socket.create_connection((HOST, port), 5) as sock:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                sock.settimeout(10)

                def read(first):
                    sock.sendall(bytes([0, 1, 0, 0, 0, 6, 1, 3, first >> 8, first & 0xFF, 0, 125]))
                    got = b""
                    while len(got) < 9 + 250:
                        chunk = sock.recv(512)
                        if not chunk:
                            raise BenchError("cache memory: the daemon closed the connection")
                        got += chunk

                read(60000)  # the client's threads and first allocations
                base = self.proc_status(daemon.pid)[0]
                for first in range(entries):
                    read(first)
                full = self.proc_status(daemon.pid)[0]
                for first in range(entries, 2 * entries):
                    read(first)
                after = self.proc_status(daemon.pid)[0]
        finally:
            stats = self.stop_daemon(daemon)
        per_entry = 1024.0 * (full - base) / entries
        self.add("9 cache", "%d entries of 125 registers" % entries, "RSS +KiB", full - base,
                 "%d B/entry" % per_entry, "", "<= 400 B/entry", per_entry <= 400)
        self.add("9 cache", "%d more, each evicting one" % entries, "RSS +KiB", after - full,
                 "%.0f dropped" % stats.get("cache_dropped", 0), "", "~0: bounded", None)

    def cache(self):
        if self.skipped_without_modbus_peers("cache"):
            return
        quick = self.args.quick
        seconds = 3.0 if quick else 20.0
        writes = 100 if quick else 1000
        workdir = tempfile.mkdtemp(prefix="tarnbench-cache-")
        try:
            runs = {}
            for name, args in (("without", []), ("cache 1000", ["--cache-ms", "1000"])):
                results, served = self.cache_run(workdir, name.replace(" ", "-"), args, seconds=seconds)
                if not results:
                    return
                runs[name] = {"rps": sum(r["rps"] for r in results),
                              "p50_us": statistics.median(r["p50_us"] for r in results),
                              "p99_us": max(r["p99_us"] for r in results),
                              "errors": sum(r["errors"] for r in results),
                              "age": max(r["max_age_ms"] for r in results),
                              "served": served, "seconds": statistics.mean(r["seconds"] for r in results)}
            off, on = runs["without"], runs["cache 1000"]
            case = "16 masters, same 10 registers, %.0f s" % seconds
            ratio = on["rps"] / off["rps"] if off["rps"] else 0
            self.add("9 cache", case, "answers/s", "%.0f" % on["rps"], "%.0f without" % off["rps"], "%.1f x" % ratio,
                     ">= 20 x", ratio >= 20)
            slave_rate = on["served"] / on["seconds"]
            self.add("9 cache", case, "slave answers", on["served"], "%d without" % off["served"],
                     "%.2f /s" % slave_rate, "<= 1.2 /s per range", slave_rate <= 1.2)
            self.add("9 cache", case, "p50 us", "%.0f" % on["p50_us"], "%.0f without" % off["p50_us"],
                     "%.3f" % (on["p50_us"] / off["p50_us"] if off["p50_us"] else 0))
            self.add("9 cache", case, "p99 us", "%.0f" % on["p99_us"], "%.0f without" % off["p99_us"],
                     "%.3f" % (on["p99_us"] / off["p99_us"] if off["p99_us"] else 0))
            self.add("9 cache", case, "largest age ms", on["age"], "%d without" % off["age"], "",
                     "<= 1000", on["age"] <= 1000)
            for run in (off, on):
                if run["errors"]:
                    self.failures.append("cache: %d reads without an answer" % run["errors"])
            results, served = self.cache_run(workdir, "after-write", ["--cache-ms", "1000"], writers=4, readers=12,
                                             writes=writes)
            stale = sum(r["stale"] for r in results)
            tries = sum(r["reads"] for r in results[12:])
            self.add("9 cache", "4 write and read back, 12 read", "stale", stale, "%d tries" % tries, "", "0",
                     stale == 0 and tries >= writes)
            self.add("9 cache", "4 write and read back, 12 read", "largest age ms",
                     max(r["max_age_ms"] for r in results), "%d slave answers" % served, "", "<= 1000",
                     max(r["max_age_ms"] for r in results) <= 1000)
        finally:
            shutil.rmtree(workdir, ignore_errors=True)
        self.cache_memory()
        self.notes.append("cache: pymodbus pollers over modbus-rtu read holding registers 0..9 of unit 1, whose"
                          " registers 0-1 the slave fills with its monotonic clock (ms) as it serves each read; age ="
                          " the poller's clock at receipt minus that stamp; p50/p99: the median of the pollers' p50"
                          " and the largest p99; a fresh slave per run, its answers counted by itself")

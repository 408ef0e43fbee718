# SPDX-License-Identifier: MIT
"""Row 13, trace: what --trace costs and how it behaves when the disk does
not keep up. The simulated Modbus TCP slave at 921600 baud (units 1-16),
masters of plain sockets in processes of their own, each reading 10
holding registers of its own unit in a closed loop:
  - 16 masters without and with --trace: answers/s (goal >= 0.95 x);
  - 1 master without and with --trace: the p50 added (goal <= 20 us);
  - 16 masters with the trace on a full tmpfs (every write fails) and on a
    FIFO drained at 256 KiB/s (every write waits): the share of answers
    slower than the run without --trace's p99, the records dropped and
    counted (trace_dropped), the daemon's resident size a third of the way
    in (its buffers full) and at the end;
  - --trace-max-mb 1 for a long run: the files left (goal: 2) and whether
    tshark reads each one whole.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from .common import HOST, Server

# A closed-loop master: reads holding registers 0..9 of its unit again and
# again for SECONDS; prints one JSON line with its answers, answers/s, p50,
# p99 and how many answers took longer than OVER_US.
MASTER = r"""
import json, socket, struct, sys, time
host, port, unit, seconds, over = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
sock = socket.create_connection((host, port), 10)
sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
sock.settimeout(10)
times = []
tid = 0
end = time.monotonic() + seconds
start = time.monotonic()
while time.monotonic() < end:
    tid = (tid + 1) & 0xFFFF
    begin = time.perf_counter()
    sock.sendall(struct.pack(">HHHBBHH", tid, 0, 6, unit, 3, 0, 10))
    got = b""
    while len(got) < 29:
        chunk = sock.recv(64)
        if not chunk:
            raise SystemExit(json.dumps({"error": "closed"}))
        got += chunk
    if got[:2] != struct.pack(">H", tid) or got[7] != 3:
        print(json.dumps({"error": "wrong answer %r" % got}))
        sys.exit(1)
    times.append((time.perf_counter() - begin) * 1e6)
took = time.monotonic() - start
times.sort()
print(json.dumps({"answers": len(times), "rps": len(times) / took, "p50_us": times[len(times) // 2],
                  "p99_us": times[min(len(times) - 1, len(times) * 99 // 100)],
                  "over": sum(1 for t in times if t > over)}))
"""


class TraceRows:
    """Methods of Bench (common.Bench), for the row trace."""

    ROWS = {"trace": "trace"}

    def trace_masters(self, port, units, seconds, over_us=1e12):
        procs = [subprocess.Popen([sys.executable, "-c", MASTER, HOST, str(port), str(unit), str(seconds),
                                   str(over_us)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for unit in units]
        results = []
        for proc in procs:
            out, err = proc.communicate(timeout=seconds + 60)
            try:
                result = json.loads(out.strip().splitlines()[-1])
            except (ValueError, IndexError):
                result = {"error": (out + err).strip()[-300:]}
            if "error" in result:
                self.failures.append("trace: a master: %s" % result["error"])
                continue
            results.append(result)
        answers = sum(r["answers"] for r in results)
        return {"rps": sum(r["rps"] for r in results), "answers": answers,
                "p50_us": sorted(r["p50_us"] for r in results)[len(results) // 2] if results else 0,
                "p99_us": max((r["p99_us"] for r in results), default=0),
                "over": sum(r["over"] for r in results)}

    def trace_daemon(self, *extra):
        return self.start_daemon("--protocol", "modbus-tcp", "--sim-units", "1-16", "--baud", "921600", *extra)

    def trace_run(self, units, seconds, extra=(), over_us=1e12, during=None):
        daemon, port = self.trace_daemon(*extra)
        try:
            self.trace_masters(port, [1], 0.3)  # the first connection's threads and allocations
            rss_before = self.proc_status(daemon.pid)[0]
            if during:
                during()
            # A third of the way in, the buffers have reached their bound.
            mid = []
            timer = threading.Timer(seconds / 3, lambda: mid.append(self.proc_status(daemon.pid)[0]))
            timer.start()
            result = self.trace_masters(port, units, seconds, over_us)
            timer.join()
            result["rss_before"] = rss_before
            result["rss_mid"] = mid[0] if mid else rss_before
            result["rss_after"] = self.proc_status(daemon.pid)[0]
        finally:
            result_stats = self.stop_daemon(daemon)
        result["stats"] = result_stats
        return result

    def trace(self):
        quick = self.args.quick
        seconds = 2.0 if quick else 10.0
        sixteen = list(range(1, 17))
        workdir = tempfile.mkdtemp(prefix="tarnbench-trace-")
        mounted = None
        try:
            path = os.path.join(workdir, "trace.pcapng")
            # Alternating pairs, the better of each, against the machine's noise.
            runs = {"without": [], "with": [], "one without": [], "one with": []}
            for _ in range(1 if quick else 3):
                runs["without"].append(self.trace_run(sixteen, seconds))
                runs["with"].append(self.trace_run(sixteen, seconds, ["--trace", path]))
                runs["one without"].append(self.trace_run([1], seconds))
                runs["one with"].append(self.trace_run([1], seconds, ["--trace", path]))
                os.unlink(path)
            best = {name: max(found, key=lambda r: r["rps"]) for name, found in runs.items()}
            off, on = best["without"], best["with"]
            ratio = on["rps"] / off["rps"] if off["rps"] else 0
            self.add("13 trace", "16 masters, simulated slave", "answers/s", "%.0f" % on["rps"],
                     "%.0f without" % off["rps"], "%.3f x" % ratio, ">= 0.95 x", ratio >= 0.95)
            one_off = min(r["p50_us"] for r in runs["one without"])
            one_on = min(r["p50_us"] for r in runs["one with"])
            self.add("13 trace", "1 master", "p50 us", "%.1f" % one_on, "%.1f without" % one_off,
                     "%+.1f us" % (one_on - one_off), "<= +20 us", one_on - one_off <= 20)
            normal_p99 = off["p99_us"]

            # A full tmpfs: the writes fail once the trace has filled it.
            mounted = os.path.join(workdir, "full")
            os.mkdir(mounted)
            mount = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs", mounted],
                                   capture_output=True, text=True)
            if mount.returncode != 0:
                self.notes.append("trace: no tmpfs could be mounted (%s); full-disk case skipped" % mount.stderr.strip())
                mounted = None
            else:
                def fill():
                    try:
                        with open(os.path.join(mounted, "filler"), "wb") as filler:
                            while True:
                                filler.write(b"\0" * 65536)
                                filler.flush()
                    except OSError:
                        pass  # full, as it should be (the close's flush fails too)
                full = self.trace_run(sixteen, seconds, ["--trace", os.path.join(mounted, "trace.pcapng")],
                                      normal_p99, during=fill)
                self.trace_slow_rows("full tmpfs", full, off, normal_p99)

            # A FIFO drained slowly: every write waits on the reader.
            fifo = os.path.join(workdir, "fifo")
            os.mkfifo(fifo, 0o600)
            stop = threading.Event()

            def drain():
                with open(fifo, "rb", buffering=0) as reading:
                    while not stop.is_set():
                        if not reading.read(4096):
                            break
                        time.sleep(4096 / (256 * 1024))
            drainer = threading.Thread(target=drain, daemon=True)
            drainer.start()
            slow = self.trace_run(sixteen, seconds, ["--trace", fifo], normal_p99)
            stop.set()
            drainer.join(10)
            self.trace_slow_rows("FIFO at 256 KiB/s", slow, off, normal_p99)

            self.trace_rotation(workdir, 5.0 if quick else 30.0, sixteen)
        finally:
            if mounted:
                subprocess.run(["umount", mounted], capture_output=True)
            shutil.rmtree(workdir, ignore_errors=True)

    def trace_slow_rows(self, case, run, normal, normal_p99):
        share = 100.0 * run["over"] / max(run["answers"], 1)
        self.add("13 trace", "16 masters, trace on a %s" % case, "answers/s", "%.0f" % run["rps"],
                 "%.0f without" % normal["rps"], "%.3f x" % (run["rps"] / max(normal["rps"], 1)), "", None)
        self.add("13 trace", "16 masters, trace on a %s" % case, "past normal p99", "%.2f %%" % share,
                 "p99 %.0f us, %.0f without" % (run["p99_us"], normal_p99), "", "~1 %: none delayed", share <= 1.5)
        dropped = run["stats"].get("trace_dropped", 0)
        self.add("13 trace", "16 masters, trace on a %s" % case, "records dropped", "%.0f" % dropped,
                 "%d answers" % run["answers"], "", "> 0, counted", dropped > 0)
        self.add("13 trace", "16 masters, trace on a %s" % case, "RSS KiB", run["rss_after"],
                 "%d at a third, %d before" % (run["rss_mid"], run["rss_before"]),
                 "%+d KiB" % (run["rss_after"] - run["rss_mid"]), "does not grow", run["rss_after"] - run["rss_mid"] < 256)

    def trace_rotation(self, workdir, seconds, units):
        folder = os.path.join(workdir, "rotation")
        os.mkdir(folder)
        path = os.path.join(folder, "trace.pcapng")
        run = self.trace_run(units, seconds, ["--trace", path, "--trace-max-mb", "1"])
        files = sorted(os.listdir(folder))
        whole = 0
        packets = 0
        tshark = shutil.which("tshark")
        for name in files:
            if not tshark:
                break
            read = subprocess.run([tshark, "-r", os.path.join(folder, name), "-T", "fields", "-e", "frame.number"],
                                  capture_output=True, text=True, timeout=300)
            if read.returncode == 0 and "cut short" not in read.stderr:
                whole += 1
                packets += len(read.stdout.split())
        sizes = "/".join("%.2f" % (os.path.getsize(os.path.join(folder, n)) / 2 ** 20) for n in files)
        self.add("13 trace", "--trace-max-mb 1, %.0f s, %d answers" % (seconds, run["answers"]), "files left",
                 "%d (%s MiB)" % (len(files), sizes), "", "", "2", files == ["trace.pcapng", "trace.pcapng.1"])
        if tshark:
            self.add("13 trace", "--trace-max-mb 1", "read whole by tshark", "%d of %d" % (whole, len(files)),
                     "%d packets" % packets, "", "all", whole == len(files))
        else:
            self.notes.append("trace: tshark missing (scripts/install-deps.sh); the rotated files were not read")

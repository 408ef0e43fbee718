#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Each unit's health as node_exporter's textfile collector serves it.

  unit_health_check.py --daemon build/daemon/tarnlinkd

Runs the daemon with its simulated Modbus TCP slave serving units 1-3 and
--metrics-file every second, Debian's prometheus-node-exporter reading that
folder on 127.0.0.1, and a master reading units 1, 2, 3 and 4 in turn for
a few seconds. Two scrapes, seconds apart: the collector reads the file
without error; unit 4's timeouts rise, its seconds since an answer grow and
it is not answering; units 1-3 answer, time out never and answered within
the last interval; the systemd status (a notify socket of ours) names unit
4. Exits 77 (skipped) without node_exporter, 1 with one line per fault.
Everything is stopped by its pid and bounded in time.
"""
import argparse
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

EXPORTER = "/usr/bin/prometheus-node-exporter"
SAMPLE = re.compile(r'^(tarnlinkd_unit_\w+|node_textfile_scrape_error)(?:\{([^}]*)\})? (\S+)$')


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def scrape(port):
    """{(name, unit): value} of the tarnlinkd unit series and the collector's error."""
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=10) as answer:
        text = answer.read().decode()
    found = {}
    for line in text.splitlines():
        match = SAMPLE.match(line)
        if match:
            unit = re.search(r'unit="(\d+)"', match.group(2) or "")
            found[(match.group(1), unit.group(1) if unit else None)] = float(match.group(3))
    return found


def master(port, stop):
    """Reads register 0 of units 1-4 in turn until `stop`."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        transaction = 0
        while not stop.is_set():
            for unit in (1, 2, 3, 4):
                transaction = (transaction + 1) & 0xFFFF
                sock.sendall(struct.pack(">HHHBBHH", transaction, 0, 6, unit, 3, 0, 1))
                # 11 bytes for one register, 9 for an exception.
                answer = b""
                while len(answer) < (11 if len(answer) < 8 or answer[7] == 3 else 9):
                    chunk = sock.recv(64)
                    if not chunk:
                        return
                    answer += chunk
            time.sleep(0.02)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--daemon", required=True)
    args = parser.parse_args()
    if not os.access(EXPORTER, os.X_OK):
        print("prometheus-node-exporter missing: run scripts/install-deps.sh")
        return 77
    faults = []
    folder = tempfile.mkdtemp(prefix="tarnlinkd-units-")
    notify_path = os.path.join(folder, "notify")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(notify_path)
    notify.settimeout(0.2)
    env = dict(os.environ, NOTIFY_SOCKET=notify_path)
    daemon = subprocess.Popen([args.daemon, "--port", "0", "--protocol", "modbus-tcp", "--sim-units", "1-3",
                               "-t", "50", "--metrics-file", os.path.join(folder, "tarnlinkd.prom"),
                               "--stats-interval", "1"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              universal_newlines=True)
    # A port that another process takes between the probe and the
    # exporter's bind ends the exporter at once: then another port.
    for _ in range(5):
        exporter_port = free_port()
        exporter = subprocess.Popen([EXPORTER, "--web.listen-address=127.0.0.1:%d" % exporter_port,
                                     "--collector.disable-defaults", "--collector.textfile",
                                     "--collector.textfile.directory=" + folder],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            exporter.wait(timeout=1)
        except subprocess.TimeoutExpired:
            break
    stop = threading.Event()
    try:
        port = None
        for line in daemon.stderr:
            found = re.search(r"Listening on TCP port (\d+)", line)
            if found:
                port = int(found.group(1))
                break
        if port is None:
            raise SystemExit("the daemon did not listen")
        threading.Thread(target=lambda: [None for _ in daemon.stderr], daemon=True).start()
        reader = threading.Thread(target=master, args=(port, stop), daemon=True)
        reader.start()
        deadline = time.monotonic() + 20
        first = {}
        while time.monotonic() < deadline:
            time.sleep(0.5)
            try:
                first = scrape(exporter_port)
            except OSError:
                continue
            if first.get(("tarnlinkd_unit_answering", "4")) == 0:
                break
        time.sleep(3)
        second = scrape(exporter_port)
        status = ""
        until = time.monotonic() + 10
        while "units not answering" not in status and time.monotonic() < until:
            try:
                status = notify.recv(4096).decode()
            except socket.timeout:
                pass
        stop.set()
        reader.join(10)

        def value(scraped, name, unit):
            return scraped.get(("tarnlinkd_unit_" + name, unit), -1)

        for scraped in (first, second):
            if scraped.get(("node_textfile_scrape_error", None)) != 0:
                faults.append("node_exporter could not read the metrics file")
        if not value(second, "timeouts_total", "4") > value(first, "timeouts_total", "4") > 0:
            faults.append("unit 4's timeouts did not rise: %s then %s"
                          % (value(first, "timeouts_total", "4"), value(second, "timeouts_total", "4")))
        # 3 s between the scrapes, the file written every second: at least 1 s more.
        if not value(second, "seconds_since_answer", "4") >= value(first, "seconds_since_answer", "4") + 1:
            faults.append("unit 4's seconds since an answer did not grow: %s then %s"
                          % (value(first, "seconds_since_answer", "4"), value(second, "seconds_since_answer", "4")))
        if value(second, "answering", "4") != 0:
            faults.append("unit 4 is shown answering")
        for unit in ("1", "2", "3"):
            if not value(second, "answers_total", unit) > value(first, "answers_total", unit) > 0:
                faults.append("unit %s's answers did not rise" % unit)
            if value(second, "timeouts_total", unit) != 0 or value(second, "answering", unit) != 1:
                faults.append("unit %s is shown timing out" % unit)
            if not 0 <= value(second, "seconds_since_answer", unit) < 3:
                faults.append("unit %s last answered %s s ago" % (unit, value(second, "seconds_since_answer", unit)))
            if value(second, "requests_total", unit) != value(second, "answers_total", unit):
                faults.append("unit %s: requests and answers differ" % unit)
        if not status.rstrip().endswith("; units not answering: 4"):
            faults.append("the status does not name unit 4: %r" % status)
        print("scrapes: unit 4 timeouts %s -> %s, seconds since answer %s -> %s; units 1-3 answers %s"
              % (value(first, "timeouts_total", "4"), value(second, "timeouts_total", "4"),
                 value(first, "seconds_since_answer", "4"), value(second, "seconds_since_answer", "4"),
                 [value(second, "answers_total", u) for u in ("1", "2", "3")]))
    finally:
        stop.set()
        for process in (exporter, daemon):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        notify.close()
        shutil.rmtree(folder, ignore_errors=True)
    for fault in faults:
        print(fault)
    print("%d faults" % len(faults))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks that the Grafana dashboard queries only metrics the daemon writes.

  dashboard_check.py --daemon build/daemon/tarnlinkd \
      --dashboard contrib/examples/grafana-dashboard.json

Runs the daemon with its simulated Modbus TCP slave and --metrics-file,
sends one read to a unit (so that the per-unit series are written), stops
it, and reads the file it wrote. Every tarnlinkd_* name in the dashboard's queries
(panel targets and template variables) must be a sample that file holds,
and every panel must use the Prometheus data source the import asks for.
Every sample carries the daemon's name label, and every panel's selector
picks it by the dashboard's `name` variable, so that the panels tell apart
two daemons that share one node_exporter. Exits 1 with one line per fault.
"""
import argparse
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

METRIC = re.compile(r"\btarnlinkd_[A-Za-z0-9_:]*")
# A metric with its label selector, if any.
SELECTOR = re.compile(r"\b(tarnlinkd_[A-Za-z0-9_:]*)(\{[^}]*\})?")
NAME_LABEL = re.compile(r'\{(?:[^}]*,)?name="[^"]*"')
VARIABLES = ("instance", "name")
DATASOURCE = "${DS_PROMETHEUS}"


def written_samples(daemon, folder):
    """The sample names of the metrics file the daemon writes, and the
    lines without the name label."""
    path = os.path.join(folder, "tarnlinkd.prom")
    process = subprocess.Popen([daemon, "--port", "0", "--metrics-file", path, "--stats-interval", "0",
                                "--protocol", "modbus-tcp", "--sim-units", "1"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, universal_newlines=True)
    try:
        port = None
        for line in process.stderr:
            found = re.search(r"Listening on TCP port (\d+)", line)
            if found:
                port = int(found.group(1))
                break
        if port is None:
            raise SystemExit("the daemon did not listen: exit status %s" % process.wait(timeout=20))
        with socket.create_connection(("127.0.0.1", port), timeout=20) as client:
            # Transaction 1, unit 1: read holding register 0.
            client.sendall(bytes([0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1]))
            answer = b""
            while len(answer) < 11:
                got = client.recv(11 - len(answer))
                if not got:
                    raise SystemExit("the daemon closed the connection before its answer")
                answer += got
        deadline = time.monotonic() + 20
        while not os.path.exists(path):
            if process.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("the daemon wrote no metrics file")
            time.sleep(0.02)
        process.send_signal(signal.SIGTERM)
        process.stderr.read()
        status = process.wait(timeout=20)
        if status != 0:
            raise SystemExit("the daemon exited with status %d" % status)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    samples = set()
    unnamed = []
    with open(path, encoding="utf-8") as text:
        for line in text:
            if line.strip() and not line.startswith("#"):
                samples.add(re.split(r"[{ ]", line, maxsplit=1)[0])
                if not NAME_LABEL.search(line):
                    unnamed.append(line.strip())
    return samples, unnamed


def queries(dashboard):
    """(where, query text) of every panel target and template variable."""
    found = []
    for panel in dashboard.get("panels", []):
        for target in panel.get("targets", []):
            found.append(("panel %r" % panel.get("title"), target.get("expr", "")))
    for variable in dashboard.get("templating", {}).get("list", []):
        query = variable.get("query")
        found.append(("variable %r" % variable.get("name"), query.get("query", "") if isinstance(query, dict) else query or ""))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--dashboard", required=True)
    args = parser.parse_args()
    with open(args.dashboard, encoding="utf-8") as text:
        dashboard = json.load(text)
    with tempfile.TemporaryDirectory() as folder:
        samples, unnamed = written_samples(args.daemon, folder)

    faults = ["sample without the name label: %s" % line for line in unnamed]
    variables = [v.get("name") for v in dashboard.get("templating", {}).get("list", [])]
    for variable in VARIABLES:
        if variable not in variables:
            faults.append("no %r variable" % variable)
    inputs = {(i.get("name"), i.get("pluginId")) for i in dashboard.get("__inputs", [])}
    if ("DS_PROMETHEUS", "prometheus") not in inputs:
        faults.append("no Prometheus data source input DS_PROMETHEUS")
    if not dashboard.get("panels"):
        faults.append("no panels")
    for panel in dashboard.get("panels", []):
        sources = [panel.get("datasource")] + [t.get("datasource") for t in panel.get("targets", [])]
        if any(not isinstance(s, dict) or s.get("uid") != DATASOURCE for s in sources):
            faults.append("panel %r: not on the data source %s" % (panel.get("title"), DATASOURCE))
        if not panel.get("targets"):
            faults.append("panel %r: no query" % panel.get("title"))
        for target in panel.get("targets", []):
            for name, labels in SELECTOR.findall(target.get("expr", "")):
                for variable in VARIABLES:
                    if '%s=~"$%s"' % (variable, variable) not in labels:
                        faults.append("panel %r: %s is not picked by $%s" % (panel.get("title"), name, variable))
    for where, query in queries(dashboard):
        names = METRIC.findall(query)
        if not names:
            faults.append("%s: queries no tarnlinkd metric: %r" % (where, query))
        for name in sorted(set(names)):
            if name not in samples:
                faults.append("%s: queries %s, which the metrics file does not hold" % (where, name))

    for fault in faults:
        print(fault)
    print("%d queries checked against %d samples written, %d faults" % (len(queries(dashboard)), len(samples),
                                                                          len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

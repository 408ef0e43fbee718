#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Modbus TCP masters for scripts/board-test.sh, on Debian's python3-pymodbus
(3.0), talking to tarnlinkd in the emulated board through its forwarded port.

  run --port P [--clients N] [--mode rw|read] [--seconds S]
      N closed-loop masters, each on its own unit and registers of the slave
      that modbus_peer.py runs (holding register k of unit u is u*1000+k).
      rw: write a sequence number, read ten registers back and check them;
      read: read ten registers (from 150 on) and check them. A master that loses its
      connection connects again. SIGUSR1 starts a new phase, so that one
      run shows what the masters saw before, during and after an event;
      SIGTERM (or --seconds) ends it; "started" on stderr says that both
      signals are heard. Prints one JSON line: per phase the
      answers, errors (no answer), Modbus exceptions by code, wrong values,
      answers from another unit (foreign) and the fewest answers any one
      master had; and answers/s over the whole run.
  first --port P [--seconds S]
      reads unit 1 until the first correct answer or S seconds; prints the
      seconds it took. Exit status 1 without an answer.
  hold --port P --clients N
      N connections, each served one read, then held open until SIGTERM;
      prints "ready" once all N were served.
"""

import argparse
import json
import logging
import os
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "daemon", "tests"))
from modbus_peer import REGISTERS, WatchedTcpClient  # noqa: E402
from pymodbus.framer.socket_framer import ModbusSocketFramer  # noqa: E402


def client_for(args, unit):
    return WatchedTcpClient(args.host, port=args.port, framer=ModbusSocketFramer, timeout=args.timeout, retries=0,
                            unit=unit, rtu=False)


class Phase:
    def __init__(self, clients):
        self.ok = [0] * clients
        self.errors = 0
        self.exceptions = {}
        self.wrong = 0
        self.foreign = 0
        self.first_wrong = ""

    def summary(self):
        result = {"answers": sum(self.ok), "min_answers": min(self.ok), "errors": self.errors,
                  "exceptions": self.exceptions, "wrong": self.wrong, "foreign": self.foreign}
        if self.first_wrong:
            result["first_wrong"] = self.first_wrong
        return result


def run(args):
    phases = [Phase(args.clients)]
    lock = threading.Lock()
    stop = threading.Event()

    def next_phase(signum, frame):
        with lock:
            phases.append(Phase(args.clients))

    signal.signal(signal.SIGUSR1, next_phase)
    signal.signal(signal.SIGTERM, lambda signum, frame: stop.set())
    print("started", file=sys.stderr, flush=True)

    def master(index):
        unit = 1 + index % 8
        # Masters beyond eight share a unit, on registers of their own; the
        # readers keep off the writers' registers.
        base = 10 * (index // 8) + (150 if args.mode == "read" else 0)
        client = client_for(args, unit)
        client.connect()
        seq = (index * 7919) % 50000
        while not stop.is_set():
            seq = (seq + 1) % 60000
            try:
                if args.mode == "rw":
                    written = client.write_register(base, seq, slave=unit)
                    if written.isError():
                        raise ModbusException(written)
                    if written.value != seq:
                        raise ValueError("write echoed %s" % written.value)
                read = client.read_holding_registers(base, REGISTERS, slave=unit)
                if read.isError():
                    raise ModbusException(read)
            except ModbusException as error:
                code = str(getattr(error.response, "exception_code", "?"))
                with lock:
                    phase = phases[-1]
                    phase.exceptions[code] = phase.exceptions.get(code, 0) + 1
                time.sleep(0.05)
                continue
            except Exception:  # a timeout or a lost connection: no answer
                with lock:
                    phases[-1].errors += 1
                # A late answer to this request must not be read as the next one's.
                client.close()
                if not stop.wait(0.1):
                    client.connect()
                continue
            first = seq if args.mode == "rw" else unit * 1000 + base
            expected = [first] + [unit * 1000 + k for k in range(base + 1, base + REGISTERS)]
            client._check()
            with lock:
                phase = phases[-1]
                phase.foreign += client.foreign
                client.foreign = 0
                if read.registers == expected:
                    phase.ok[index] += 1
                else:
                    phase.wrong += 1
                    if not phase.first_wrong:
                        phase.first_wrong = "unit %d: expected %s, got %s" % (unit, expected, read.registers)
        client.close()

    start = time.monotonic()
    threads = [threading.Thread(target=master, args=(i,), daemon=True) for i in range(args.clients)]
    for thread in threads:
        thread.start()
    stop.wait(args.seconds if args.seconds else None)
    stop.set()
    for thread in threads:
        thread.join(args.timeout + 5)
    seconds = time.monotonic() - start
    answers = sum(sum(p.ok) for p in phases) * (2 if args.mode == "rw" else 1)
    result = {"phases": [p.summary() for p in phases], "seconds": round(seconds, 2),
              "answers_per_s": round(answers / seconds, 1)}
    print(json.dumps(result), flush=True)
    return 1 if any(p.wrong or p.foreign for p in phases) else 0


class ModbusException(Exception):
    def __init__(self, response):
        super().__init__(str(response))
        self.response = response


def first(args):
    start = time.monotonic()
    while time.monotonic() - start < args.seconds:
        client = client_for(args, 1)
        try:
            if client.connect():
                # Registers 1 to 9: the masters of "run" write register 0.
                read = client.read_holding_registers(1, REGISTERS - 1, slave=1)
                if not read.isError() and read.registers == [1000 + k for k in range(1, REGISTERS)]:
                    print("%.1f" % (time.monotonic() - start), flush=True)
                    return 0
        except Exception:
            pass
        finally:
            client.close()
        time.sleep(0.2)
    return 1


def hold(args):
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(0))
    clients = []
    for index in range(args.clients):
        client = client_for(args, 1 + index % 8)
        deadline = time.monotonic() + 60
        while True:
            try:
                if client.connect() and not client.read_holding_registers(0, 1, slave=1 + index % 8).isError():
                    break
            except Exception:
                pass
            client.close()
            if time.monotonic() > deadline:
                print("client %d was not served" % index, file=sys.stderr, flush=True)
                return 1
            time.sleep(0.2)
        clients.append(client)
    print("ready", flush=True)
    while True:
        signal.pause()


def main():
    logging.basicConfig(level=logging.CRITICAL)  # pymodbus logs every timeout at error level
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("command", choices=["run", "first", "hold"])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--mode", choices=["rw", "read"], default="rw")
    parser.add_argument("--seconds", type=float, default=0)
    parser.add_argument("--timeout", type=float, default=3.0)
    args = parser.parse_args()
    socket.setdefaulttimeout(args.timeout)
    return {"run": run, "first": first, "hold": hold}[args.command](args)


if __name__ == "__main__":
    sys.exit(main())

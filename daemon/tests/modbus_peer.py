#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Third-party Modbus peers for tarnlinkd's tests and benchmark, built on
Debian's python3-pymodbus (3.0).

  slave PATH [--units N] [--delay-ms D] [--slow-every K] [--clock-register C]
      an RTU slave on a serial line (one end of a socat pty pair) serving
      units 1..N; holding register k of unit u starts as u*1000+k; every
      request (with --slow-every, every K-th) waits D ms first. Unit 0 is a
      broadcast. With --clock-register, holding registers C and C+1 hold the
      slave's monotonic clock in ms (high word first) as each read is
      served. Prints "ready" on stderr, and "served N" (requests) at SIGTERM.
  tcp-slave [--port P] [--units N] [--delay-ms D] [--idle-close-ms T]
      a Modbus TCP device as many are in the field: pymodbus's TCP server
      (units 0..N, registers as above, unit 0 a unit of its own) behind a
      wrapper that takes one connection at a time and closes every further
      one at once; each request waits D ms before it is served, and a
      connection idle for T ms is closed. Listens on 127.0.0.1:P (0: a free
      port) and prints "ready PORT" on stderr.
  master {rtu-tcp HOST:PORT | tcp HOST:PORT | serial PATH} --unit U [--register R] ...
      a closed-loop master on its own unit (or its own registers R..R+9 of
      a shared unit): write a sequence number to register R, read registers
      R..R+9 back and check all ten values, again and again for --seconds or
      --count transactions (--blank: registers start at 0). Prints one JSON line: transactions, seconds, rps,
      p50_us, p99_us, errors, wrong.
  poll {rtu-tcp|tcp} HOST:PORT --unit U --first F --quantity Q [--clock-register C]
       [--write-register W] [--seconds S | --count N]
      a closed-loop master reading registers F..F+Q-1 again and again; with
      --write-register it first writes a new value to W (inside the range)
      and counts the reads that do not show it (stale); with
      --clock-register the age of each answer by the slave's clock, at its
      receipt. Runs until --seconds, --count reads or SIGTERM. Prints one
      JSON line: reads, seconds, rps, p50_us, p99_us, errors, stale,
      max_age_ms.
  broadcast {rtu-tcp|tcp} HOST:PORT --value V
      writes V to register 100 of every unit (unit 0); expects no answer.

Every figure comes from the master's own clock; exit status 1 when any
answer carried a wrong value.
"""

import argparse
import json
import logging
import os
import signal
import sys
import time

from pymodbus.client import ModbusSerialClient, ModbusTcpClient
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.framer.socket_framer import ModbusSocketFramer

REGISTERS = 10


def run_slave(args):
    import asyncio
    from pymodbus.datastore import ModbusServerContext, ModbusSlaveContext, ModbusSequentialDataBlock
    from pymodbus.server.async_io import StartAsyncSerialServer

    delay = args.delay_ms / 1000.0
    served = [0]
    clock = args.clock_register

    def pause():
        served[0] += 1
        if delay and served[0] % args.slow_every == 0:
            time.sleep(delay)

    def report(signum, frame):
        print("served %d" % served[0], file=sys.stderr, flush=True)
        os._exit(0)

    signal.signal(signal.SIGTERM, report)

    class SlowBlock(ModbusSequentialDataBlock):
        # The slave is single-threaded: a delay here holds every later request too.
        def getValues(self, address, count=1):
            pause()
            if clock is not None and address <= clock + 1 and clock < address + count:
                now = int(time.monotonic() * 1000) & 0xFFFFFFFF  # after the delay: when the data is read
                super().setValues(clock, [now >> 16, now & 0xFFFF])
            return super().getValues(address, count)

        def setValues(self, address, values):
            # A write answer is read back (getValues) too: pause once per request.
            super().setValues(address, values)

    slaves = {}
    for unit in range(1, args.units + 1):
        block = SlowBlock(0, [unit * 1000 + k for k in range(200)])
        slaves[unit] = ModbusSlaveContext(hr=block, zero_mode=True)
    context = ModbusServerContext(slaves=slaves, single=False)

    async def serve():
        server = await StartAsyncSerialServer(context=context, framer=ModbusRtuFramer, port=args.path,
                                              baudrate=args.baud, broadcast_enable=True,
                                              ignore_missing_slaves=True, defer_start=True)
        await server.start()
        print("ready", file=sys.stderr, flush=True)
        await server.serve_forever()

    asyncio.run(serve())


def holding_registers(units):
    from pymodbus.datastore import ModbusServerContext, ModbusSlaveContext, ModbusSequentialDataBlock

    slaves = {unit: ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, [unit * 1000 + k for k in range(200)]),
                                       zero_mode=True) for unit in units}
    return ModbusServerContext(slaves=slaves, single=False)


def run_tcp_slave(args):
    import asyncio
    from pymodbus.server.async_io import ModbusTcpServer

    async def serve():
        inner = ModbusTcpServer(holding_registers(range(0, args.units + 1)), address=("127.0.0.1", 0),
                                ignore_missing_slaves=True, broadcast_enable=False)
        asyncio.ensure_future(inner.serve_forever())
        await inner.serving
        inner_port = inner.server.sockets[0].getsockname()[1]
        busy = [False]

        async def pump(source, sink, delay, idle):
            while True:
                try:
                    data = await asyncio.wait_for(source.read(4096), idle) if idle else await source.read(4096)
                except asyncio.TimeoutError:
                    return
                if not data:
                    return
                if delay:
                    await asyncio.sleep(delay)
                sink.write(data)
                await sink.drain()

        async def on_client(reader, writer):
            if busy[0]:
                writer.close()  # one connection at a time, as the device allows
                return
            busy[0] = True
            try:
                inner_reader, inner_writer = await asyncio.open_connection("127.0.0.1", inner_port)
                idle = args.idle_close_ms / 1000.0 if args.idle_close_ms else None
                requests = asyncio.ensure_future(pump(reader, inner_writer, args.delay_ms / 1000.0, idle))
                answers = asyncio.ensure_future(pump(inner_reader, writer, 0, None))
                await asyncio.wait([requests, answers], return_when=asyncio.FIRST_COMPLETED)
                requests.cancel()
                answers.cancel()
                inner_writer.close()
            except (ConnectionError, OSError):
                pass
            finally:
                writer.close()
                busy[0] = False

        front = await asyncio.start_server(on_client, "127.0.0.1", args.port, reuse_address=True)
        print("ready %d" % front.sockets[0].getsockname()[1], file=sys.stderr, flush=True)
        await front.serve_forever()

    asyncio.run(serve())


class WatchedTcpClient(ModbusTcpClient):
    """pymodbus's TCP client, watching the bytes of each answer before its
    framer sees them: pymodbus itself drops a frame from another unit
    silently, so a misrouted answer would only look like a timeout."""

    def __init__(self, *args, unit=None, rtu=True, **kwargs):
        super().__init__(*args, **kwargs)
        self.unit = unit
        self.rtu = rtu
        self.answer = bytearray()
        self.foreign = 0

    def _check(self):
        at = 0 if self.rtu else 6  # RTU: unit first; MBAP: after the 6-byte header
        if self.unit is not None and len(self.answer) > at and self.answer[at] != self.unit:
            self.foreign += 1
        self.answer = bytearray()

    def send(self, request):
        self._check()
        return super().send(request)

    def recv(self, size):
        data = super().recv(size)
        if data:
            self.answer.extend(data)
        return data


def make_client(kind, where, timeout, baud, unit=None):
    if kind == "serial":
        return ModbusSerialClient(where, framer=ModbusRtuFramer, baudrate=baud, timeout=timeout, retries=0,
                                  broadcast_enable=True)
    host, _, port = where.rpartition(":")
    framer = ModbusRtuFramer if kind == "rtu-tcp" else ModbusSocketFramer
    return WatchedTcpClient(host, port=int(port), framer=framer, timeout=timeout, retries=0, unit=unit,
                            rtu=kind == "rtu-tcp", broadcast_enable=True)


def run_master(args):
    client = make_client(args.kind, args.where, args.timeout, args.baud, args.unit)
    if not client.connect():
        print(json.dumps({"error": "cannot connect to %s" % args.where}), flush=True)
        return 1
    unit = args.unit
    base = args.register
    rtts = []
    errors = wrong = 0
    first_wrong = ""
    seq = (unit * 7919) % 50000
    start = time.monotonic()
    end = start + args.seconds
    while (len(rtts) + errors < args.count) if args.count else (time.monotonic() < end):
        seq = (seq + 1) % 60000
        begin = time.monotonic()
        try:
            written = client.write_register(base, seq, slave=unit)
            if written.isError() or written.value != seq:
                raise ValueError("write: %s" % written)
            read = client.read_holding_registers(base, REGISTERS, slave=unit)
            if read.isError():
                raise ValueError("read: %s" % read)
        except Exception as error:  # a timeout or a connection error: no answer, not a wrong one
            errors += 1
            if args.verbose:
                print("error: %s" % error, file=sys.stderr)
            # A late answer to this transaction must not be read as the next one's.
            client.close()
            client.connect()
            continue
        rtts.append(time.monotonic() - begin)
        expected = [seq] + [0 if args.blank else unit * 1000 + k for k in range(base + 1, base + REGISTERS)]
        if read.registers != expected:
            wrong += 1
            if not first_wrong:
                first_wrong = "unit %d: expected %s, got %s" % (unit, expected, read.registers)
    seconds = time.monotonic() - start
    foreign = 0
    if isinstance(client, WatchedTcpClient):
        client._check()
        foreign = client.foreign
    client.close()
    rtts.sort()

    def percentile(p):
        return 1e6 * rtts[min(len(rtts) - 1, int(len(rtts) * p))] if rtts else 0.0

    # A transaction here is one write and one read, two exchanges on the line.
    result = {"transactions": len(rtts), "seconds": round(seconds, 3), "rps": round(2 * len(rtts) / seconds, 1),
              "p50_us": round(percentile(0.5) / 2, 1), "p99_us": round(percentile(0.99) / 2, 1),
              "errors": errors, "wrong": wrong, "foreign": foreign}
    if first_wrong:
        result["first_wrong"] = first_wrong
    print(json.dumps(result), flush=True)
    return 1 if wrong or foreign else 0


def run_poll(args):
    client = make_client(args.kind, args.where, args.timeout, 115200, args.unit)
    if not client.connect():
        print(json.dumps({"error": "cannot connect to %s" % args.where}), flush=True)
        return 1
    stopping = [False]
    signal.signal(signal.SIGTERM, lambda signum, frame: stopping.__setitem__(0, True))
    unit, first, quantity = args.unit, args.first, args.quantity
    rtts = []
    errors = stale = 0
    max_age_ms = 0
    seq = (unit * 7919 + (args.write_register or 0) * 104729) % 50000
    start = time.monotonic()
    end = start + args.seconds if args.seconds else None
    while not stopping[0] and (end is None or time.monotonic() < end) and (not args.count or len(rtts) < args.count):
        try:
            if args.write_register is not None:
                seq = (seq + 1) % 60000
                written = client.write_register(args.write_register, seq, slave=unit)
                if written.isError():
                    raise ValueError("write: %s" % written)
            begin = time.monotonic()
            read = client.read_holding_registers(first, quantity, slave=unit)
            received = time.monotonic()
            if read.isError():
                raise ValueError("read: %s" % read)
        except Exception as error:  # a timeout or a connection error
            errors += 1
            if args.verbose:
                print("error: %s" % error, file=sys.stderr)
            client.close()
            client.connect()
            continue
        rtts.append(received - begin)
        if args.write_register is not None and read.registers[args.write_register - first] != seq:
            stale += 1
        if args.clock_register is not None:
            at = args.clock_register - first
            stamp = (read.registers[at] << 16) | read.registers[at + 1]
            max_age_ms = max(max_age_ms, ((int(received * 1000) & 0xFFFFFFFF) - stamp) & 0xFFFFFFFF)
    seconds = time.monotonic() - start
    client.close()
    rtts.sort()

    def percentile(p):
        return 1e6 * rtts[min(len(rtts) - 1, int(len(rtts) * p))] if rtts else 0.0

    print(json.dumps({"reads": len(rtts), "seconds": round(seconds, 3), "rps": round(len(rtts) / seconds, 1),
                      "p50_us": round(percentile(0.5), 1), "p99_us": round(percentile(0.99), 1),
                      "errors": errors, "stale": stale, "max_age_ms": max_age_ms}), flush=True)
    return 0


def run_broadcast(args):
    client = make_client(args.kind, args.where, 0.3, 115200)
    if not client.connect():
        return 1
    client.write_register(100, args.value, slave=0)  # unit 0: pymodbus awaits no answer
    client.close()
    return 0


def main():
    logging.basicConfig(level=logging.CRITICAL)  # pymodbus logs every timeout at error level
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    slave = sub.add_parser("slave")
    slave.add_argument("path")
    slave.add_argument("--units", type=int, default=8)
    slave.add_argument("--delay-ms", type=float, default=0)
    slave.add_argument("--slow-every", type=int, default=1)
    slave.add_argument("--baud", type=int, default=115200)
    slave.add_argument("--clock-register", type=int)
    tcp_slave = sub.add_parser("tcp-slave")
    tcp_slave.add_argument("--port", type=int, default=0)
    tcp_slave.add_argument("--units", type=int, default=8)
    tcp_slave.add_argument("--delay-ms", type=float, default=0)
    tcp_slave.add_argument("--idle-close-ms", type=float, default=0)
    master = sub.add_parser("master")
    master.add_argument("kind", choices=["rtu-tcp", "tcp", "serial"])
    master.add_argument("where")
    master.add_argument("--unit", type=int, default=1)
    master.add_argument("--register", type=int, default=0)
    master.add_argument("--blank", action="store_true", help="the slave's registers start at 0 (tarnlinkd's own)")
    master.add_argument("--seconds", type=float, default=1.0)
    master.add_argument("--count", type=int, default=0)
    master.add_argument("--timeout", type=float, default=2.0)
    master.add_argument("--baud", type=int, default=115200)
    master.add_argument("-v", "--verbose", action="store_true")
    poll = sub.add_parser("poll")
    poll.add_argument("kind", choices=["rtu-tcp", "tcp"])
    poll.add_argument("where")
    poll.add_argument("--unit", type=int, default=1)
    poll.add_argument("--first", type=int, default=0)
    poll.add_argument("--quantity", type=int, default=10)
    poll.add_argument("--clock-register", type=int)
    poll.add_argument("--write-register", type=int)
    poll.add_argument("--seconds", type=float, default=0)
    poll.add_argument("--count", type=int, default=0)
    poll.add_argument("--timeout", type=float, default=2.0)
    poll.add_argument("-v", "--verbose", action="store_true")
    broadcast = sub.add_parser("broadcast")
    broadcast.add_argument("kind", choices=["rtu-tcp", "tcp"])
    broadcast.add_argument("where")
    broadcast.add_argument("--value", type=int, required=True)
    args = parser.parse_args()
    if args.command == "slave":
        return run_slave(args)
    if args.command == "tcp-slave":
        return run_tcp_slave(args)
    if args.command == "master":
        return run_master(args)
    if args.command == "poll":
        return run_poll(args)
    return run_broadcast(args)


if __name__ == "__main__":
    sys.exit(main())

# SPDX-License-Identifier: MIT
"""Row 12, line faults: network devices that misbehave on purpose
(tarnbench-modbus-device), one Modbus TCP master through the daemon.

  - idleclose: a device that closes its connection 5 ms after each answer,
    through modbus-tcp:// and through tcp:// (the same device speaking RTU,
    as a serial device server would); 10 requests one after another, each
    sent 1 to 20 ms after the answer before it: some are answered, some
    find the connection closed (end-of-file), and some cross the close
    (the device resets the connection instead of answering one that comes
    2.5 ms or more after its last answer): right answers and the daemon's
    device_losses;
  - stuckframe: a device whose first answer's MBAP length claims 254 bytes
    for a frame of a few, every later answer right, -t 300; the master asks
    again at once, or 10 ms after an exception 0x0A: how long from the
    first request until answers are right again.
"""

import time

from .common import HOST, answer_kind, modbus_connection, read_answer, read_request


class LineFaultRows:
    """Methods of Bench (common.Bench), for the rows idleclose, stuckframe."""

    ROWS = {"idleclose": "idle_close", "stuckframe": "stuck_frame"}

    def idle_close(self):
        close_ms, requests = 5, 10
        pauses_ms = [1, 3, 20, 4, 1, 3, 8, 4, 3, 20]
        for kind in ("modbus-tcp", "tcp"):
            device, device_port = self.start_modbus_device("--close-after-ms", str(close_ms),
                                                           *(["--rtu"] if kind == "tcp" else []))
            daemon, port = self.start_daemon("-d", "%s://%s:%d" % (kind, HOST, device_port), "--protocol",
                                             "modbus-tcp")
            kinds = []
            try:
                with modbus_connection(port, 5) as sock:
                    for number in range(1, requests + 1):
                        first = 100 + number
                        sock.sendall(read_request(number, 1, first, 2))
                        kinds.append(answer_kind(read_answer(sock), number, [first, first + 1]))
                        time.sleep(pauses_ms[(number - 1) % len(pauses_ms)] / 1e3)
            except OSError as error:
                self.failures.append("idle close, %s://: %s" % (kind, error))
            finally:
                stats = self.stop_daemon(daemon)
                device.stop()
            case = "%s://, device closes %d ms after each answer" % (kind, close_ms)
            right = kinds.count("right")
            others = ", ".join("%d %s" % (kinds.count(k), k) for k in sorted(set(kinds)) if k != "right")
            self.add("12 line faults", case, "right answers", "%d of %d" % (right, requests), others, "",
                     "all %d" % requests, right == requests)
            losses = stats.get("device_losses", 0)
            self.add("12 line faults", case, "device losses", "%.0f" % losses, "", "", "0", losses == 0)
            if "wrong" in kinds:
                self.failures.append("idle close, %s://: a wrong answer" % kind)
        self.notes.append("line faults: idle close: 10 requests on one connection, each sent %s ms after the answer"
                          " before it" % "/".join(str(p) for p in pauses_ms))

    def stuck_frame(self):
        timeout_ms = 300
        cap_s = 2.5 if self.args.quick else 30.0
        device, device_port = self.start_modbus_device("--stuck-frame")
        daemon, port = self.start_daemon("-d", "modbus-tcp://%s:%d" % (HOST, device_port), "--protocol", "modbus-tcp",
                                         "-t", str(timeout_ms))
        recovered = None  # seconds from the first request to the first right answer after it
        sent = 0
        wrong = 0
        try:
            with modbus_connection(port, 5) as sock:
                start = time.monotonic()
                while time.monotonic() - start < cap_s:
                    sent += 1
                    first = 200 + sent
                    sock.sendall(read_request(sent, 1, first, 2))
                    kind = answer_kind(read_answer(sock), sent, [first, first + 1])
                    if kind == "wrong":
                        wrong += 1
                    if kind == "right" and sent > 1:
                        recovered = time.monotonic() - start
                        break
                    if kind == "0x0A":
                        time.sleep(0.01)  # the device away: a master would not ask again at once
        except OSError as error:
            self.failures.append("stuck frame: %s" % error)
        finally:
            stats = self.stop_daemon(daemon)
            device.stop()
        case = "modbus-tcp://, one overlong MBAP length, -t %d" % timeout_ms
        self.add("12 line faults", case, "right again after s",
                 "%.2f" % recovered if recovered is not None else "> %.0f" % cap_s,
                 "%d requests" % sent, "%.0f late bytes" % stats.get("late_bytes", 0), "<= 2 s",
                 recovered is not None and recovered <= 2.0)
        if wrong:
            self.failures.append("stuck frame: %d wrong answers" % wrong)

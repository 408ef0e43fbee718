// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_DEVICE_KIND_H
#define TARNLINKD_DEVICE_KIND_H

// The kinds of device --device names, one row each, as the options are one
// row each: what reads the options (the parser, the mode's checks, the
// handler's deadline, the start line) asks the kind's row, never which kind
// it is. Only MakeDeviceLine (host/DeviceLine.cpp) builds each kind's
// Device and Line. Plain constants: read by any thread.

#include <string>

// A tty, a byte stream over TCP that carries what a serial line would
// (tcp://HOST:PORT, a serial device server), or a Modbus TCP server
// (modbus-tcp://HOST:PORT).
enum class DeviceKind { Tty, Tcp, ModbusTcp };

struct DeviceKindRow {
    DeviceKind kind;
    // What the device string starts with, "tcp://"; null for a path.
    const char* scheme;
    // Reached over TCP: a connect within --timeout-ms (and
    // --connect-delay-ms) at start, after an idle close and while away; the
    // serial line's own options (--rs485..., --echo) play no part.
    bool network;
    // Speaks a Modbus protocol of its own: only in the Modbus modes.
    bool needsModbus;
    // Every request is answered, unit 0 included, and units 248 to 255 are
    // units too: no broadcast, nothing reserved.
    bool everyUnit;
};

const DeviceKindRow& RowOf(DeviceKind kind);
// The row whose scheme `device` starts with, or the tty's if it names no
// scheme ("://"); null for a scheme no row has.
const DeviceKindRow* RowFor(const std::string& device);
// "tcp:// or modbus-tcp://": the schemes, for messages.
std::string Schemes();

#endif

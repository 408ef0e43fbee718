// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_DEVICE_LINE_H
#define TARNLINKD_DEVICE_LINE_H

// The one place that builds each kind of device and its line, as MakeFramer
// builds each protocol's framer: a tty or a tcp:// stream with the serial
// line's exchange (LineExchange), or a Modbus TCP server (ModbusTcpLine).
// Everything else about a kind is its row (config/DeviceKind.h). Main
// thread, once.

#include <memory>

#include "config/Options.h"
#include "line/Device.h"
#include "line/Line.h"

struct DeviceLine {
    std::unique_ptr<Device> device;
    std::unique_ptr<Line> line;  // exchanges on `device`; destroyed first
};

// For options with a --device; `policy` is the protocol's.
DeviceLine MakeDeviceLine(const Options& options, LinePolicy policy);

#endif

// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_MODBUS_DEFAULTS_H
#define TARNLINKD_MODBUS_DEFAULTS_H

// Defaults of the Modbus modes.

// The late window after a timeout (--late-ms): a slave that answers a
// little after the timeout has its answer read away instead of delivered
// to the next request. It delays only the request after a timeout.
constexpr int kModbusDefaultLateMs = 250;
// A partial request that gets no further byte for this long is dropped.
constexpr int kModbusDefaultFrameTimeoutMs = 1000;

#endif

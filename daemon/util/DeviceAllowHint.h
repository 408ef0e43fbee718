// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_DEVICE_ALLOW_HINT_H
#define TARNLINKD_DEVICE_ALLOW_HINT_H

// Under systemd, a device that the unit's DeviceAllow= list leaves out
// fails to open with EPERM, whatever its owner and mode: for example a USB
// adapter whose driver was loaded only after the service started, since
// systemd resolves "char-ttyUSB" to a major number at that moment. The hint
// names the drop-in that allows the device.
//
// Any thread.

#include <string>

// Whether the process runs as a systemd service (INVOCATION_ID or
// NOTIFY_SOCKET is set).
bool RunsUnderSystemd();

// The service unit named in /proc/self/cgroup's text, e.g.
// "tarnlinkd@ttyUSB0.service"; "tarnlinkd.service" if none is.
std::string UnitFromCgroup(const std::string& cgroupText);

// "; the unit's DeviceAllow= ..." for an open of `devicePath` that failed
// with EPERM under systemd; "" otherwise.
std::string DeviceAllowHint(int errorNumber, const std::string& devicePath, bool underSystemd, const std::string& unit);
// The same for this process's environment and unit.
std::string DeviceAllowHint(int errorNumber, const std::string& devicePath);

#endif

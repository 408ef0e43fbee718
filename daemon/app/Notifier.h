// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_NOTIFIER_H
#define TARNLINKD_NOTIFIER_H

// What the daemon tells systemd under a unit of Type=notify: READY=1,
// STATUS=..., WATCHDOG=1, STOPPING=1 (sd_notify). Without NOTIFY_SOCKET, or
// in a build without libsystemd, it sends nothing.
//
// Main thread only.

#include <cstdint>
#include <string>

class Notifier {
public:
    // Reads NOTIFY_SOCKET and WATCHDOG_USEC (and WATCHDOG_PID) once.
    Notifier();

    bool Active() const { return active_; }
    // How often to send WATCHDOG=1: half of WatchdogSec=; 0 when the unit
    // has no watchdog.
    int64_t WatchdogPeriodNs() const { return watchdogPeriodNs_; }
    void Send(const std::string& state) const;

private:
    bool active_ = false;
    int64_t watchdogPeriodNs_ = 0;
};

#endif

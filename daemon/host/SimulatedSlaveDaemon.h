// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_SIMULATED_SLAVE_DAEMON_H
#define TARNLINKD_SIMULATED_SLAVE_DAEMON_H

// The daemon object of the Modbus modes without --device: requests go
// through the protocol's framer to the simulated slave on a simulated line
// (SimulatedLine), the same path as to a real line. Always connected.

#include <memory>
#include <vector>

#include "DaemonObj.h"
#include "host/Forwarder.h"
#include "host/SimulatedLine.h"
#include "protocol/Framer.h"
#include "stats/Stats.h"
#include "util/HandlerWatch.h"

class SimulatedSlaveDaemon : public DaemonObj {
public:
    // `stats` and `watch` (may be null) must outlive the object. `cache`:
    // the read cache, or null for none.
    SimulatedSlaveDaemon(const LineSettings& line, int timeoutMs, const std::vector<uint8_t>& units,
                         std::unique_ptr<Framer> framer, Stats* stats, HandlerWatch* watch = nullptr,
                         std::unique_ptr<GatewayCache> cache = nullptr);

    // The library's request rule for this protocol. Thread safe.
    RequestFraming Framing(int frameTimeoutMs) const { return forwarder_.Framing(frameTimeoutMs); }

    // Called by the library with `mutex` held.
    void HandleRequest(unsigned char* request, int requestLength, unsigned char* response,
                       int* responseLength) override;

private:
    const std::unique_ptr<Framer> framer_;  // set by the constructor; stateless
    HandlerWatch* watch_;                   // set by the constructor; atomic inside
    // Guarded by mutex (DaemonObj's), which carries no annotation (DaemonObj.h).
    SimulatedLine line_;
    Forwarder forwarder_;
};

#endif

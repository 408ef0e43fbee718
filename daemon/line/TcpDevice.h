// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_TCP_DEVICE_H
#define TARNLINKD_TCP_DEVICE_H

// A device on the network, reached over one TCP connection: a serial device
// server (tcp://) or a Modbus TCP server (modbus-tcp://). The host name is
// resolved at each connect, so a device that moves is found again; each
// address it has is tried in turn, all within the connect timeout. The
// connection has TCP_NODELAY (a request leaves at once) and keepalive (a
// device that vanishes without a word is noticed while the line is idle).
//
// Not thread safe: its owner calls every method under one lock (the
// daemon's mutex), except Open while no other thread can reach the device.

#include <string>

#include "line/Device.h"
#include "util/UniqueFd.h"

class TcpDevice : public Device {
public:
    struct Settings {
        std::string name;  // as given: "modbus-tcp://meter.local:502"
        std::string host;  // a name or an address; an IPv6 literal without its brackets
        int port = 0;
        int connectTimeoutMs = 1000;
        int connectDelayMs = 0;  // the pause after a connect before the first request
    };

    explicit TcpDevice(Settings settings);

    OpenResult Open(std::string* error) override;
    void Close() override { fd_.Reset(); }
    bool IsOpen() const override { return fd_.Valid(); }
    int fd() const override { return fd_.Get(); }
    Health Check() override;
    long Write(const unsigned char* bytes, int length) override;
    uint64_t DiscardInput() override;
    void DiscardOutput() override {}  // what the kernel has taken is on its way
    int64_t WireTimeNs(long long) const override { return 0; }
    std::string Name() const override { return "Network device " + settings_.name; }

private:
    const Settings settings_;  // set by the constructor
    UniqueFd fd_;              // the connection; guarded by the owner's lock
};

#endif

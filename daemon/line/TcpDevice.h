// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_TCP_DEVICE_H
#define TARNLINKD_TCP_DEVICE_H

// A device on the network, reached over one TCP connection: a serial device
// server (tcp://) or a Modbus TCP server (modbus-tcp://).
//
// DESIGN
// - Open resolves the host name and connects, both within the connect
//   timeout: the name is looked up on a thread of its own, waited for until
//   the deadline. A lookup that outlasts it is not started again; the next
//   Open waits for the same one. Each address is tried in turn.
// - Open runs where a wait harms nobody (the daemon's reconnect thread,
//   outside its mutex). Reopen, after an idle close inside a request,
//   connects to the addresses Open found last and never waits for a name,
//   so a slow resolver delays no request. A device that moved is found
//   again once connecting to its old address fails and Open runs again.
// - The connection has TCP_NODELAY (a request leaves at once) and keepalive
//   (a device that vanishes without a word is noticed while the line is
//   idle).
//
// Not thread safe: its owner calls every method under one lock (the
// daemon's mutex), except Open while no other thread can reach the device.

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "line/Device.h"
#include "util/UniqueFd.h"

// One address a host name resolves to.
struct SocketAddress {
    sockaddr_storage storage;
    socklen_t length;
};
// Looks `host` up for `port` and may block as long as it likes; false with
// the reason in *error. A copy of it runs on a detached thread of its own
// that may outlive the device and the daemon: it must own (or share) all it
// touches.
using Resolver =
    std::function<bool(const std::string& host, int port, std::vector<SocketAddress>* found, std::string* error)>;
// The system's resolver (getaddrinfo).
bool ResolveWithSystem(const std::string& host, int port, std::vector<SocketAddress>* found, std::string* error);

class TcpDevice : public Device {
public:
    struct Settings {
        std::string name;  // as given: "modbus-tcp://meter.local:502"
        std::string host;  // a name or an address; an IPv6 literal without its brackets
        int port = 0;
        int connectTimeoutMs = 1000;
        int connectDelayMs = 0;  // the pause after a connect before the first request
        Resolver resolve = &ResolveWithSystem;
    };

    explicit TcpDevice(Settings settings);

    OpenResult Open(std::string* error) override;
    OpenResult Reopen(std::string* error) override;
    bool EndsConnections() const override { return true; }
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
    struct Lookup;
    // The addresses of the host within `deadlineNs`, into addresses_.
    bool Resolve(int64_t deadlineNs, std::string* error);
    OpenResult ConnectTo(int64_t deadlineNs, std::string* error);

    const Settings settings_;  // set by the constructor
    UniqueFd fd_;              // the connection; guarded by the owner's lock
    // What Open resolved last: written by Open, read by Reopen; the owner's
    // lock hands it from one to the other (Open's caller takes it after).
    std::vector<SocketAddress> addresses_;
    // A lookup that outlasted an Open's deadline, still running on its
    // thread; Open only (the owner's open lock).
    std::shared_ptr<Lookup> pending_;
};

#endif

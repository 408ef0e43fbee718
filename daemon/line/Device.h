// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_DEVICE_H
#define TARNLINKD_DEVICE_H

// What carries the line to the device: a serial port (SerialPort), or a
// TCP connection to a device on the network (TcpDevice). One implementation
// per kind, picked once from the device string (MakeDeviceLine); the line
// exchanges and the daemon never ask which one they have.
//
// Not thread safe: its owner calls every method under one lock (the
// daemon's mutex), except Open while no other thread can reach the device.

#include <cstdint>
#include <string>

class Device {
public:
    enum class OpenResult {
        Opened,
        Absent,      // missing, busy, refusing or failing now; may work later
        Unsuitable,  // can never work as it is (not a serial device, settings refused)
    };
    // What a look at an open device without waiting finds.
    enum class Health {
        Up,
        ClosedByPeer,  // a network device ended the connection in order: it may take a new one at once
        Lost,          // hung up or failing
    };

    virtual ~Device() = default;

    // Opens (connects) the device; on failure *error says why.
    virtual OpenResult Open(std::string* error) = 0;
    // Opens the device again after it ended the connection, inside a
    // request: a network device connects to the addresses it resolved
    // last, without asking for its name again.
    virtual OpenResult Reopen(std::string* error) { return Open(error); }
    // True for a device that may end the connection in order (a network
    // device): an end of file or a reset before any byte of an answer is
    // then an idle close, not a loss.
    virtual bool EndsConnections() const { return false; }
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
    virtual int fd() const = 0;
    virtual Health Check() = 0;
    // One write(2) of up to `length` bytes, non-blocking; never raises
    // SIGPIPE.
    virtual long Write(const unsigned char* bytes, int length) = 0;
    // Throws away what arrived unasked; returns how many bytes that was.
    virtual uint64_t DiscardInput() = 0;
    // Drops what is still waiting to be sent, where the kernel allows it.
    virtual void DiscardOutput() = 0;
    // The time `bytes` characters take on the device's own wire, or 0 where
    // the carrier has no wire time of its own (a network connection).
    virtual int64_t WireTimeNs(long long bytes) const = 0;
    // "Serial device /dev/ttyUSB0", "Network device tcp://host:502": the
    // log's name for it.
    virtual std::string Name() const = 0;
};

// How a wait on a device, or a whole write to it, ended.
enum class DeviceWait { Ready, Timeout, Lost };

// Waits until `fd` is ready for `events` or the monotonic deadline passes.
// Lost on a hang-up or an error while none of `events` is ready, so data
// that arrived before a hang-up is still read first.
DeviceWait WaitOnDevice(int fd, short events, int64_t deadlineNs);

// Writes all `length` bytes by the monotonic deadline. Timeout leaves the
// rest unsent; Lost sets *savedErrno to the write's errno, or to 0 for a
// hang-up while waiting to write.
DeviceWait WriteAllToDevice(Device* device, const unsigned char* bytes, int length, int64_t deadlineNs,
                            int* savedErrno);

#endif

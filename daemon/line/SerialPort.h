// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_SERIAL_PORT_H
#define TARNLINKD_SERIAL_PORT_H

// One serial port: opening it exclusively, configuring it (termios, RS-485)
// and noticing a hang-up. What is said on it is LineExchange's.
//
// Not thread safe: its owner calls every method under one lock (the
// daemon's mutex).

#include <string>

#include "line/Device.h"
#include "line/LineSettings.h"

class SerialPort : public Device {
public:
    struct Settings {
        std::string path;
        LineSettings line;
        Rs485Settings rs485;
    };
    using OpenResult = Device::OpenResult;

    explicit SerialPort(Settings settings);
    ~SerialPort() override;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens the path non-blocking and exclusive, in raw mode with the
    // settings, input and output flushed. On failure *error says why.
    OpenResult Open(std::string* error) override;
    void Close() override;
    bool IsOpen() const override { return fd_ >= 0; }
    int fd() const override { return fd_; }
    // True if the port reports a hang-up or an error now, without waiting.
    bool HungUp();
    const Settings& settings() const { return settings_; }

    // A hang-up is a loss: a tty never closes in order.
    Health Check() override { return HungUp() ? Health::Lost : Health::Up; }
    long Write(const unsigned char* bytes, int length) override;
    uint64_t DiscardInput() override;
    void DiscardOutput() override;
    int64_t WireTimeNs(long long bytes) const override { return settings_.line.WireTimeUs(bytes) * 1000; }
    std::string Name() const override { return "Serial device " + settings_.path; }

private:
    Settings settings_;
    int fd_;
};

#endif

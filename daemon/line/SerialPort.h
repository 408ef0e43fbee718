// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_SERIAL_PORT_H
#define TARNLINKD_SERIAL_PORT_H

// One serial port: opening it exclusively, configuring it (termios, RS-485)
// and noticing a hang-up. What is said on it is LineExchange's.
//
// Not thread safe: its owner calls every method under one lock (the
// daemon's mutex).

#include <string>

#include "line/LineSettings.h"

class SerialPort {
public:
    struct Settings {
        std::string path;
        LineSettings line;
        Rs485Settings rs485;
    };
    enum class OpenResult {
        Opened,
        Absent,      // missing, busy or failing now; may work later
        Unsuitable,  // not a serial device, or it refuses the settings
    };

    explicit SerialPort(Settings settings);
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens the path non-blocking and exclusive, in raw mode with the
    // settings, input and output flushed. On failure *error says why.
    OpenResult Open(std::string* error);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // True if the port reports a hang-up or an error now, without waiting.
    bool HungUp();
    const Settings& settings() const { return settings_; }

private:
    Settings settings_;
    int fd_;
};

#endif

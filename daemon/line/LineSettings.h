// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_LINE_SETTINGS_H
#define TARNLINKD_LINE_SETTINGS_H

// The serial line's character format and speed, as the command line sets
// them and the port, the exchange and the protocols' timing read them.
// Plain values: set once before any thread starts, read-only afterwards.

#include <termios.h>

#include <string>

enum class Parity { None, Even, Odd };

struct LineSettings {
    int baud = 115200;
    speed_t speed = B115200;  // termios constant for baud
    int dataBits = 8;
    Parity parity = Parity::None;
    int stopBits = 1;

    // Bits on the wire per character: start, data, parity, stop.
    int BitsPerCharacter() const { return 1 + dataBits + (parity == Parity::None ? 0 : 1) + stopBits; }
    // Time that `bytes` characters take on the wire, in microseconds, rounded up.
    long long WireTimeUs(long long bytes) const;
};

std::string ParityName(Parity parity);

#endif

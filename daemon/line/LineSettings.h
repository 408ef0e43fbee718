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

// The kernel's RS-485 mode (TIOCSRS485), for UARTs whose driver switches a
// transceiver's direction with RTS.
struct Rs485Settings {
    bool enabled = false;
    bool rtsHighWhileSending = true;  // else low while sending, high after
    int delayBeforeSendMs = 0;        // serial_rs485 delay_rts_before_send
    int delayAfterSendMs = 0;         // serial_rs485 delay_rts_after_send
    // What the delays add to each request's time on the line.
    int SendDelayMs() const { return enabled ? delayBeforeSendMs + delayAfterSendMs : 0; }
};

std::string ParityName(Parity parity);

#endif

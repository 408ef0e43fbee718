// SPDX-License-Identifier: MIT
#include "line/LineSettings.h"

// Turns line settings into a wire time, rounded up (8 bytes at 115200 8N1: 80 bits, 695
// microseconds), and a lower-case parity name.
long long LineSettings::WireTimeUs(long long bytes) const
{
    long long bits = bytes * BitsPerCharacter();
    return (bits * 1000000 + baud - 1) / baud;
}

std::string ParityName(Parity parity)
{
    switch (parity) {
        case Parity::Even:
            return "even";
        case Parity::Odd:
            return "odd";
        case Parity::None:
            break;
    }
    return "none";
}

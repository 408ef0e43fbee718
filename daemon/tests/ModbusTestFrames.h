// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_MODBUS_TEST_FRAMES_H
#define TARNLINKD_MODBUS_TEST_FRAMES_H

// Building Modbus RTU frames in tests.

#include <vector>

#include "protocol/ModbusFrame.h"

namespace daemontest {

using Bytes = std::vector<unsigned char>;

// `body` with its CRC appended.
inline Bytes Frame(Bytes body)
{
    body.resize(body.size() + 2);
    modbus::AppendCrc(body.data(), static_cast<int>(body.size()) - 2);
    return body;
}

inline Bytes Join(const Bytes& a, const Bytes& b)
{
    Bytes joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    return joined;
}

}  // namespace daemontest

#endif

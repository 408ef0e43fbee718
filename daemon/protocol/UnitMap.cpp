// SPDX-License-Identifier: MIT
#include "protocol/UnitMap.h"

#include "protocol/ModbusFrame.h"

UnitMap::UnitMap()
{
    for (size_t unit = 0; unit < device_.size(); ++unit)
        device_[unit] = static_cast<uint8_t>(unit);
}

UnitMap::UnitMap(const std::vector<std::pair<uint8_t, uint8_t>>& pairs) : UnitMap()
{
    // Every unit already maps to itself here, so the pair 5, 1 leaves both 5 and 1 at device unit
    // 1.
    for (const auto& [from, to] : pairs)
        device_[from] = to;
}

void UnitMap::ToDevice(unsigned char* frame, int length) const
{
    if (length < modbus::kMinFrame || device_[frame[0]] == frame[0])
        return;
    frame[0] = device_[frame[0]];
    // The length without the old CRC, whose two bytes are overwritten.
    modbus::AppendCrc(frame, length - 2);
}

// SPDX-License-Identifier: MIT
#include "config/DeviceKind.h"

namespace {
// The tty row must stay first, because RowOf falls back to it. Schemes lists the names in this
// order.
const DeviceKindRow kDeviceKinds[] = {
    {DeviceKind::Tty, nullptr, false, false, false},
    {DeviceKind::Tcp, "tcp://", true, false, false},
    {DeviceKind::ModbusTcp, "modbus-tcp://", true, true, true},
};
}  // namespace

const DeviceKindRow& RowOf(DeviceKind kind)
{
    for (const DeviceKindRow& row : kDeviceKinds)
        if (row.kind == kind)
            return row;
    return kDeviceKinds[0];
}

const DeviceKindRow* RowFor(const std::string& device)
{
    const size_t scheme = device.find("://");
    if (scheme == std::string::npos)
        return &RowOf(DeviceKind::Tty);
    for (const DeviceKindRow& row : kDeviceKinds)
        if (row.scheme != nullptr && device.compare(0, scheme + 3, row.scheme) == 0)
            return &row;
    return nullptr;
}

std::string Schemes()
{
    std::string schemes;
    for (const DeviceKindRow& row : kDeviceKinds)
        if (row.scheme != nullptr)
            schemes += (schemes.empty() ? "" : " or ") + std::string(row.scheme);
    return schemes;
}

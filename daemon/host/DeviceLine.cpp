// SPDX-License-Identifier: MIT
#include "host/DeviceLine.h"

#include "line/LineExchange.h"
#include "line/SerialPort.h"
#include "line/TcpDevice.h"
#include "protocol/ModbusTcpLine.h"

namespace {
std::unique_ptr<Device> NetworkDevice(const Options& options)
{
    return std::make_unique<TcpDevice>(TcpDevice::Settings{options.device, options.deviceAddress.host,
                                                           options.deviceAddress.port, options.timeoutMs,
                                                           options.connectDelayMs});
}
}  // namespace

DeviceLine MakeDeviceLine(const Options& options, LinePolicy policy)
{
    DeviceLine made;
    const LineExchange::Timing timing{options.timeoutMs, options.gapMs, options.lateMs, options.rs485.SendDelayMs(),
                                      options.echo};
    // One case per kind; what the options make of a kind is its row (config/DeviceKind.h).
    switch (options.deviceKind) {
        case DeviceKind::Tty:
            made.device =
                std::make_unique<SerialPort>(SerialPort::Settings{options.device, options.line, options.rs485});
            made.line = std::make_unique<LineExchange>(made.device.get(), timing, policy);
            break;
        case DeviceKind::Tcp:
            made.device = NetworkDevice(options);
            // The serial device server keeps the silence on its own line; the
            // network has none to keep, and no wire time of its own.
            policy.interFrameSilenceNs = 0;
            made.line = std::make_unique<LineExchange>(made.device.get(), timing, policy);
            break;
        case DeviceKind::ModbusTcp:
            made.device = NetworkDevice(options);
            made.line = std::make_unique<ModbusTcpLine>(made.device.get(),
                                                        ModbusTcpLine::Timing{options.timeoutMs, options.gapMs});
            break;
    }
    return made;
}

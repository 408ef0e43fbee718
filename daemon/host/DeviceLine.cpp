// SPDX-License-Identifier: MIT
#include "host/DeviceLine.h"

#include "line/LineExchange.h"
#include "line/ModbusTcpLine.h"
#include "line/SerialPort.h"
#include "line/TcpDevice.h"

// Builds the device and the line that exchanges on it as one pair. A tty is finished inside the
// switch; both network kinds leave it, share a TcpDevice and then part over the protocol spoken on
// it. The device is made first because the line keeps a bare pointer to it.
DeviceLine MakeDeviceLine(const Options& options, LinePolicy policy)
{
    DeviceLine made;
    const LineExchange::Timing timing{options.timeoutMs, options.gapMs, options.lateMs, options.rs485.SendDelayMs(),
                                      options.echo};
    // A new DeviceKind without a case here would run on into the network code below.
    switch (options.deviceKind) {
        case DeviceKind::Tty:
            made.device =
                std::make_unique<SerialPort>(SerialPort::Settings{options.device, options.line, options.rs485});
            // The pointer stays good after the return: moving the pair moves the owning pointers,
            // not the device.
            made.line = std::make_unique<LineExchange>(made.device.get(), timing, policy);
            return made;
        case DeviceKind::Tcp:
        case DeviceKind::ModbusTcp:
            break;
    }
    made.device = std::make_unique<TcpDevice>(TcpDevice::Settings{options.device, options.deviceAddress.host,
                                                                  options.deviceAddress.port, options.timeoutMs,
                                                                  options.connectDelayMs});
    if (options.deviceKind == DeviceKind::ModbusTcp) {
        made.line =
            std::make_unique<ModbusTcpLine>(made.device.get(), ModbusTcpLine::Timing{options.timeoutMs, options.gapMs});
    } else {
        // The serial device server keeps the silence on its own line; the
        // network has none to keep, and no wire time of its own.
        policy.interFrameSilenceNs = 0;
        // The policy came by value, so the zeroed silence affects this line alone.
        made.line = std::make_unique<LineExchange>(made.device.get(), timing, policy);
    }
    return made;
}

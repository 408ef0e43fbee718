// SPDX-License-Identifier: MIT
#include "protocol/Framer.h"
#include "protocol/RawFramer.h"
#include "protocol/RtuFramer.h"
#include "protocol/TcpFramer.h"

// Builds the framer for a protocol and supplies the default result for an absent device, which
// leaves the reply buffer and its length as the caller set them.
FrameResult Framer::Unavailable(const unsigned char*, int, unsigned char*, int*) const
{
    FrameResult result;
    result.handled = Handled::Unavailable;
    return result;
}

std::unique_ptr<Framer> MakeFramer(Protocol protocol, bool readOnly, const UnitMap& units)
{
    switch (protocol) {
        case Protocol::ModbusRtu:
            return std::make_unique<RtuFramer>(readOnly, units);
        case Protocol::ModbusTcp:
            return std::make_unique<TcpFramer>(readOnly, units);
        // Leaving the switch here gives a value outside the enum the raw framer too.
        case Protocol::Raw:
            break;
    }
    return std::make_unique<RawFramer>();
}

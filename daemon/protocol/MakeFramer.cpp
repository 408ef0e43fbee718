// SPDX-License-Identifier: MIT
#include "protocol/Framer.h"
#include "protocol/RawFramer.h"
#include "protocol/RtuFramer.h"
#include "protocol/TcpFramer.h"

// Ignores its arguments and leaves the output buffer untouched; the other fields of the result
// keep their defaults.
FrameResult Framer::Unavailable(const unsigned char*, int, unsigned char*, int*) const
{
    FrameResult result;
    result.handled = Handled::Unavailable;
    return result;
}

// Answered says only that the line returned an answer, not that it fits the request:
// ModbusFramer::Judge starts from this value and may lower it to BadCrc or Mismatch.
Handled Framer::HandledBy(Line::Outcome outcome)
{
    switch (outcome) {
        case Line::Outcome::Answered:
            break;
        case Line::Outcome::Sent:
            return Handled::Broadcast;
        case Line::Outcome::NoAnswer:
            return Handled::NoAnswer;
        case Line::Outcome::Cut:
            return Handled::Cut;
        case Line::Outcome::EchoMismatch:
            return Handled::EchoMismatch;
        case Line::Outcome::Lost:
            return Handled::Lost;
    }
    return Handled::Answered;
}

std::unique_ptr<Framer> MakeFramer(Protocol protocol, const Grants& grants, const UnitMap& units)
{
    switch (protocol) {
        case Protocol::ModbusRtu:
            return std::make_unique<RtuFramer>(grants, units);
        case Protocol::ModbusTcp:
            return std::make_unique<TcpFramer>(grants, units);
        case Protocol::Raw:
            break;
    }
    // Raw breaks out of the switch to here; its framer takes neither grants nor units, so neither
    // reaches raw traffic.
    return std::make_unique<RawFramer>();
}

std::unique_ptr<Framer> MakeFramer(Protocol protocol, bool readOnly, const UnitMap& units)
{
    // Without readOnly the set stays empty, which allows every request.
    Grants grants;
    std::string error;
    if (readOnly)
        grants.Add(Grants::ReadOnly(), &error);  // the first grant overlaps none
    return MakeFramer(protocol, grants, units);
}

// SPDX-License-Identifier: MIT
#include "protocol/RequestRules.h"

#include "protocol/ModbusFrame.h"

namespace modbus {

namespace {

RequestSplit Split(RequestSplit::Kind kind, int length = 0)
{
    return RequestSplit{kind, length};
}

}  // namespace

RequestSplit RtuRequestRule(const unsigned char* bytes, int available, void*)
{
    int need = RequestLength(bytes, available);
    // A function code's length past any frame (FC 23 with a byte count of
    // 255) closes the client even where a CRC happens to fit there.
    if (need >= kMinFrame && need <= available && need <= kMaxFrame && CrcValid(bytes, need))
        return Split(RequestSplit::Complete, need);
    // All the bytes held end in their CRC: one frame, whatever length its
    // function code gives (the framer answers one of another length 03).
    if (available >= kMinFrame && available <= kMaxFrame && CrcValid(bytes, available))
        return Split(RequestSplit::Complete, available);
    if (need > kMaxFrame)
        return Split(RequestSplit::Close);
    if (need == kUnknownLength)
        return Split(available < kMaxFrame ? RequestSplit::NeedMore : RequestSplit::Close);
    if (need == kIncomplete || need > available)
        return Split(RequestSplit::NeedMore);
    return Split(RequestSplit::Complete, need);  // a bad CRC: the handler rejects and counts it
}

RequestSplit MbapRequestRule(const unsigned char* bytes, int available, void*)
{
    // transaction (2) | protocol (2) | length (2) | unit | PDU
    if (available >= 4 && (bytes[2] != 0 || bytes[3] != 0))
        return Split(RequestSplit::Close);
    if (available < 6)
        return Split(RequestSplit::NeedMore);
    int follows = (bytes[4] << 8) | bytes[5];
    if (follows < 2 || follows > kMaxFrame - 2)
        return Split(RequestSplit::Close);
    if (available < 6 + follows)
        return Split(RequestSplit::NeedMore);
    return Split(RequestSplit::Complete, 6 + follows);
}

}  // namespace modbus

// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_REQUEST_RULES_H
#define TARNLINKD_REQUEST_RULES_H

// Where one Modbus request ends in a client's byte stream, as the listener's
// request rule (RequestFraming::requestLength) asks it. Pure functions with
// no state: safe on every client's receive thread at once; `context` is not
// used.
//
// RTU over TCP: the length by function code. A known length ends the frame
// whatever its CRC (the handler checks it, rejects and counts a bad one).
// A function code of unknown length is one frame once all the bytes held
// end in their CRC; until then more may follow, and the frame timeout drops
// a frame that never gets its CRC. A frame longer than 256 bytes cannot be
// on a serial line and leaves no way to find the next frame: Close.
//
// Modbus TCP: the MBAP length field. A protocol id other than 0 or a length
// outside 2..254 is no Modbus TCP client: Close, as Modbus TCP servers do.

#include "RequestFraming.h"

namespace modbus {

RequestSplit RtuRequestRule(const unsigned char* bytes, int available, void* context);
RequestSplit MbapRequestRule(const unsigned char* bytes, int available, void* context);

}  // namespace modbus

#endif

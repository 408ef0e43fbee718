// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_REQUEST_RULES_H
#define TARNLINKD_REQUEST_RULES_H

// Where one Modbus request ends in a client's byte stream, as the listener's
// request rule (RequestFraming::requestLength) asks it. Pure functions with
// no state: safe on every client's receive thread at once; `context` is not
// used.
//
// RTU over TCP: the length by function code, ended by its CRC. Bytes held
// that all end in their CRC at another length are one frame too, shorter or
// longer than its function code gives, as silence would end it on a line
// (the framer answers it 03); so is a function code of unknown length once
// all the bytes held end in their CRC. A known length reached without a
// good CRC there or at the end ends the frame all the same (the handler
// rejects and counts it); short of it more may follow, and the frame
// timeout drops a frame that never gets its CRC. A frame longer than 256
// bytes cannot be on a serial line and leaves no way to find the next
// frame: Close. A frame split across receives whose first part happens to
// end in a valid CRC of its bytes (1 in 65536) is taken for a short frame.
//
// Modbus TCP: the MBAP length field. A protocol id other than 0 or a length
// outside 2..254 is no Modbus TCP client: Close, as Modbus TCP servers do.

#include "RequestFraming.h"

namespace modbus {

RequestSplit RtuRequestRule(const unsigned char* bytes, int available, void* context);
RequestSplit MbapRequestRule(const unsigned char* bytes, int available, void* context);

}  // namespace modbus

#endif

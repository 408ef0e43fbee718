// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_RTU_FRAMER_H
#define TARNLINKD_RTU_FRAMER_H

// Modbus RTU frames over TCP: a client sends RTU frames as they go on the
// line, one request each, and gets the slave's answer as it came. Like a
// serial line it stays silent where the slave gives nothing, and for a
// frame with a bad CRC. A whole frame (its CRC good) that the gateway
// refuses gets the exception a slave would give, under the frame's unit:
// 03 for a frame shorter or longer than its function code needs or a
// quantity whose answer no RTU frame holds, 01 under --read-only for what
// is no read. A broadcast (unit 0) gets no answer, refused or not.

#include "protocol/Framer.h"
#include "protocol/UnitMap.h"

class RtuFramer : public Framer {
public:
    RtuFramer(bool readOnly, const UnitMap& units) : readOnly_(readOnly), units_(units) {}

    LinePolicy Policy(const LineSettings& line, int turnaroundMs) const override;
    RequestFraming Framing() const override;
    bool LineSpeaksModbusRtu() const override { return true; }
    FramePlan Prepare(const unsigned char* request, int length, unsigned char* scratch, unsigned char* reply,
                      int* replyLength) const override;
    FrameResult Finish(const unsigned char* request, int length, const FramePlan& plan, Line::Outcome outcome,
                       const unsigned char* answer, int answerLength, unsigned char* reply,
                       int* replyLength) const override;
    std::string Describe(const unsigned char* request, int length) const override;

private:
    const bool readOnly_;  // set by the constructor
    const UnitMap units_;  // set by the constructor
};

#endif

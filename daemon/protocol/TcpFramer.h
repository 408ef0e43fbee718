// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_TCP_FRAMER_H
#define TARNLINKD_TCP_FRAMER_H

// Modbus TCP (MBAP) clients before a Modbus RTU line: each request becomes
// its RTU frame, each answer its MBAP form under the request's transaction
// id. As a gateway it answers where the slave cannot: exception 0x0B when
// the slave gave no usable answer, 0x0A while the device is away or for
// the reserved units, 03 for a request the line must not see.

#include "protocol/ModbusFramer.h"

class TcpFramer : public ModbusFramer {
public:
    TcpFramer(const Grants& grants, const UnitMap& units) : ModbusFramer(grants, units) {}

    RequestFraming Framing() const override;
    bool AnswersWhileAway() const override { return true; }
    FramePlan Prepare(const unsigned char* request, int length, const AccessClient& client, unsigned char* scratch,
                      unsigned char* reply, int* replyLength) const override;
    FrameResult Finish(const unsigned char* request, int length, const FramePlan& plan, Line::Outcome outcome,
                       const unsigned char* answer, int answerLength, unsigned char* reply,
                       int* replyLength) const override;
    FrameResult Unavailable(const unsigned char* request, int length, unsigned char* reply,
                            int* replyLength) const override;
    std::string Describe(const unsigned char* request, int length) const override;
    std::string DescribeAccess(const unsigned char* request, int length) const override;
};

#endif

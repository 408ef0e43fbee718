// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_RAW_FRAMER_H
#define TARNLINKD_RAW_FRAMER_H

// Raw bytes: each receive goes to the line as it is, and whatever comes
// back until the gap is the answer.

#include "protocol/Framer.h"

class RawFramer : public Framer {
public:
    LinePolicy Policy(const LineSettings& line, int turnaroundMs) const override;
    RequestFraming Framing() const override;
    FramePlan Prepare(const unsigned char* request, int length, const AccessClient& client, unsigned char* scratch,
                      unsigned char* reply, int* replyLength) const override;
    FrameResult Finish(const unsigned char* request, int length, const FramePlan& plan, Line::Outcome outcome,
                       const unsigned char* answer, int answerLength, unsigned char* reply,
                       int* replyLength) const override;
    std::string Describe(const unsigned char* request, int length) const override;
};

#endif

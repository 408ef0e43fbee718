// SPDX-License-Identifier: MIT
#include "protocol/RawFramer.h"

#include <cstring>

// Carries client bytes to the line and the line's answer back without looking at the content of
// either. Framing sets no length rule, Prepare sends each request to the line and refuses none,
// and Finish copies the answer out once the outcome counts as answered.
LinePolicy RawFramer::Policy(const LineSettings&, int turnaroundMs) const
{
    LinePolicy policy;
    policy.turnaroundMs = turnaroundMs;
    policy.maxAnswer = 255;
    return policy;
}

RequestFraming RawFramer::Framing() const
{
    return RequestFraming();  // each receive is one request
}

FramePlan RawFramer::Prepare(const unsigned char* request, int length, const AccessClient&, unsigned char*,
                             unsigned char*, int*) const
{
    FramePlan plan;
    plan.toLine = true;
    // Points into the caller's buffer, so the request must stay unchanged until the exchange is
    // over.
    plan.frame = request;
    plan.frameLength = length;
    return plan;
}

FrameResult RawFramer::Finish(const unsigned char*, int, const FramePlan&, Line::Outcome outcome,
                              const unsigned char* answer, int answerLength, unsigned char* reply,
                              int* replyLength) const
{
    FrameResult result;
    result.handled = HandledBy(outcome);
    // On any other outcome reply and *replyLength stay as the caller left them.
    if (result.handled == Handled::Answered) {
        std::memcpy(reply, answer, static_cast<size_t>(answerLength));
        *replyLength = answerLength;
    }
    return result;
}

std::string RawFramer::Describe(const unsigned char*, int length) const
{
    return "a request of " + std::to_string(length) + " bytes";
}

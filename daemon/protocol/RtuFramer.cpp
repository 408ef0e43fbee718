// SPDX-License-Identifier: MIT
#include "protocol/RtuFramer.h"

#include <cstring>

#include "protocol/RequestRules.h"
#include "protocol/RtuLine.h"

namespace {
constexpr int kMaxRtuReply = 256;  // the longest RTU frame
}  // namespace

LinePolicy RtuFramer::Policy(const LineSettings& line, int turnaroundMs) const
{
    return rtuline::Policy(line, turnaroundMs);
}

RequestFraming RtuFramer::Framing() const
{
    RequestFraming framing;
    framing.requestLength = &modbus::RtuRequestRule;
    framing.maxResponseLength = kMaxRtuReply;
    return framing;
}

FramePlan RtuFramer::Prepare(const unsigned char* request, int length, unsigned char* scratch, unsigned char* reply,
                             int* replyLength) const
{
    FramePlan plan;
    int frameLength = 0;
    plan.refused.verdict = modbus::SplitRequest(request, length, &frameLength);
    if (plan.refused.verdict == modbus::Verdict::Good && frameLength != length)
        plan.refused.verdict = modbus::Verdict::Malformed;  // bytes after the frame
    if (plan.refused.verdict != modbus::Verdict::Good) {
        plan.refused.handled = Handled::Malformed;
        return plan;
    }
    if (readOnly_ && !rtuline::IsRead(request, length)) {
        plan.refused.handled = Handled::ReadOnly;
        plan.refused.exception = modbus::kIllegalFunction;
        if (request[0] != modbus::kBroadcast)
            *replyLength = modbus::RtuException(request, modbus::kIllegalFunction, reply);
        return plan;
    }
    plan.toLine = true;
    plan.awaitAnswer = request[0] != modbus::kBroadcast;
    plan.frame = request;
    plan.frameLength = length;
    if (units_.DeviceUnit(request[0]) != request[0]) {
        std::memcpy(scratch, request, static_cast<size_t>(length));
        units_.ToDevice(scratch, length);
        plan.frame = scratch;
    }
    return plan;
}

FrameResult RtuFramer::Finish(const unsigned char* request, int, const FramePlan& plan, Line::Outcome outcome,
                              const unsigned char* answer, int answerLength, unsigned char* reply,
                              int* replyLength) const
{
    FrameResult result = rtuline::Judge(plan.frame, plan.frameLength, outcome, answer, answerLength);
    if (result.handled == Handled::Answered) {
        std::memcpy(reply, answer, static_cast<size_t>(answerLength));
        *replyLength = answerLength;
        if (reply[0] != request[0]) {
            // The device's unit, under a unit map: back under the client's.
            reply[0] = request[0];
            modbus::AppendCrc(reply, answerLength - 2);
        }
    }
    return result;
}

std::string RtuFramer::Describe(const unsigned char* request, int length) const
{
    return length >= 2 ? rtuline::Describe(request) : "a request of " + std::to_string(length) + " bytes";
}

// SPDX-License-Identifier: MIT
#include "protocol/RtuFramer.h"

#include <cstring>

#include "protocol/RequestRules.h"
#include "protocol/RtuLine.h"

namespace {
constexpr int kMaxRtuReply = 256;  // the longest RTU frame

// A refusal answered as the slave would answer it: the exception frame
// under the client's unit, and nothing to a broadcast, as on a line.
FrameResult Refused(Handled handled, uint8_t code, const unsigned char* request, unsigned char* reply, int* replyLength)
{
    FrameResult result;
    result.handled = handled;
    result.exception = code;
    if (request[0] != modbus::kBroadcast)
        *replyLength = modbus::RtuException(request, code, reply);
    return result;
}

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
    modbus::Verdict verdict = modbus::SplitRequest(request, length, &frameLength);
    if (verdict != modbus::Verdict::Good || frameLength != length) {
        if (length >= modbus::kMinFrame && length <= modbus::kMaxFrame && modbus::CrcValid(request, length)) {
            // A whole frame by its CRC, shorter or longer than its function
            // code needs: a slave answers it 03.
            plan.refused = Refused(Handled::Malformed, modbus::kIllegalValue, request, reply, replyLength);
            plan.refused.verdict =
                verdict == modbus::Verdict::Incomplete ? modbus::Verdict::Incomplete : modbus::Verdict::Malformed;
            return plan;
        }
        // A bad CRC, or bytes after the frame: unanswered, as on a line.
        plan.refused.handled = Handled::Malformed;
        plan.refused.verdict = verdict == modbus::Verdict::Good ? modbus::Verdict::Malformed : verdict;
        return plan;
    }
    if (readOnly_ && !rtuline::IsRead(request, length)) {
        plan.refused = Refused(Handled::ReadOnly, modbus::kIllegalFunction, request, reply, replyLength);
        return plan;
    }
    if (modbus::MaxAnswerLength(request, length) > kMaxRtuReply) {
        // A quantity whose answer no RTU frame holds: 03, without the line.
        plan.refused = Refused(Handled::Unanswerable, modbus::kIllegalValue, request, reply, replyLength);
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

// SPDX-License-Identifier: MIT
#include "protocol/RtuFramer.h"

#include <cstring>

#include "protocol/RequestRules.h"

namespace {
constexpr int kMaxRtuReply = 256;  // the longest RTU frame
}  // namespace

void AnsweredUnits::Mark(uint8_t unit)
{
    bits_[unit / 32].fetch_or(uint32_t{1} << (unit % 32), std::memory_order_relaxed);
}

bool AnsweredUnits::Has(uint8_t unit) const
{
    return (bits_[unit / 32].load(std::memory_order_relaxed) >> (unit % 32)) & 1;
}

RequestFraming RtuFramer::Framing() const
{
    RequestFraming framing;
    framing.requestLength = &modbus::RtuRequestRule;
    framing.maxResponseLength = kMaxRtuReply;
    return framing;
}

FrameResult RtuFramer::Refuse(Handled handled, uint8_t code, const unsigned char* request, unsigned char* reply,
                              int* replyLength) const
{
    FrameResult result;
    result.handled = handled;
    // No slave answers a broadcast, refused or not (a unit map may send
    // another unit to a device's unit 0, which does answer).
    if (request[0] != modbus::kBroadcast && answered_.Has(Units().DeviceUnit(request[0]))) {
        result.exception = code;
        *replyLength = modbus::RtuException(request, code, reply);
    }
    return result;
}

FramePlan RtuFramer::Prepare(const unsigned char* request, int length, const AccessClient& client,
                             unsigned char* scratch, unsigned char* reply, int* replyLength) const
{
    FramePlan plan;
    int frameLength = 0;
    modbus::Verdict verdict = modbus::SplitRequest(request, length, &frameLength);
    if (verdict != modbus::Verdict::Good || frameLength != length) {
        if (length >= modbus::kMinFrame && length <= modbus::kMaxFrame && modbus::CrcValid(request, length)) {
            // A whole frame by its CRC, shorter or longer than its function
            // code needs: a slave that reads by length would take it apart
            // elsewhere, so it stays off the line; one that reads by
            // silence answers it 03.
            plan.refused = Refuse(Handled::Malformed, modbus::kIllegalValue, request, reply, replyLength);
            plan.refused.verdict =
                verdict == modbus::Verdict::Incomplete ? modbus::Verdict::Incomplete : modbus::Verdict::Malformed;
            return plan;
        }
        // A bad CRC, or bytes after the frame: unanswered, as on a line.
        plan.refused.handled = Handled::Malformed;
        plan.refused.verdict = verdict == modbus::Verdict::Good ? modbus::Verdict::Malformed : verdict;
        return plan;
    }
    const Handled refusal = Refusal(client, request, length);
    if (refusal != Handled::Answered) {
        plan.refused = Refuse(refusal, modbus::kIllegalFunction, request, reply, replyLength);
        return plan;
    }
    plan.toLine = true;
    plan.awaitAnswer = request[0] != modbus::kBroadcast;
    plan.clientUnit = request[0];
    plan.frame = request;
    plan.frameLength = length;
    if (Units().DeviceUnit(request[0]) != request[0]) {
        std::memcpy(scratch, request, static_cast<size_t>(length));
        Units().ToDevice(scratch, length);
        plan.frame = scratch;
    }
    return plan;
}

FrameResult RtuFramer::Finish(const unsigned char* request, int, const FramePlan& plan, Line::Outcome outcome,
                              const unsigned char* answer, int answerLength, unsigned char* reply,
                              int* replyLength) const
{
    FrameResult result = Judge(plan.frame, plan.frameLength, outcome, answer, answerLength);
    if (result.handled == Handled::Answered) {
        answered_.Mark(plan.frame[0]);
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
    return length >= 2 ? DescribeRtu(request) : "a request of " + std::to_string(length) + " bytes";
}

std::string RtuFramer::DescribeAccess(const unsigned char* request, int length) const
{
    return length >= modbus::kMinFrame ? DescribeRtuAccess(request, length) : Describe(request, length);
}

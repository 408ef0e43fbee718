// SPDX-License-Identifier: MIT
#include "protocol/TcpFramer.h"

#include "protocol/RequestRules.h"

namespace {
// An MBAP answer is its RTU answer without the CRC, with the 6 header bytes.
constexpr int kMbapExtra = 4;

// Builds the exception under the request's own header, so callers first check that the header is
// whole. The verdict keeps its default here.
FrameResult Refused(Handled handled, uint8_t code, const unsigned char* mbap, unsigned char* reply, int* replyLength)
{
    FrameResult result;
    result.handled = handled;
    result.exception = code;
    *replyLength = modbus::MbapException(mbap, code, reply);
    return result;
}

}  // namespace

RequestFraming TcpFramer::Framing() const
{
    RequestFraming framing;
    framing.requestLength = &modbus::MbapRequestRule;
    framing.maxResponseLength = kMaxReply;
    return framing;
}

// Checks run from the outside in: header, PDU length, unit, grants, answer size. Only a request
// that passes them all gets toLine.
FramePlan TcpFramer::Prepare(const unsigned char* request, int length, const AccessClient& client,
                             unsigned char* scratch, unsigned char* reply, int* replyLength) const
{
    FramePlan plan;
    int mbapLength = 0;
    plan.refused.verdict = modbus::SplitMbap(request, length, &mbapLength);
    // A length field of 6 makes a request of 6 + 6 = 12 bytes; with 13 held, the request is
    // Malformed.
    if (plan.refused.verdict == modbus::Verdict::Good && mbapLength != length)
        plan.refused.verdict = modbus::Verdict::Malformed;  // bytes after the request
    if (plan.refused.verdict != modbus::Verdict::Good) {
        plan.refused.handled = Handled::Malformed;  // no header to answer under
        return plan;
    }
    // A PDU shorter or longer than its function code needs never reaches
    // the line.
    modbus::Verdict pdu = modbus::CheckMbapRequest(request, length);
    if (pdu != modbus::Verdict::Good) {
        plan.refused = Refused(Handled::Malformed, modbus::kIllegalValue, request, reply, replyLength);
        // Set after Refused, whose fresh result has just replaced the whole of plan.refused.
        plan.refused.verdict = pdu;
        return plan;
    }
    // From here the RTU form in scratch is what gets checked and sent: a 12-byte request loses 6
    // header bytes and gains a 2-byte CRC, 8 in all.
    int rtuLength = modbus::MbapToRtu(request, length, scratch);
    if (scratch[0] > modbus::kMaxUnit) {
        // 255 (and the other reserved ids) address the gateway itself.
        plan.refused = Refused(Handled::ReservedUnit, modbus::kGatewayPathUnavailable, request, reply, replyLength);
        return plan;
    }
    // Runs before the unit map is applied, so grants are judged on the client's unit, not the
    // device's.
    const Handled refusal = Refusal(client, scratch, rtuLength);
    if (refusal != Handled::Answered) {
        plan.refused = Refused(refusal, modbus::kIllegalFunction, request, reply, replyLength);
        return plan;
    }
    // A read of 10 registers answers with 25 RTU bytes; less the CRC and plus the header that is
    // 29, hence kMbapExtra.
    if (modbus::MaxAnswerLength(scratch, rtuLength) + kMbapExtra > kMaxReply) {
        // Its answer could not come back whole: refused without the line.
        plan.refused = Refused(Handled::Unanswerable, modbus::kIllegalValue, request, reply, replyLength);
        return plan;
    }
    plan.toLine = true;
    // Read before ToDevice rewrites scratch[0]: the client's unit decides what is a broadcast, so
    // another unit mapped to 0 still waits for its answer.
    plan.awaitAnswer = scratch[0] != modbus::kBroadcast;
    plan.clientUnit = scratch[0];
    Units().ToDevice(scratch, rtuLength);
    // The plan borrows scratch, which must stay intact until Finish has judged the answer against
    // it.
    plan.frame = scratch;
    plan.frameLength = rtuLength;
    return plan;
}

FrameResult TcpFramer::Finish(const unsigned char* request, int, const FramePlan& plan, Line::Outcome outcome,
                              const unsigned char* answer, int answerLength, unsigned char* reply,
                              int* replyLength) const
{
    // Judged against the frame that was sent, which carries the device's unit, not against the
    // client's request.
    FrameResult result = Judge(plan.frame, plan.frameLength, outcome, answer, answerLength);
    switch (result.handled) {
        case Handled::Answered:
            // Prepare tested the longest answer expected; this tests the one that came. NoRoom
            // writes no reply.
            if (answerLength + kMbapExtra > kMaxReply) {
                result.handled = Handled::NoRoom;
                break;
            }
            *replyLength = modbus::RtuToMbap(request, answer, answerLength, reply);
            // MBAP has no CRC, so changing this byte needs no recomputing.
            reply[6] = request[6];  // the client's unit, also under a unit map
            break;
        case Handled::EchoMismatch:
            if (!plan.awaitAnswer)
                break;  // a broadcast gets nothing back either way
            result.exception = modbus::kTargetFailedToRespond;
            *replyLength = modbus::MbapException(request, result.exception, reply);
            break;
        // The client sees one exception for all four, while result.handled keeps the causes apart.
        case Handled::NoAnswer:
        case Handled::Cut:
        case Handled::BadCrc:
        case Handled::Mismatch:
            result.exception = modbus::kTargetFailedToRespond;
            *replyLength = modbus::MbapException(request, result.exception, reply);
            break;
        case Handled::Lost:
            result.exception = modbus::kGatewayPathUnavailable;
            *replyLength = modbus::MbapException(request, result.exception, reply);
            break;
        default:
            break;
    }
    return result;
}

FrameResult TcpFramer::Unavailable(const unsigned char* request, int length, unsigned char* reply,
                                   int* replyLength) const
{
    int mbapLength = 0;
    // The header is checked here again because an exception needs a whole one to answer under;
    // without it no reply is written.
    if (modbus::SplitMbap(request, length, &mbapLength) != modbus::Verdict::Good || mbapLength != length) {
        FrameResult result;
        result.handled = Handled::Unavailable;
        return result;
    }
    return Refused(Handled::Unavailable, modbus::kGatewayPathUnavailable, request, reply, replyLength);
}

std::string TcpFramer::Describe(const unsigned char* request, int length) const
{
    if (length < modbus::kMbapHeader + 1)
        return "a request of " + std::to_string(length) + " bytes";
    // Offset 6 is the unit, followed by the function, the same order in which an RTU frame starts.
    return DescribeRtu(request + 6);
}

std::string TcpFramer::DescribeAccess(const unsigned char* request, int length) const
{
    if (length < modbus::kMbapHeader + 1)
        return Describe(request, length);
    // The unit and PDU as they came, without the CRC an RTU frame carries.
    return DescribeAccessRequest(request[6], request + modbus::kMbapHeader, length - modbus::kMbapHeader);
}

// SPDX-License-Identifier: MIT
#include "protocol/ModbusFramer.h"

#include "protocol/ModbusFrame.h"

LinePolicy ModbusFramer::Policy(const LineSettings& line, int turnaroundMs) const
{
    LinePolicy policy;
    policy.answerLength = &modbus::AnswerLength;
    // 35 characters in microseconds times 100 is 3.5 characters in nanoseconds, with no fraction
    // needed: 20052 us for 35 gives 2005200 ns.
    policy.interFrameSilenceNs = line.baud > 19200 ? 1750000 : line.WireTimeUs(35) * 100;
    policy.turnaroundAfterBroadcastOnly = true;
    policy.turnaroundMs = turnaroundMs;
    policy.maxAnswer = modbus::kMaxFrame;
    return policy;
}

Handled ModbusFramer::Refusal(const AccessClient& client, const unsigned char* frame, int length) const
{
    // The PDU starts after the unit byte and ends before the two CRC bytes, so an 8-byte frame
    // passes 5 bytes. The frame must hold at least modbus::kMinFrame bytes.
    if (grants_.Empty() || grants_.Allows(client, frame[0], frame + 1, length - 3))
        return Handled::Answered;
    return grants_.OnlyReadOnly() ? Handled::ReadOnly : Handled::NotGranted;
}

std::string ModbusFramer::DescribeRtuAccess(const unsigned char* frame, int length)
{
    return DescribeAccessRequest(frame[0], frame + 1, length - 3);
}

FrameResult ModbusFramer::Judge(const unsigned char* frame, int frameLength, Line::Outcome outcome,
                                const unsigned char* answer, int answerLength)
{
    FrameResult result;
    result.handled = HandledBy(outcome);
    // Without an answer there is nothing to check, so the verdict keeps its default.
    if (result.handled != Handled::Answered)
        return result;
    result.verdict = modbus::CheckAnswer(frame, frameLength, answer, answerLength);
    // A bad CRC stays distinct; every other failed verdict becomes Mismatch, with the exact reason
    // left in result.verdict. A slave's matching exception is Good and stays Answered.
    if (result.verdict == modbus::Verdict::BadCrc)
        result.handled = Handled::BadCrc;
    else if (result.verdict != modbus::Verdict::Good)
        result.handled = Handled::Mismatch;
    return result;
}

std::string ModbusFramer::DescribeRtu(const unsigned char* frame)
{
    return "unit " + std::to_string(frame[0]) + ", function " + std::to_string(frame[1]);
}

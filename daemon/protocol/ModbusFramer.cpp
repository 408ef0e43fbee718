// SPDX-License-Identifier: MIT
#include "protocol/ModbusFramer.h"

#include "protocol/ModbusFunctions.h"

LinePolicy ModbusFramer::Policy(const LineSettings& line, int turnaroundMs) const
{
    LinePolicy policy;
    policy.answerLength = &modbus::AnswerLength;
    policy.interFrameSilenceNs = line.baud > 19200 ? 1750000 : line.WireTimeUs(35) * 100;
    policy.turnaroundAfterBroadcastOnly = true;
    policy.turnaroundMs = turnaroundMs;
    policy.maxAnswer = modbus::kMaxFrame;
    return policy;
}

bool ModbusFramer::RefusedAsNoRead(const unsigned char* frame, int length) const
{
    if (!readOnly_)
        return false;
    bool undecided = false;
    const modbus::Function* function = length > 1 ? modbus::FindFunction(frame + 1, length - 1, &undecided) : nullptr;
    return function == nullptr || function->access != modbus::Access::Read;
}

FrameResult ModbusFramer::Judge(const unsigned char* frame, int frameLength, Line::Outcome outcome,
                                const unsigned char* answer, int answerLength)
{
    FrameResult result;
    result.handled = HandledBy(outcome);
    if (result.handled != Handled::Answered)
        return result;
    result.verdict = modbus::CheckAnswer(frame, frameLength, answer, answerLength);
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

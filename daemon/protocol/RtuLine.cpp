// SPDX-License-Identifier: MIT
#include "protocol/RtuLine.h"

#include "protocol/ModbusFunctions.h"

namespace rtuline {

LinePolicy Policy(const LineSettings& line, int turnaroundMs)
{
    LinePolicy policy;
    policy.answerLength = &modbus::AnswerLength;
    // WireTimeUs(35) is ten times the 3.5 characters wanted, in microseconds, so times 100 gives
    // nanoseconds without a fraction in the source. At 9600 baud and 10 bits a character, 35
    // characters take about 36458 us, which becomes about 3.65 ms.
    policy.interFrameSilenceNs = line.baud > 19200 ? 1750000 : line.WireTimeUs(35) * 100;
    policy.turnaroundAfterBroadcastOnly = true;
    policy.turnaroundMs = turnaroundMs;
    policy.maxAnswer = modbus::kMaxFrame;
    return policy;
}

bool IsRead(const unsigned char* frame, int length)
{
    bool undecided = false;
    // The function lookup starts at the function code, past the unit byte. A frame of one byte or
    // less has none and counts as no read, as does a function the table does not know, so
    // read-only mode refuses both.
    const modbus::Function* function = length > 1 ? modbus::FindFunction(frame + 1, length - 1, &undecided) : nullptr;
    return function != nullptr && function->access == modbus::Access::Read;
}

FrameResult Judge(const unsigned char* frame, int frameLength, Line::Outcome outcome, const unsigned char* answer,
                  int answerLength)
{
    FrameResult result;
    switch (outcome) {
        case Line::Outcome::Lost:
            result.handled = Handled::Lost;
            break;
        case Line::Outcome::NoAnswer:
            result.handled = Handled::NoAnswer;
            break;
        case Line::Outcome::Sent:
            // The framers plan a frame without waiting for an answer only for unit 0, so a frame
            // that was merely sent is a broadcast.
            result.handled = Handled::Broadcast;
            break;
        case Line::Outcome::Cut:
            result.handled = Handled::Cut;
            break;
        case Line::Outcome::EchoMismatch:
            result.handled = Handled::EchoMismatch;
            break;
        case Line::Outcome::Answered:
            // The frame must be the one that went out, with the device's unit, since the answer is
            // checked against it. Only this outcome sets a verdict.
            result.verdict = modbus::CheckAnswer(frame, frameLength, answer, answerLength);
            if (result.verdict == modbus::Verdict::Good)
                result.handled = Handled::Answered;
            else if (result.verdict == modbus::Verdict::BadCrc)
                result.handled = Handled::BadCrc;
            else
                result.handled = Handled::Mismatch;
            break;
    }
    return result;
}

std::string Describe(const unsigned char* frame)
{
    return "unit " + std::to_string(frame[0]) + ", function " + std::to_string(frame[1]);
}

}  // namespace rtuline

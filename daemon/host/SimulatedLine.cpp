// SPDX-License-Identifier: MIT
#include "host/SimulatedLine.h"

#include "trace/Trace.h"
#include "util/Clock.h"

SimulatedLine::SimulatedLine(const LineSettings& line, int timeoutMs, const std::vector<uint8_t>& units)
    : line_(line), timeoutMs_(timeoutMs), slave_(units)
{
}

Line::Outcome SimulatedLine::Exchange(const unsigned char* request, int length, bool awaitAnswer, unsigned char* answer,
                                      int* answerLength, uint64_t*, std::string*)
{
    const int64_t start = MonotonicNs();
    *answerLength = 0;
    trace::LineSent(-1, request, length);
    int got = slave_.Answer(request, length, answer);
    int64_t busyNs = line_.WireTimeUs(length) * 1000;
    if (!awaitAnswer) {
        SleepUntilNs(start + busyNs);
        return Outcome::Sent;
    }
    if (got <= 0) {
        SleepUntilNs(start + busyNs + int64_t(timeoutMs_) * 1000000);
        return Outcome::NoAnswer;
    }
    SleepUntilNs(start + busyNs + line_.WireTimeUs(got) * 1000);
    trace::LineReceived(-1, answer, got);
    *answerLength = got;
    return Outcome::Answered;
}
